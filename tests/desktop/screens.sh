#!/usr/bin/env bash
# Desktop test under Xvfb of screens in the web view as users meet them: the new-bounce prompt
# stands above the opened player bar (every bar button takes its own click) and goes back down when
# it closes; the note notice names the points the table holds now; a first finished speedrun is not
# measured against itself; an instrumental left out of the release plan stays out through a refresh
# and a restart of the program.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1400x900 "$0" "$@"

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1
root=$HOME/Music/Projects
exports=$HOME/Exports
mkdir -p "$root/Night Drive Project" "$exports"
python3 - "$root/Night Drive Project/Night Drive.als" <<'EOF'
import gzip, sys
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>'
       '<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="124"/></Tempo></Mixer></DeviceChain></MainTrack>'
       '</LiveSet></Ableton>\n')
with gzip.open(sys.argv[1], 'wb') as f:
    f.write(xml.encode())
EOF
tone() { ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=0.2*sin(2*PI*440*t)|0.2*sin(2*PI*440*t):s=44100:d=2" -c:a pcm_s16le "$@"; }
tone "$exports/Night Drive mix.wav"
tone "$exports/Night Drive (Instrumental).wav"
touch -d '2 hours ago' "$exports/Night Drive mix.wav" "$exports/Night Drive (Instrumental).wav"
json() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

# Shared by both runs: logging, waiting, a finished setup and the one song.
common='const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-screens " + s);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  '"$until_js"'
  const toasts = [];
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => n.classList && n.classList.contains("toast") && toasts.push(n.textContent)))).observe(document.body, {childList: true});
  await k.invoke("setup_finish", {genres: null});
  await until(() => document.getElementById("setupLayer"), 3000);
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  const dlg = () => document.getElementById("relDlg");
  const instrumental = () => dlg().querySelector("select[data-file=instrumental]").value;
  // Marks the dialog, does the change and waits for the dialog drawn anew.
  const redrawn = async (change) => {
    dlg().dataset.before = "1";
    await change();
    return until(() => dlg() && !dlg().dataset.before, 10000);
  };'

first="(async () => {
  $common
  await k.invoke('lib_add_root', {path: ROOT});
  await k.invoke('bounce_set_dirs', {dirs: [EXPORTS]});
  const state = await until(async () => { const s = await k.invoke('bounce_state'); return s.total === 2 && s.pending === 0 && s; }, 90000);
  if (!state) throw new Error('the exports were not measured');
  const songs = await until(async () => { const l = await k.invoke('lib_list'); return l.length === 1 && l; }, 30000);
  const id = songs[0].id;

  // The prompt, then the player opened under it.
  await k.invoke('lib_update_song', {id, patch: {soundcloud: 'https://soundcloud.com/night/drive'}});
  await Library.load();
  Bounces.checkSc();
  const prompt = await until(() => document.getElementById('scPrompt'), 10000);
  log('prompt ' + (prompt ? 'shown' : 'missing'));
  await Bounces.playLatest(Library.state.byId.get(id));
  await until(() => document.querySelector('#bplayer:not(.hide) [data-pl=addref]'), 10000);
  await sleep(300);
  const covered = [...document.querySelectorAll('#bplayer button')].filter((b) => {
    const r = b.getBoundingClientRect();
    return r.width > 0 && !b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
  }).map((b) => b.textContent.trim());
  log('bar buttons under the prompt ' + JSON.stringify(covered));
  document.querySelector('#bplayer [data-pl=close]').click();
  log('prompt down ' + ((await until(() => getComputedStyle(prompt).bottom === '16px', 5000)) ? 'yes' : 'no'));
  prompt.remove();

  // The note notice with a changed point table.
  await k.invoke('game_set_xp', {values: {note: 25}});
  await k.invoke('prog_add_note', {songId: id, text: 'Hats too bright', setPath: null});
  await until(() => Game.points('note') === 25, 15000);
  document.querySelector('#nav button[data-v=library]').click();
  (await until(() => document.querySelector('[data-act=view][data-v=inbox]'), 10000)).click();
  (await until(() => document.querySelector('#libInbox .pg-item input'), 10000)).click();
  await until(() => toasts.some((t) => t.startsWith('Note cleared')), 10000);
  log('note notice ' + JSON.stringify(toasts.filter((t) => t.startsWith('Note cleared'))));

  // A first finished speedrun.
  await k.invoke('prog_set_stage', {songId: id, stage: 'Mixdown'});
  await until(async () => { await Library.load(); return Library.state.byId.get(id).stage === 'Mixdown'; }, 10000);
  await Speedrun.setup(id);
  await until(() => document.getElementById('srAttempts') && document.getElementById('srAttempts').textContent === '0 attempts · 0 finished', 10000);
  document.querySelector('[data-sr=start]').click();
  await sleep(300);
  document.querySelector('[data-sr=split]').click();
  await until(() => document.getElementById('srNow').textContent === 'Now: Ready', 10000);
  document.querySelector('[data-sr=split]').click();
  await until(() => document.getElementById('srAttempts').textContent === '1 attempt · 1 finished', 15000);
  await sleep(300);
  log('run deltas ' + JSON.stringify([...document.querySelectorAll('#srTable tbody tr')].map((tr) => tr.cells[1].textContent.trim())));
  document.querySelector('[data-sr=close]').click();

  // The instrumental left out, then a refresh.
  await Release.open(id);
  await until(() => dlg() && instrumental() === INSTRUMENTAL, 10000);
  log('instrumental suggested ' + (instrumental() === INSTRUMENTAL ? 'yes' : 'no'));
  await redrawn(() => dlg().querySelector('[data-row=instrumental] button[data-clear]').click());
  const title = dlg().querySelector('input[data-meta=title]');
  await redrawn(() => {
    title.value = 'Night Drive II';
    title.dispatchEvent(new Event('change', {bubbles: true}));
  });
  log('instrumental after a refresh ' + JSON.stringify(instrumental()));
  log('first done');
})().catch((e) => console.log('keldrin-screens failed ' + e));"

second="(async () => {
  $common
  const songs = await until(async () => { const l = await k.invoke('lib_list'); return l.length === 1 && l; }, 30000);
  await until(() => Library.state && Library.state.loaded, 10000);
  await Release.open(songs[0].id);
  await until(() => dlg(), 10000);
  log('instrumental after a restart ' + JSON.stringify(instrumental()));
  log('second done');
})().catch((e) => console.log('keldrin-screens failed ' + e));"

fill() {
  local s=$1
  s=${s//ROOT/$(json "$root")}
  s=${s//EXPORTS/$(json "$exports")}
  s=${s//INSTRUMENTAL/$(json "$exports/Night Drive (Instrumental).wav")}
  printf '%s' "$s"
}

log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
ended() { said "keldrin-screens $1" || said "keldrin-screens failed"; }
run() { # eval script, name of its last line
  KELDRIN_TEST_EVAL=$(fill "$1") "$bin" >>"$log" 2>&1 &
  pid=$!
  if ! wait_for 240 ended "$2"; then
    echo "not ok - the $2 run went through"
    cat "$log"
    exit 1
  fi
}

run "$first" "first done"
check "the new-bounce prompt shows" said "keldrin-screens prompt shown"
check "no button of the opened player bar lies under the prompt" said 'keldrin-screens bar buttons under the prompt []'
check "the prompt goes back down when the player closes" said "keldrin-screens prompt down yes"
check "the note notice names the points in force" said 'keldrin-screens note notice ["Note cleared · +25 XP"]'
check "a first personal best is not measured against itself" said 'keldrin-screens run deltas ["",""]'
check "the instrumental is suggested" said "keldrin-screens instrumental suggested yes"
check "the instrumental left out stays out through a refresh" said 'keldrin-screens instrumental after a refresh ""'
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=

run "$second" "second done"
check "the instrumental left out stays out through a restart" said 'keldrin-screens instrumental after a restart ""'
check "nothing failed on the page" bash -c "! grep -qF 'keldrin-screens failed' '$log'"
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=
((failures == 0)) || { grep -F 'keldrin-screens' "$log" || tail -60 "$log"; exit 1; }
echo "all desktop screen checks passed"
