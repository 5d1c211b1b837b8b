#!/usr/bin/env bash
# Desktop test under Xvfb of the main page as the desktop program serves it: every page object of
# the feature scripts is there (as the browser sees them through keldrin-web), every style sheet
# has loaded, the artist screen is the first view and its ticks reach the database, the light
# look changes the page's colours, a first start shows the setup screen, and paths under the
# user's home folder read as "~".
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

# The page objects the main page must have. A feature script's global object goes here when the
# script joins the page; parts that hang off another object are named by their path.
page_objects=(Library Library.parts.drawer Library.parts.pickSong Progress Artist Link Aiff Bounces Bounces.linkMyTracks Release Content Content.songAnalytics ContentSettings Content.tabs.settings ContentInbox Content.tabs.inbox ContentWriter ContentHookArt Content.parts.hookArt ContentBuilder Content.parts.builder ContentMatch Content.parts.matchFiles ContentPlan ContentQueue Campaigns Catalog Speedrun Game Tour Setup)

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

# A feature script whose object is missing from the list above would go unchecked.
for name in $(sed -nE 's/^const ([A-Z][A-Za-z0-9]*) = .*/\1/p' web/*.js); do
  listed=false
  for o in "${page_objects[@]}"; do [[ $o == "$name" ]] && listed=true; done
  check "the page object $name of web/ is in this test's list" $listed
done

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  # WebKit's helper processes may still be writing their caches for a moment.
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache
# A project folder the setup screen suggests; the home is no /home/<name>.
mkdir -p "$HOME/Music/Ableton"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1

# One probe per page object: whether it is defined. The page's policy forbids eval, so the probes
# are written out here.
probes=
for o in "${page_objects[@]}"; do
  probes+="[\"$o\", () => [\"object\", \"function\"].includes(typeof $o)],"
done

export KELDRIN_TEST_EVAL='(async () => {
  const log = (s) => console.log("keldrin-pages " + s);
  '"$until_js"'
  const present = (probe) => { try { return probe(); } catch (e) { return false; } };
  const missing = [PROBES].filter(([, probe]) => !present(probe)).map(([name]) => name);
  log("missing " + JSON.stringify(missing));
  const unloaded = [...document.querySelectorAll("link[rel=stylesheet]")]
    .filter((l) => { try { return !l.sheet || !l.sheet.cssRules.length; } catch (e) { return true; } })
    .map((l) => l.getAttribute("href"));
  log("unloaded-sheets " + JSON.stringify(unloaded));
  // The first view is the artist screen; a tick there is stored at once.
  const road = await until(() => { const el = document.querySelector("#view .ar-goal"); return el && el.textContent; }, 60000);
  log("artist-first " + road);
  const box = document.querySelector("#view input[data-ar-habit=\"comments\"]");
  if (box) box.click();
  log("artist-ticked " + (box ? "comments" : "nothing"));
  const setup = await until(() => document.getElementById("setupLayer"), 60000);
  log("setup " + (setup ? "shown" : "absent"));
  // Paths under the home folder, wherever it is, read as "~"; another home stays as it is.
  const home = window.__KELDRIN__.path.home;
  try {
    log("library-paths " + [home + "/Music/Live", "/home/someone/Music"].map((p) => Library.kit.shortPath(p)).join(" "));
  } catch (e) {
    log("library-paths " + e);
  }
  if (setup) {
    setup.querySelector("[data-go=\"1\"]").click();
    const name = await until(() => setup.querySelector("#suName"), 10000);
    if (name) name.value = "Test Artist";
    setup.querySelector("[data-go=\"1\"]").click();
    log("setup-paths " + await until(() => [...setup.querySelectorAll(".su-path")].map((e) => e.textContent).join(" "), 10000));
  }
  const colours = () => {
    const s = getComputedStyle(document.body);
    return s.backgroundColor + " on " + s.color;
  };
  const dark = colours();
  data.settings.theme = "ivory";
  applyTheme();
  const ivory = colours();
  log("look " + (dark !== ivory ? "changes" : "stays") + " (" + dark + " -> " + ivory + ")");
  log("done");
})().catch((e) => console.log("keldrin-pages failed " + e));'
KELDRIN_TEST_EVAL=${KELDRIN_TEST_EVAL/PROBES/$probes}

log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }

"$bin" >"$log" 2>&1 &
pid=$!
ended() { said "keldrin-pages done" || said "keldrin-pages failed" || said "test script failed"; }
if ! wait_for 180 ended; then
  echo "not ok - the main page reports its objects, sheets, setup screen and look"
  cat "$log"
  exit 1
fi
check "every page object is present" said 'keldrin-pages missing []'
check "every style sheet has loaded" said 'keldrin-pages unloaded-sheets []'
check "the first view is the artist screen" said 'keldrin-pages artist-first ROAD TO 100 RELEASES'
check "a tick on the artist screen was clicked" said 'keldrin-pages artist-ticked comments'
ticked() {
  [[ $(sqlite3 "$XDG_DATA_HOME/com.varnel.keldrin/library.db" ".timeout 5000" \
    "SELECT json_extract(data, '\$.comments') FROM artist_days WHERE dirty=1") == 1 ]]
}
check "the tick reaches the database" wait_for 20 ticked
check "a first start shows the setup screen" said 'keldrin-pages setup shown'
check "the ivory look changes the page's colours" said 'keldrin-pages look changes'
check "the library writes the home folder as ~" said 'keldrin-pages library-paths ~/Music/Live /home/someone/Music'
check "the setup screen writes the home folder as ~" said 'keldrin-pages setup-paths ~/Music/Ableton'
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=

if ((failures)); then
  echo "--- keldrin output"
  grep -F 'keldrin-pages' "$log" || tail -40 "$log"
  echo "desktop pages test: $failures failed"
  exit 1
fi
echo "desktop pages test: all passed"
