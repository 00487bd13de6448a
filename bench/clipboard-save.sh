#!/usr/bin/env bash
# A fix written by a paste while the clipboard holds what another program copied: the longest
# stall of Tessaly's main loop and its peak memory while the clipboard is saved and given back,
# with a 6000x4000 picture (and a screen-sized one) on it, beside the same with a line of text.
#
# The other program is a small GTK application (tools/selection-owner), which offers a picture
# in every image format it can write, as GTK applications do. Runs under its own Xvfb when no
# display is set. Everything started here is ended by its process id.
#
#   bench/clipboard-save.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TESSALY_BUILD_DIR:-$root/build}}
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$build"
fi
cmake --build "$build" --target bench_clipboard_save selection_owner clipboard_keeper >/dev/null
bench="$build/bench/bench_clipboard_save"
owner="$build/tools/selection-owner/selection-owner"
keeper="$build/Tessaly.app/Contents/MacOS/tessaly-clipboard-keeper"

work=$(mktemp -d)
owner_pid=""
stop_owner() {
  if [[ -n $owner_pid ]]; then kill "$owner_pid" 2>/dev/null || true; wait "$owner_pid" 2>/dev/null || true; fi
  owner_pid=""
}
cleanup() {
  local status=$?
  stop_owner
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# One run: the other program copies, then a fresh process writes the fix.
run() {
  local kind=$1 what=$2
  stop_owner
  "$owner" CLIPBOARD "$kind" "$what" >"$work/owner.out" &
  owner_pid=$!
  for _ in $(seq 200); do grep -q ready "$work/owner.out" 2>/dev/null && break; sleep 0.05; done
  "$bench" "$keeper" >"$work/bench.out"
  local result stall peak
  result=$(awk '/^result/ {print $2}' "$work/bench.out")
  stall=$(awk '/^stall_ms/ {print $2}' "$work/bench.out")
  peak=$(awk '/^peak_mb/ {print $2}' "$work/bench.out")
  printf '%-28s longest stall %6s ms   peak memory +%5s MB   fix: %s\n' "$3" "$stall" "$peak" "$result"
}

echo "goal: a picture adds at most the save bound (2 s) to the stall, and to memory at most the 128 MiB"
echo "      of content kept (and the one format being read);"
echo "      one that cannot be saved whole within them is not replaced (fix: failed, clipboard kept)"
run text "a line the user copied" "a line of text"
run image 1920x1080 "a 1920x1080 picture"
run image 6000x4000 "a 6000x4000 picture"
# The clipboard left with the owner, so the keeper of the last run ends.
run text "done" "a line of text, again" >/dev/null
