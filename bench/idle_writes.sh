#!/usr/bin/env bash
# An idle keldrin-web, watched from another connection: prints the commits to its database seen
# through `PRAGMA data_version` over 60 s, after the first 10 s of its life (the scan at start and
# the tracker's first tick). Usage: bench/idle_writes.sh [BUILD_DIR] (default build-bench).
set -euo pipefail
build=${1:-build-bench}
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config "$build/keldrin-web" >"$home/out" 2>/dev/null &
pid=$!
for _ in $(seq 600); do grep -q token= "$home/out" 2>/dev/null && break; sleep 0.1; done
db=$(find "$home/data" -name library.db | head -1)
[ -n "$db" ] || { echo "keldrin-web did not start"; exit 1; }
sleep 10
python3 - "$db" <<'EOF'
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1])
seen = c.execute("PRAGMA data_version").fetchone()[0]
commits = 0
for _ in range(60):
    time.sleep(1)
    v = c.execute("PRAGMA data_version").fetchone()[0]
    if v != seen:
        commits, seen = commits + 1, v
print(f"commits in 60 s: {commits}")
EOF
