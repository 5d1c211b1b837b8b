#!/usr/bin/env bash
# Desktop test under Xvfb of the content screen's Inbox and Settings tabs as the desktop program
# shows them: the Inbox watches the default export folder and "Rescan" brings in a new file as a
# card, "Add videos…" reports what came in (its dialog answered in the page: the desktop host has
# no dialog stand-in), a missing folder asks for one; the Settings tab draws its cards (eight on a
# legacy install) and a text field's change reaches the database. "Renders" opens the renders folder
# (made first) through the desktop's opener, and a folder that can't be made shows why.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  [[ -d $work/locked ]] && chmod 755 "$work/locked" 2>/dev/null || true
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache
mkdir -p "$HOME/Videos/CapCut" "$HOME/Exports" "$work/bin" "$work/locked"
# The desktop's opener, logging its arguments.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s"\n' "$work/opened.log" > "$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"
chmod 555 "$work/locked"
# Root writes into a read-only folder, so there a folder under a plain file stands in for it.
if ((EUID == 0)); then rmdir "$work/locked"; touch "$work/locked"; fi
export PATH=$work/bin:$PATH
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-tabs " + s);
  '"$until_js"'
  const toasts = () => [...document.querySelectorAll(".toast")].map((t) => t.textContent);
  const toast = (text) => until(() => toasts().includes(text), 30000);
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("objects " + typeof ContentInbox + " " + typeof ContentSettings);
  log("ready");
  view = "content";
  render();
  const bar = await until(() => document.querySelector(".ci-bar > span"), 60000);
  await k.invoke("content_set_settings", {patch: {render_dir: "'"$HOME"'/deep/My Renders"}});
  document.querySelector("[data-act=renders]").click();
  await until(() => !document.querySelector("[data-act=renders]").disabled, 10000);
  await k.invoke("content_set_settings", {patch: {render_dir: "'"$work"'/locked/Renders"}});
  document.querySelector("[data-act=renders]").click();
  log("renders notice " + !!(await until(() => toasts().some((t) => /ermission denied|ot a directory/.test(t)), 10000)));
  log("bar " + bar.textContent.trim());
  // The test then points the folder at one with a new export (not watched yet: only the scan finds it).
  await until(async () => (await k.invoke("content_state", {})).settings.watch_since === 0, 60000);
  await Content.load();
  document.querySelector("[data-act=rescan]").click();
  log("rescan " + (await toast("Found 1 new")));
  await until(() => document.querySelector(".ci-card"), 30000);
  log("card " + document.querySelector(".ci-card .ci-name").textContent + " " + typeof window.__x);

  // The dialog answered in the page: two files added, then the first of them again.
  const id = (await k.invoke("content_state", {})).videos[0].id;
  const real = Content.call;
  let answers = [{added: 2, existing: []}, {added: 0, existing: [id]}];
  Content.call = (cmd, args) => (cmd === "content_add_files" ? Promise.resolve(answers.shift()) : real(cmd, args));
  document.querySelector("[data-act=add]").click();
  log("add " + (await toast("Added 2")));
  await until(() => document.querySelector("[data-act=add]"), 10000);
  document.querySelector("[data-act=add]").click();
  log("again " + (await toast("That video is already here: opening it to render more versions")));
  Content.call = real;

  await k.invoke("content_set_settings", {patch: {watch_dir: "/nowhere/at/all"}});
  await Content.load();
  await until(() => document.querySelector(".ci-prompt"), 30000);
  log("prompt");
  document.querySelector("[data-act=choose]").click();
  await until(() => document.querySelectorAll(".cs-card").length, 30000);
  log("cards " + document.querySelectorAll(".cs-card").length);
  await until(async () => (await k.invoke("content_state", {})).legacy === true, 60000);
  await Content.load();
  await until(() => document.querySelectorAll(".cs-card").length === 8, 30000);
  log("legacy cards " + document.querySelectorAll(".cs-card").length);
  const gap = document.querySelector("input[data-key=min_gap_min]");
  gap.value = "90";
  gap.dispatchEvent(new Event("change"));
  log("saved " + (await toast("Saved")));
  log("done");
})().catch((e) => console.log("keldrin-tabs failed " + e));'

start_program keldrin-tabs
check "the page has its Inbox and Settings tabs" said "keldrin-tabs objects object object"
wait_for 60 said "keldrin-tabs bar" || true

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
# A finished export in another folder, written straight into the store's settings.
clip='<img src=x onerror=window.__x=1>.mp4'
touch -d '-20 seconds' "$HOME/Exports/$clip"
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT INTO settings(key, value) VALUES('content', '{"watch_since":0,"watch_dir":"$HOME/Exports"}')
  ON CONFLICT(key) DO UPDATE SET value=excluded.value;
SQL

await_line 120 "prompt" "the Inbox tab reports"
check "Renders made and opened the folder" test "$(cat "$work/opened.log" 2>/dev/null)" = "$HOME/deep/My Renders"
check "a folder that can't be made shows why" said "keldrin-tabs renders notice true"
check "the Inbox watches the default folder" said "keldrin-tabs bar Watching ~/Videos/CapCut"
check "Rescan finds the new export" said "keldrin-tabs rescan true"
check "its card shows its name as text" said "keldrin-tabs card $clip undefined"
check "Add videos… reports what came in" said "keldrin-tabs add true"
check "a known video is opened again" said "keldrin-tabs again true"
check "the Settings tab draws seven cards" said "keldrin-tabs cards 7"
sqlite3 -bail "$db" ".timeout 5000" "INSERT INTO settings(key, value) VALUES('legacy', 'true') ON CONFLICT(key) DO UPDATE SET value=excluded.value;"

await_line 120 "done" "the Settings tab reports"
check "a legacy install has the import card too" said "keldrin-tabs legacy cards 8"
check "a text field saves" said "keldrin-tabs saved true"
check "the spacing reached the database" \
  test "$(sqlite3 "$db" "SELECT json_type(value, '\$.min_gap_min') || ':' || json_extract(value, '\$.min_gap_min') FROM settings WHERE key='content'")" = "text:90"
finish "desktop content tabs test"
