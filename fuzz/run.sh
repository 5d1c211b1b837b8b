#!/usr/bin/env bash
# Builds the set parser's fuzz target and runs it on the seed fixtures.
#   bash fuzz/run.sh [seconds]      (default 180)
# Needs clang 19 or newer with its runtime (Debian: clang-19 libclang-rt-19-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
cxx=${CXX_FUZZ:-clang++-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz/run.sh: $cxx not found (apt-get install clang-19 libclang-rt-19-dev)" >&2
  exit 1
fi
mkdir -p build-fuzz/corpus build-fuzz/artifacts
"$cxx" -std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc fuzz/als_fuzz.cpp src/library/als.cpp src/core/error.cpp src/core/json.cpp \
  -lisal -lz -lfmt -o build-fuzz/als_fuzz
cp -n fuzz/seeds/* build-fuzz/corpus/ 2>/dev/null || true
export TMPDIR=${TMPDIR:-/dev/shm}
exec ./build-fuzz/als_fuzz build-fuzz/corpus -dict=fuzz/als.dict -max_len=16384 \
  -max_total_time="$seconds" -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1
