#!/usr/bin/env bash
# The application's footprint beside its goals, in one run: the memory of the application and of
# every process it started (web processes, network process, llama-server), at start, with the
# model ready, and with every-app mode on; then the CPU each of them uses over IDLE_SECONDS (60)
# while nothing changes, and the wake-ups of the main process's threads over the same time.
#
# Memory is the proportional set size (PSS, /proc/<pid>/smaps_rollup: shared pages split between
# the processes that share them, so the sum is what the group costs); the resident size (RSS) is
# shown beside it. CPU comes from each process's own CPU times (/proc/<pid>/stat), so a loaded
# machine does not change it. Goals: all processes together at most 500 MB, and at most 0.5 % of
# one core idle in total. The local model host stands in for the internet and is shown apart.
#
# The first start has every-app mode switched off ("at start", "model ready"); the second is the
# application as scripts/run leaves it, every-app mode on.
#
#   bench/footprint.sh [build-dir]      (IDLE_SECONDS, IDLE_SETTLE, START_SETTLE change the run)
# Without a display it runs itself under Xvfb with a session bus of its own. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/app-session.sh"
app_session_display "$0" "$@"
build=$(cd "${1:-${TESSALY_BUILD_DIR:-$root/build}}" && pwd)
seconds=${IDLE_SECONDS:-60}
memory_goal_mb=500
cpu_goal=0.5

# The process and all of its descendants, parents first.
descendants() {
  local queue=("$1") pid child
  while ((${#queue[@]})); do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do queue+=("$child"); done
  done
}

name_of() {
  local comm
  comm=$(cat "/proc/$1/comm" 2>/dev/null) || return 0
  [[ $1 == "$APP_PID" ]] && comm="Tessaly (main)"
  echo "$comm"
}
kb_pss() { awk '/^Pss:/ { print $2; exit }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
kb_rss() { awk '/^VmRSS:/ { print $2; exit }' "/proc/$1/status" 2>/dev/null || echo 0; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'; }
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "met" : "NOT met" }'; }

memory() {
  local label="$1" pid pss rss total_pss=0 total_rss=0
  echo "memory, $label:"
  for pid in $(descendants "$APP_PID"); do
    pss=$(kb_pss "$pid") rss=$(kb_rss "$pid")
    [[ -n $pss && -n $rss ]] || continue
    printf '  %-26s pid %-8s PSS %8s MB   RSS %8s MB\n' "$(name_of "$pid")" "$pid" "$(mb "$pss")" "$(mb "$rss")"
    total_pss=$((total_pss + pss)) total_rss=$((total_rss + rss))
  done
  printf '  %-39s PSS %8s MB   RSS %8s MB   (goal: PSS at most %s MB, %s)\n' "all together" \
    "$(mb $total_pss)" "$(mb $total_rss)" "$memory_goal_mb" "$(verdict "$(mb $total_pss)" "$memory_goal_mb")"
  printf '  %-26s pid %-8s PSS %8s MB   (not counted)\n' "model host (the bench's)" "$APP_HOST_PID" \
    "$(mb "$(kb_pss "$APP_HOST_PID")")"
}

# Context switches of each thread of the main process: every one is a wake-up.
thread_switches() {
  local tid
  for tid in $(ls "/proc/$APP_PID/task"); do
    awk -v tid="$tid" -v name="$(cat "/proc/$APP_PID/task/$tid/comm" 2>/dev/null)" \
      '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { gsub(/ /, "_", name); print tid, n + 0, name }' \
      "/proc/$APP_PID/task/$tid/status" 2>/dev/null || true
  done
}

idle_cpu() {
  local hz pid before_ticks=() pids after t total=0 host_before host_after
  hz=$(getconf CLK_TCK)
  declare -A before
  mapfile -t pids < <(descendants "$APP_PID")
  for pid in "${pids[@]}"; do before[$pid]=$(app_ticks "$pid"); done
  host_before=$(app_ticks "$APP_HOST_PID")
  local threads_before
  threads_before=$(thread_switches)
  sleep "$seconds"
  local threads_after
  threads_after=$(thread_switches)
  echo "CPU over $seconds s idle, model ready, every-app on (% of one core):"
  mapfile -t pids < <(descendants "$APP_PID")
  for pid in "${pids[@]}"; do
    after=$(app_ticks "$pid")
    [[ -n $after ]] || continue
    t=$((after - ${before[$pid]:-0}))
    total=$((total + t))
    printf '  %-26s pid %-8s %7s %%\n' "$(name_of "$pid")" "$pid" \
      "$(awk -v t=$t -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz / s * 100 }')"
  done
  local all
  all=$(awk -v t=$total -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz / s * 100 }')
  printf '  %-39s %7s %%   (goal: at most %s %%, %s)\n' "all together" "$all" "$cpu_goal" "$(verdict "$all" "$cpu_goal")"
  host_after=$(app_ticks "$APP_HOST_PID")
  printf '  %-26s pid %-8s %7s %%   (not counted)\n' "model host (the bench's)" "$APP_HOST_PID" \
    "$(awk -v t=$((host_after - host_before)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz / s * 100 }')"
  echo "wake-ups of the main process's threads over the same $seconds s (context switches):"
  join <(sort <<<"$threads_before") <(sort <<<"$threads_after") |
    awk -v s="$seconds" '{ n = $4 - $2; name = $3; printf "  %-16s tid %-8s %6d  (%.2f a second)\n", name, $1, n, n / s }'
}

echo "footprint of $build"
# WebKit's memory-pressure monitor can make every web process release memory again and again when
# the machine itself runs short; the idle figures are only meaningful with memory to spare.
awk '/^MemAvailable:/ { printf "machine: %.0f MB available", $2 * 1024 / 1e6 }' /proc/meminfo
echo ", load average $(cut -d' ' -f1-3 /proc/loadavg)"
app_start "$build" off
app_wait_state any
sleep "${START_SETTLE:-5}"
memory "at start ($(app_state), every-app off)"
app_wait_state ready
sleep "${IDLE_SETTLE:-15}"  # the speed check is over
memory "model ready (every-app off)"
app_stop

app_start "$build"
app_wait_state ready
sleep "${IDLE_SETTLE:-15}"  # the speed check and the first every-app look are over
memory "model ready, every-app on"
idle_cpu
app_stop
