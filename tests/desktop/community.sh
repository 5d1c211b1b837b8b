#!/usr/bin/env bash
# Desktop test under Xvfb of the Community view against the backend's stand-in, with a keyring of
# the test's own: signed out it shows the sign-in form; once a session is in the keyring it shows
# the tab bar and the feed, the own profile page with its year of activity, and a conversation.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

private_home
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
if ! private_keyring; then
  echo "not ok - the test keyring starts"
  exit 1
fi
standin_pid= holder_pid=
trap 'kill -KILL $keyring_pid $standin_pid $holder_pid 2>/dev/null || true; _private_home_cleanup' EXIT

# The stand-in runs until its input closes: a pipe held open by a sleeper of our own.
mkfifo "$work/standin.in"
"$build/community_standin" <"$work/standin.in" >"$work/standin.out" &
standin_pid=$!
sleep 900 >"$work/standin.in" &
holder_pid=$!
wait_for 30 bash -c "[[ \$(wc -l <'$work/standin.out') -ge 2 ]]"
standin=$(sed -n 1p "$work/standin.out")
key=$(sed -n 2p "$work/standin.out")
rpc() { curl -sf -X POST "$standin/test/script" -d "{\"route\":\"POST /rest/v1/rpc/$1\",\"status\":200,\"body\":$2}" >/dev/null; }
rpc my_feed '[{"id":1,"kind":"streak","data":{"days":5},"created_at":"2026-01-01T00:00:00Z","handle":"kai","display_name":"Kai","kudos":0,"i_kudos":false}]'
rpc online_count 1
rpc my_conversations '[{"handle":"kai","display_name":"Kai","last_at":"2026-01-01T00:00:00Z","last_body":"hey there","last_mine":false,"unread":1}]'
rpc message_people '[{"handle":"kai","display_name":"Kai"}]'
rpc thread '[{"id":1,"body":"hey there","mine":false,"created_at":"2026-01-01T00:00:00Z","read_at":null}]'
rpc unread_messages 1
rpc presence_ping null
curl -sf -X POST "$standin/test/rows" -d '{"table":"profiles","rows":[{"id":"8d0f5c1e-0000-4000-8000-000000000001","handle":"me_beats","display_name":"Me","level":2,"title":"Beatmaker"}]}' >/dev/null

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-community " + s);
  '"$until_js"'
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  // The test points the program at the stand-in once the database exists.
  await until(async () => Array.isArray(await k.invoke("community_leaderboard", {})), 60000);
  view = "community";
  render();
  const form = await until(() => document.querySelector("#cmview .cm-signin"), 60000);
  log("signed out " + (form ? form.querySelector("h2").textContent + " | " + !!document.getElementById("cmEmail") : "none"));
  await k.invoke("community_send_code", {email: "me@example.test"});
  await k.invoke("community_verify", {email: "me@example.test", code: "123456"});
  const feed = await until(() => document.querySelector("#cmview .cm-event"), 60000);
  log("feed " + [...document.querySelectorAll(".cm-tabs button")].map((b) => b.textContent).join(",") + " | " + (feed ? feed.textContent.replace(/\s+/g, " ").trim() : "none"));
  document.querySelector(".cm-tabs button[data-tab=me]").click();
  const cal = await until(() => document.querySelector("#cmview .cm-cal"), 60000);
  log("profile " + (cal ? document.querySelector(".cm-profile h2").textContent + " | " + cal.children.length + " | " + [...document.querySelectorAll(".cm-profile button")].map((b) => b.textContent).join(",") : "none"));
  document.querySelector(".cm-tabs button[data-tab=msgs]").click();
  const bubble = await until(() => document.querySelector("#cmThread .cm-bubble"), 60000);
  log("messages " + (bubble ? document.querySelector(".cm-crow.open").dataset.chat + " | " + bubble.firstChild.textContent + " | " + !!document.getElementById("cmBody") : "none"));
  log("done");
})().catch((e) => console.log("keldrin-community failed " + e));'

start_program keldrin-community
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT OR REPLACE INTO settings(key, value) VALUES('community_base_url', '"$standin"');
INSERT OR REPLACE INTO settings(key, value) VALUES('community_key', '"$key"');
SQL

await_line 180 "done" "the Community view reports"
check "signed out the view shows the sign-in form" said "keldrin-community signed out Join the Varnel community | true"
# The unread count on Messages may or may not have arrived when the tabs are read.
check "with a session the view shows the tabs and the feed" \
  bash -c "grep -qE 'keldrin-community feed Feed,Messages( 1)?,Leaderboard,Find producers,My profile \\| K Kai @kai hit a 5-day streak 🔥' '$log'"
check "the own profile page draws its year of activity" \
  bash -c "grep -qE 'keldrin-community profile Me \\| 3(65|66|67|68|69|70|71) \\| Edit profile,Sync now,Sign out' '$log'"
check "the messages tab opens the conversation" said "keldrin-community messages kai | hey there | true"
check "the session went to the private keyring" \
  bash -c "secret-tool lookup service 'Varnel OS - community session (test)' account api-token >/dev/null"
finish "desktop community test"
