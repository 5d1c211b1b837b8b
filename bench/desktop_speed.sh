#!/usr/bin/env bash
# The desktop program beside Chromium on one virtual X display (see desktop_speed.mjs).
# Usage: bench/desktop_speed.sh [typing|start] [--build DIR] [--songs N] [--rounds N] [--only desktop|chromium] [--inject FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
exec xvfb-run -a -s "-screen 0 1600x1000x24" node bench/desktop_speed.mjs "$@"
