#!/usr/bin/env bash
# Desktop test under Xvfb of the Catalog view, with a keyring of the test's own, a saved AI key and
# a logging stand-in for xdg-open: the view draws its song, "Open form" leaves the pitch on the X
# clipboard and hands the form's link to the opener, and a PNG put on the X clipboard and pasted
# with Ctrl+V into the import dialog becomes its picture.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

private_home
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" "$work/bin"
chmod 700 "$XDG_RUNTIME_DIR"
trap '_private_home_cleanup; [[ -n $keyring_pid ]] && kill -KILL "$keyring_pid" 2>/dev/null || true' EXIT
if ! private_keyring; then
  echo "not ok - the test keyring starts"
  exit 1
fi
opened=$work/opened.log
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s"\n' "$opened" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-cat " + s);
  const until = async (test, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      let v = null;
      try { v = await test(); } catch (e) {}
      if (v || Date.now() > end) return v;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const toasts = () => [...document.querySelectorAll(".toast")].map((t) => t.textContent);
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  // The test writes the store, then sets the legacy flag as the sign to go on.
  await until(async () => (await k.invoke("content_state", {})).legacy === true, 60000);
  await k.invoke("content_set_ai_key", {key: "sk-ant-catalog-1"});
  view = "library";
  render();
  await Library.load();
  (await until(() => document.querySelector("[data-act=view][data-v=catalog]"), 30000)).click();
  await until(() => document.querySelector("#catView .cat-pitch"), 30000);
  log("song " + document.querySelector("#catView .cat-panel h3").textContent);
  // A real click: the engine lets a page write the clipboard only from a gesture of the user.
  const r = document.querySelector("[data-a=open]").getBoundingClientRect();
  log("open-at " + Math.round(r.x + r.width / 2) + " " + Math.round(r.y + r.height / 2));
  log("form " + !!(await until(() => toasts().includes("Pitch copied. Paste it into their form, send it, then tick it here."), 30000)));
  Catalog.parts.importer();
  log("zone " + (document.activeElement && document.activeElement.id));

  const img = await until(() => document.querySelector("#ciPicked img"), 60000);
  log("picture " + (img ? img.src.slice(0, 22) : "none"));
  log("done");
})().catch((e) => console.log("keldrin-cat failed " + e));'

tag=keldrin-cat
start_program "$tag"
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
sqlite3 -bail "$db" ".timeout 5000" "
INSERT INTO roots(path, added_at) VALUES('$work', 1);
INSERT INTO songs(id, name, folder, group_key, created_at, stage, stage_at, pitch_link)
  VALUES (1, 'Night Drive', '/m/1', 'g1', 1, 'Released', 1700000000000, 'https://snd.io/p');
INSERT INTO cat_contacts(id, name, kind, submit_url, created_at) VALUES (1, 'Form Label', 'label', 'https://forms.io/demo', 1);
INSERT INTO cat_pitches(song_id, contact_id, status, subject, body, updated_at)
  VALUES (1, 1, 'todo', 'Night Drive', 'Hello there
second line', 1);
INSERT INTO settings(key, value) VALUES('legacy', 'true') ON CONFLICT(key) DO UPDATE SET value=excluded.value;"

await_line 120 "open-at" "the view shows its pitch"
win=$(xdotool search --onlyvisible --pid "$pid" | head -n1)
read -r x y < <(grep -oP 'keldrin-cat open-at \K.*' "$log")
xdotool mousemove --window "$win" "$x" "$y" click 1
await_line 60 "zone ciZone" "the import dialog opens with its zone focused"
check "the view shows the released song" said "$tag song Night Drive"
check "\"Open form\" shows its notice" said "$tag form true"
check "the pitch is on the X clipboard" test "$(xclip -o -selection clipboard)" = "Hello there
second line"
check "the form's link went to the opener" grep -qx 'https://forms.io/demo' "$opened"

# A 2x2 PNG on the X clipboard, pasted into the focused window.
python3 -c 'import base64,sys; sys.stdout.buffer.write(base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg=="))' >"$work/shot.png"
xclip -selection clipboard -t image/png -i "$work/shot.png"
xdotool windowfocus --sync "$win" 2>/dev/null || true
sleep 0.5
xdotool key --clearmodifiers ctrl+v
await_line 60 done "the pasted picture is taken"
check "the pasted PNG became the pick as a data URL" said "$tag picture data:image/png;base64"
finish "desktop catalog test"
