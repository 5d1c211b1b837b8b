#!/usr/bin/env bash
# Test of the installed program, in a temporary home: the install lays out the bundle, the desktop
# entry and the icons where the desktop's launcher looks; the entry starts the installed program;
# the installed copy counts as a bundle for the self-update while the build tree's does not; and
# the uninstall takes all of it away but the user's data.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  # WebKit's helper processes may still be writing their caches for a moment.
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
export XDG_RUNTIME_DIR=$work/run
unset XDG_DATA_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

share=$HOME/.local/share
bundle="$HOME/.local/opt/Varnel OS"
entry=$share/applications/com.varnel.keldrin.desktop

# make install's defaults are the user's own folders.
planned=$(make -s -n install BUILD="$build")
check "make install puts the bundle under ~/.local/opt and the entry under ~/.local/share" \
  grep -qF "scripts/install install \"$build\" \"$HOME/.local/opt\" \"$share\"" <<<"$planned"

bash scripts/install install "$build" "$HOME/.local/opt" "$share" >/dev/null
for f in Contents/bin/keldrin Contents/bin/keldrin-web; do
  check "the bundle holds the program $f" test -x "$bundle/$f"
done
check "the bundle's programs are the built ones" cmp -s "$build/keldrin" "$bundle/Contents/bin/keldrin"
for s in 32x32 128x128 256x256; do
  check "the $s icon is in the icon theme" test -s "$share/icons/hicolor/$s/apps/com.varnel.keldrin.png"
done
check "the desktop entry is valid" desktop-file-validate "$entry"
exec_line=$(grep '^Exec=' "$entry")
check "the entry starts the installed program" test "$exec_line" = "Exec=\"$bundle/Contents/bin/keldrin\""
[[ $exec_line == "Exec=\"$bundle/Contents/bin/keldrin\"" ]] || echo "  got: $exec_line"
check "the entry names the icon" grep -qx 'Icon=com.varnel.keldrin' "$entry"

# The launcher's way: the entry starts the installed program, whose main window maps.
installed_pid() {
  local p
  for p in /proc/[0-9]*; do
    if [[ $(readlink "$p/exe" 2>/dev/null) == "$bundle/Contents/bin/keldrin" ]]; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
main_window() { xwininfo -root -tree 2>/dev/null | grep -qF '"Varnel OS": ("keldrin" "Keldrin")'; }
gio launch "$entry" >"$work/launch.log" 2>&1 || true
if wait_for 60 installed_pid; then
  pid=$(installed_pid)
  pids+=("$pid")
  check "the entry started the installed program and its window maps" wait_for 120 main_window
  kill -TERM "$pid"
  check "the installed program quits on SIGTERM" wait_for 30 bash -c "! kill -0 $pid"
else
  check "the entry started the installed program" false
  cat "$work/launch.log"
fi

# Self-update: a local archive installed as a verified download would be. The installed copy
# exchanges its contents; the build tree's copy is no bundle.
top=$work/release/varnel-os
mkdir -p "$top/Contents/bin"
cp "$build/keldrin" "$build/keldrin-web" "$top/Contents/bin/"
echo next >"$top/Contents/release-mark"
tar -czf "$work/update.tar.gz" -C "$work/release" varnel-os
install_archive() { # the keldrin-web to run; prints the HTTP status and answer
  local log=$work/web.$RANDOM.log
  KELDRIN_TEST_COMMANDS=1 "$1" --port 0 >"$log" 2>&1 &
  local web=$!
  pids+=("$web")
  wait_for 60 grep -q 'listening on' "$log" || { cat "$log"; return 1; }
  local url
  url=$(grep -oE 'http://[^ ]+' "$log" | head -1)
  node -e '
    const u = new URL(process.argv[1]);
    fetch(u.origin + "/ipc/test_install_archive", {
      method: "POST",
      headers: { "X-Keldrin-Token": u.searchParams.get("token"), "Content-Type": "application/json" },
      body: JSON.stringify({ path: process.argv[2] }),
    }).then(async (r) => console.log(r.status + " " + (await r.text())));
  ' "$url" "$work/update.tar.gz"
  kill -TERM "$web" 2>/dev/null || true
  wait "$web" 2>/dev/null || true
}
answer=$(install_archive "$(realpath "$build/keldrin-web")")
check "the build tree's copy is no bundle to update" grep -q '^400 "not inside an app bundle' <<<"$answer"
[[ $answer == 400* ]] || echo "  got: $answer"
answer=$(install_archive "$bundle/Contents/bin/keldrin-web")
check "the installed copy takes the update" test "$answer" = "200 null"
[[ $answer == "200 null" ]] || echo "  got: $answer"
check "  whose contents are now in the bundle" test -f "$bundle/Contents/release-mark"

mkdir -p "$share/com.varnel.keldrin"
echo kept >"$share/com.varnel.keldrin/mine"
bash scripts/install uninstall "$build" "$HOME/.local/opt" "$share" >/dev/null
check "uninstall removes the bundle" test ! -e "$bundle"
check "uninstall removes the desktop entry" test ! -e "$entry"
check "uninstall removes the icons" test -z "$(find "$share/icons" -name 'com.varnel.keldrin*' 2>/dev/null)"
check "uninstall leaves the user's data" test -f "$share/com.varnel.keldrin/mine"

if ((failures)); then
  echo "install test: $failures failed"
  exit 1
fi
echo "install test: all passed"
