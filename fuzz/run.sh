#!/usr/bin/env bash
# Builds the fuzz targets and runs each on its committed seeds for a while.
#   bash fuzz/run.sh [seconds per target] [target...]     (default 180 s; all targets)
# Targets: als (the set parser), body (a command body and its argument binding), update (the
# update manifest, signature file and archive), pull (the companion's pull file reader), caption
# (captions and the text keys of hooks), mp4 (the movie-header box walk), csv (the tracker export
# reader and its header search), ai_answer (the reading of the AI model's answer), stats (the reading
# of post analytics and the normal form of addresses), paste (the contact paste format).
# `make test` runs each for a short time.
# Needs clang 19 with its runtime (Debian: clang-19 libclang-rt-19-dev, from scripts/install-deps);
# older clang cannot use libstdc++'s std::expected.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(als body update pull caption mp4 csv ai_answer stats paste)
cxx=${CXX_FUZZ:-clang++-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz/run.sh: $cxx not found (apt-get install clang-19 libclang-rt-19-dev)" >&2
  exit 1
fi
version=$(sed -n 's/^project(keldrin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
flags=(-std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wno-deprecated-declarations
  -DKELDRIN_VERSION="\"${version:-0.0.0}\"" -Isrc)

declare -A sources libs options
sources[als]="fuzz/als_fuzz.cpp src/library/als.cpp src/core/error.cpp src/core/json.cpp"
libs[als]="-lisal -lz -lfmt"
options[als]="-dict=fuzz/als.dict -max_len=16384"
sources[body]="fuzz/body_fuzz.cpp src/host/dispatch.cpp src/core/args.cpp src/core/json.cpp src/core/pool.cpp src/core/error.cpp
  src/core/bytes.cpp src/core/fileio.cpp"
libs[body]="-lfmt"
options[body]="-max_len=4096"
sources[update]="fuzz/update_fuzz.cpp src/shell/updater.cpp src/shell/updates.cpp src/shell/minisign.cpp
  src/core/base64.cpp src/core/http.cpp src/core/error.cpp src/core/fileio.cpp src/core/process.cpp
  src/core/json.cpp src/core/clock.cpp src/core/local_time.cpp src/platform/swap.cpp"
libs[update]="-lcurl -lssl -lcrypto -larchive -lfmt -ldate-tz"
options[update]="-max_len=65536"
sources[pull]="fuzz/pull_fuzz.cpp src/artist/pull_file.cpp src/core/rfc3339.cpp src/core/json.cpp"
libs[pull]="-lfmt"
options[pull]="-max_len=16384"
sources[caption]="fuzz/caption_fuzz.cpp src/content/captions.cpp src/content/text_keys.cpp src/core/text.cpp"
libs[caption]="-lre2 -licuuc"
options[caption]="-max_len=8192 -timeout=5"
sources[mp4]="fuzz/mp4_fuzz.cpp src/content/mp4.cpp src/core/fileio.cpp src/core/error.cpp"
libs[mp4]="-lfmt"
options[mp4]="-max_len=4096 -timeout=5"
sources[csv]="fuzz/csv_fuzz.cpp src/content/tracker.cpp src/content/local_time.cpp src/content/zones.cpp src/core/text.cpp
  src/core/json.cpp src/core/http.cpp src/core/error.cpp"
libs[csv]="-lre2 -licuuc -lcurl -lfmt -ldate-tz -labsl_time -labsl_time_zone -labsl_civil_time -labsl_int128 -labsl_strings -labsl_base -labsl_raw_logging_internal"
options[csv]="-max_len=8192 -timeout=5"

sources[ai_answer]="fuzz/ai_answer_fuzz.cpp src/content/descriptions.cpp src/content/captions.cpp src/content/text_keys.cpp
  src/core/text.cpp src/core/json.cpp"
libs[ai_answer]="-lre2 -licuuc -lfmt -lsimdjson"
options[ai_answer]="-max_len=65536 -timeout=5"
sources[stats]="fuzz/stats_fuzz.cpp src/content/stats.cpp src/content/local_time.cpp src/content/zones.cpp src/core/text.cpp
  src/core/json.cpp src/core/http.cpp src/core/error.cpp"
libs[stats]="-licuuc -lcurl -lfmt -ldate-tz -labsl_time -labsl_time_zone -labsl_civil_time -labsl_int128 -labsl_strings -labsl_base
  -labsl_raw_logging_internal"
options[stats]="-max_len=16384 -timeout=5"
sources[paste]="fuzz/paste_fuzz.cpp src/catalog/paste.cpp src/catalog/store.cpp src/catalog/url.cpp src/core/text.cpp
  src/core/db.cpp src/core/json.cpp src/core/error.cpp"
libs[paste]="-licuuc -lsqlite3 -lfmt"
options[paste]="-max_len=8192 -timeout=5"

mkdir -p build-fuzz
export TMPDIR=${TMPDIR:-/dev/shm}
for t in "${targets[@]}"; do
  [[ -n ${sources[$t]:-} ]] || { echo "fuzz/run.sh: no target $t" >&2; exit 2; }
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" ${sources[$t]} ${libs[$t]} -o "build-fuzz/${t}_fuzz"
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus" build-fuzz/artifacts
  cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz/run.sh: $t for ${seconds} s"
  # shellcheck disable=SC2086
  "./build-fuzz/${t}_fuzz" "$corpus" fuzz/seeds/"$t" ${options[$t]} -max_total_time="$seconds" \
    -artifact_prefix="build-fuzz/artifacts/${t}-" -print_final_stats=1 -close_fd_mask=1 2>"build-fuzz/${t}.log" ||
    { tail -n 60 "build-fuzz/${t}.log" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/${t}.log" | tr '\n' ' '
  echo
done
