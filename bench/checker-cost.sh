#!/usr/bin/env bash
# The checker's own CPU over a long text: one keystroke's field change to its rebuild, and one
# burst of answers to its rebuild, with the application's sentence-store script, on the
# simulated desktop (no bus calls: what is left is our own process's work per turn).
#
#   bench/checker-cost.sh [build-dir] [sentences] [mistakes] [keystrokes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TESSALY_BUILD_DIR:-$root/build}}
shift || true
cmake --build "$build" --target bench_checker_cost >/dev/null
exec "$build/bench/bench_checker_cost" "$@"
