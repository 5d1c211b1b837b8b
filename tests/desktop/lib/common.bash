# Shared by the desktop tests; sourced, never run on its own.

# For a page script: `await until(test, ms)` asks `test` (a value or a promise) every 100 ms and
# answers its first truthy answer, or the last one once `ms` have passed.
until_js='const until = async (test, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      let v = null;
      try { v = await test(); } catch (e) {}
      if (v || Date.now() > end) return v;
      await new Promise((r) => setTimeout(r, 100));
    }
  };'

# For a page script, after until_js: the first-run setup finished and its layer gone, then "TAG
# ready" logged (start_program waits for it).
setup_done_js='const setupDone = async (tag) => {
    await window.__KELDRIN__.invoke("setup_finish", {});
    const layer = document.getElementById("setupLayer");
    if (layer) layer.remove();
    console.log(tag + " ready");
  };'
# For a page script, after until_js: once the content store holds `videos` videos, the content
# screen opened on `tab`.
content_tab_js='const contentTab = async (videos, tab) => {
    await until(async () => (await window.__KELDRIN__.invoke("content_state", {})).videos.length === videos, 60000);
    view = "content";
    render();
    const button = await until(() => document.querySelector(".cnt-tabs button[data-tab=" + tab + "]"), 60000);
    button.click();
  };'
failures=0
check() { # description, command...
  local what=$1
  shift
  if "$@"; then
    echo "ok - $what"
  else
    echo "not ok - $what"
    failures=$((failures + 1))
  fi
}
# Waits up to $1 seconds for the command to succeed.
wait_for() { # seconds, command...
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < until)) || return 1
    sleep 0.3
  done
}
# Waits up to 30 s for the program $1 (a child of this shell) to end, then checks it ended with
# status 0; $2 describes how it was asked to quit.
check_quits() { # pid, description
  local status=0
  if wait_for 30 bash -c "! kill -0 $1"; then
    wait "$1" || status=$?
    check "$2 ends the program with status 0" test "$status" -eq 0
  else
    check "$2 ends the program" false
  fi
}
# Runs the calling test again inside a virtual X display of the given size (with --dbus also in a
# D-Bus session of its own), unless it already runs there, and then waits until the display takes
# clients: xvfb-run may hand over before its server does. Called first thing:
#   in_xvfb [--dbus] 1600x1000 "$0" "$@"
in_xvfb() {
  local dbus=()
  if [[ $1 == --dbus ]]; then
    dbus=(dbus-run-session --)
    shift
  fi
  local size=$1 script=$2
  shift 2
  if [[ ${KELDRIN_IN_XVFB:-} != "$script" ]]; then
    exec env KELDRIN_IN_XVFB="$script" KELDRIN_OWN_BUS=${dbus:+1} xvfb-run -a -s "-screen 0 ${size}x24" "${dbus[@]}" bash "$script" "$@"
  fi
  wait_for 30 xwininfo -root || true
}
# Starts an unlocked gnome-keyring on the test's own session bus (in_xvfb --dbus, HOME and
# XDG_RUNTIME_DIR the test's own), so the program's secrets never reach the keyring of whoever runs
# the tests; waits until it serves and sets keyring_pid for the cleanup.
keyring_pid=
private_keyring() {
  [[ ${KELDRIN_OWN_BUS:-} == 1 ]] || { echo "private_keyring needs in_xvfb --dbus" >&2; return 1; }
  printf 'keldrin-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  local bus='gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus'
  wait_for 30 bash -c "$bus --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true" || return 1
  keyring_pid=$($bus --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | sed -E 's/.*uint32 ([0-9]+).*/\1/')
}
# A private home for the test's run: `work` (removed at exit, after the program in `pid` is
# killed), HOME and the XDG folders inside it, the sanitizers' options for a program that is
# killed, and the probe commands.
private_home() {
  work=$(mktemp -d)
  pid=
  trap _private_home_cleanup EXIT
  export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
  export XDG_CACHE_HOME=$work/home/cache
  mkdir -p "$HOME"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export KELDRIN_TEST_COMMANDS=1
}
_private_home_cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait_for 10 rm -rf "$work" || true
}
# Starts the program in `bin` with its output in `log`, and waits for the page's line "TAG ready";
# gives up with the output otherwise. TAG marks the page's lines for `said`, `await_line`, `finish`.
start_program() { # tag
  tag=$1
  log=$work/keldrin.log
  "$bin" >"$log" 2>&1 &
  pid=$!
  if ! wait_for 120 said "$tag ready"; then
    echo "not ok - the main page starts"
    cat "$log"
    exit 1
  fi
}
said() { grep -qF -- "$1" "$log"; }
# Waits for the page's line "TAG what" or its "TAG failed"; gives up with the output otherwise.
await_line() { # seconds, what, description
  if ! wait_for "$1" bash -c 'grep -qF -- "$1 $2" "$3" || grep -qF -- "$1 failed" "$3"' _ "$tag" "$2" "$log"; then
    echo "not ok - $3"
    cat "$log"
    exit 1
  fi
}
# Quits the program with SIGTERM, then prints the summary line of the test named.
finish() { # name
  kill -TERM "$pid"
  check_quits "$pid" "SIGTERM"
  pid=
  if ((failures)); then
    echo "--- keldrin output"
    grep -F -- "$tag" "$log" || tail -40 "$log"
    echo "$1: $failures failed"
    exit 1
  fi
  echo "$1: all passed"
}
