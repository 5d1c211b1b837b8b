#!/usr/bin/env bash
# Desktop test under Xvfb of the Catalog view's directory dialog, signed in to the community
# stand-in with a keyring of the test's own: a real click on the header's button opens it, an entry
# with the stored address in capitals is already known, "Add" stores the other entry whole, and an
# entry made of markup stays text.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")
standin=$(realpath "$build/community_standin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

private_home
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
standin_pid=
trap '_private_home_cleanup; [[ -n $keyring_pid ]] && kill -KILL "$keyring_pid" 2>/dev/null || true; [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null || true' EXIT
if ! private_keyring; then
  echo "not ok - the test keyring starts"
  exit 1
fi

# The stand-in runs while its input stays open.
mkfifo "$work/standin.in"
"$standin" <"$work/standin.in" >"$work/standin.out" &
standin_pid=$!
exec 3>"$work/standin.in"
wait_for 30 bash -c '(($(wc -l <"$1") >= 2))' _ "$work/standin.out"
url=$(sed -n 1p "$work/standin.out")
key=$(sed -n 2p "$work/standin.out")
curl -sf -X POST "$url/test/directory" -d '{"admin": false, "entries": [
  {"id": 1, "name": "Acme", "kind": "label", "email": "DEMO@ACME.COM", "submit_url": "", "genres": "house", "members": 2, "flags": 0, "status": "live"},
  {"id": 2, "name": "Night Blog", "kind": "blog", "email": "night@blog.io", "submit_url": "", "genres": "dub", "members": 1, "flags": 0, "status": "live"},
  {"id": 3, "name": "<b>x</b>", "kind": "other", "email": "", "submit_url": "javascript:alert(1)", "genres": "\"><script>window.__pwned=1</script><img src=x onerror=\"window.__pwned=2\">", "members": 1, "flags": 0, "status": "live"}]}' >/dev/null

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-dir " + s);
  '"$until_js"'
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  // The test writes the store, then sets the legacy flag as the sign to go on.
  await until(async () => (await k.invoke("content_state", {})).legacy === true, 60000);
  await k.invoke("community_verify", {email: "me@example.com", code: "123456"});
  view = "library";
  render();
  await Library.load();
  (await until(() => document.querySelector("[data-act=view][data-v=catalog]"), 30000)).click();
  const b = await until(() => document.querySelector("#catView .cat-head [data-a=dir]"), 30000);
  const r = b.getBoundingClientRect();
  log("dir-at " + Math.round(r.x + r.width / 2) + " " + Math.round(r.y + r.height / 2));
  await until(() => document.querySelector(".cat-drow"), 30000);
  const rows = [...document.querySelectorAll(".cat-drow")];
  log("rows " + JSON.stringify(rows.map((e) => e.querySelector("b").textContent + ": " + [...e.querySelectorAll("button, .g-ok")].map((x) => x.textContent.trim()).join(" "))));
  const odd = document.querySelector(".cat-dlist").querySelectorAll("a, script, img, [href], [onerror]").length;
  log("hostile " + odd + " " + window.__pwned);
  rows[1].querySelector("[data-d=add]").click();
  log("added " + !!(await until(() => rows[1].querySelector(".g-ok") && rows[1].querySelector(".g-ok").textContent === "Added ✓", 30000)));
  log("done");
})().catch((e) => console.log("keldrin-dir failed " + e));'

tag=keldrin-dir
start_program "$tag"
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
sqlite3 -bail "$db" ".timeout 5000" "
INSERT INTO roots(path, added_at) VALUES('$work', 1);
INSERT INTO songs(id, name, folder, group_key, created_at, stage, stage_at)
  VALUES (1, 'Night Drive', '/m/1', 'g1', 1, 'Released', 1700000000000);
INSERT INTO cat_contacts(id, name, kind, email, created_at) VALUES (1, 'Mine', 'label', 'demo@acme.com', 1);
INSERT OR REPLACE INTO settings(key, value) VALUES('community_base_url', '\"$url\"'), ('community_key', '\"$key\"');
INSERT INTO settings(key, value) VALUES('legacy', 'true') ON CONFLICT(key) DO UPDATE SET value=excluded.value;"

await_line 120 "dir-at" "the view shows its directory button"
win=$(xdotool search --onlyvisible --pid "$pid" | head -n1)
read -r x y < <(grep -oP 'keldrin-dir dir-at \K.*' "$log")
xdotool mousemove --window "$win" "$x" "$y" click 1
await_line 60 done "the directory opens and adds an entry"
check "known, addable and hostile entries are listed" said "$tag rows [\"Acme: In your contacts ✓ ⚑\",\"Night Blog: Add ⚑\",\"<b>x</b>: Add ⚑\"]"
check "the hostile entry is text only" said "$tag hostile 0 undefined"
check "\"Add\" turns into \"Added ✓\"" said "$tag added true"
check "the added contact is stored with its five fields" test \
  "$(sqlite3 "$db" ".timeout 5000" "SELECT name||'|'||kind||'|'||email||'|'||submit_url||'|'||genres FROM cat_contacts WHERE id<>1")" = "Night Blog|blog|night@blog.io||dub"
finish "desktop catalog directory test"
