#!/usr/bin/env bash
# A long document in a real editor: gedit holding 1,500 lines with 200 mistakes, followed by the
# built Tessaly with its stand-in model, on a desktop of the run's own (session and accessibility
# buses, openbox). Prints, beside each goal: the longest time the main loop did not answer
# /status (asked every 20 ms) while the document loads and is marked, is followed, scrolled, all
# selected and fixed; the last keystroke to its underline; the calls to the editor per follow tick
# with nothing changing; the main process's CPU over IDLE_SECONDS (60) idle with the marks shown;
# its resident memory growth after another program sent 100,000 events from distinct objects.
#
#   bench/long-document.sh [build-dir]      (IDLE_SECONDS shortens the idle part; LONG_DOCUMENT_CALLS=1
#                                            lists the calls counted while following, by method;
#                                            LONG_DOCUMENT_ONLY=events goes from the marked document
#                                            straight to the flood of events)
# Without a display it runs itself under Xvfb. Needs gedit, openbox and a build with the tests
# (the program is build/bench/bench_long_document).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${TESSALY_BUILD_DIR:-$root/build}}" && pwd)
program="$build/bench/bench_long_document"
if [[ ! -x $program ]]; then
  echo "$(basename "$0"): $program is missing (scripts/build first)" >&2
  exit 2
fi
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$build"
fi
exec "$program"
