#!/usr/bin/env bash
# How much of one core the application's main process uses while nothing changes: the built
# application with its model ready (the stand-in llama-server on files from the local model
# host, as scripts/run sets it up) and every-app mode on, left idle for IDLE_SECONDS (60). The
# figure is read from the process's own CPU times in /proc/<pid>/stat, so a loaded machine does
# not change it. Target: at most 0.1 % of one core. bench/footprint.sh shows every process of
# the application, and their memory.
#
# A second build folder, when given, is measured the same way in the same run (for example a
# build of an earlier commit), and its figure printed beside this one.
#
#   bench/idle-cpu.sh [build-dir] [reference-build-dir]    (IDLE_SECONDS, IDLE_SETTLE change the run)
# Without a display it runs itself under Xvfb with a session bus of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/app-session.sh"
app_session_display "$0" "$@"
build=$(cd "${1:-${TESSALY_BUILD_DIR:-$root/build}}" && pwd)
reference=${2:-}
seconds=${IDLE_SECONDS:-60}

# Prints the main process's share of one core, in per cent, for the application of `$1`.
measure() {
  app_start "$1"
  app_wait_state ready
  sleep "${IDLE_SETTLE:-15}"  # the speed check and the first every-app look are over
  local before after hz
  hz=$(getconf CLK_TCK)
  before=$(app_ticks "$APP_PID")
  sleep "$seconds"
  after=$(app_ticks "$APP_PID")
  app_stop
  awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz / s * 100 }'
}

this=$(measure "$build")
printf 'idle main process, %s s, model ready, every-app on: %s %% of one core (%s; target 0.1 %%)\n' \
  "$seconds" "$this" "$build"
if [[ -n $reference ]]; then
  before=$(measure "$(cd "$reference" && pwd)")
  printf 'the same for the reference build:                     %s %% of one core (%s)\n' "$before" "$reference"
fi
