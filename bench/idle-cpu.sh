#!/usr/bin/env bash
# How much of one core the application's main process uses while nothing changes: the built
# application with its model ready (the stand-in llama-server on files from the local model
# host, as scripts/run sets it up) and every-app mode on, left idle for IDLE_SECONDS (60). The
# figure is read from the process's own CPU times in /proc/<pid>/stat, so a loaded machine does
# not change it. Target: at most 0.1 % of one core.
#
# A second build folder, when given, is measured the same way in the same run (for example a
# build of an earlier commit), and its figure printed beside this one.
#
#   bench/idle-cpu.sh [build-dir] [reference-build-dir]    (IDLE_SECONDS, IDLE_SETTLE change the run)
# Without a display it runs itself under Xvfb with a session bus of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${TESSALY_BUILD_DIR:-$root/build}}" && pwd)
reference=${2:-}
seconds=${IDLE_SECONDS:-60}

if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- "$0" "$@"
fi

host="$build/tools/model-host/tessaly-model-host"
standin="$build/tools/llama-server-standin/llama-server"
for tool in "$host" "$standin" "$build/Tessaly.app/Contents/MacOS/Tessaly"; do
  [[ -x $tool ]] || { echo "idle-cpu: $tool is missing (scripts/build first)" >&2; exit 2; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }  # utime + stime

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Prints the main process's share of one core, in per cent, for the application of `$1`.
measure() {
  local app="$1/Tessaly.app" work bundle host_port status_port model_port app_pid host_pid
  work=$(mktemp -d /tmp/tessaly-idle.XXXXXX)
  bundle="$work/Tessaly.app"
  mkdir -p "$bundle/Contents/Resources/llama-x64"
  for entry in "$app/Contents"/*; do
    [[ $(basename "$entry") == Resources ]] || ln -s "$entry" "$bundle/Contents/"
  done
  for entry in "$app/Contents/Resources"/*; do
    case $(basename "$entry") in models.json | llama-x64) ;; *) ln -s "$entry" "$bundle/Contents/Resources/" ;; esac
  done
  ln -s "$standin" "$bundle/Contents/Resources/llama-x64/llama-server"
  host_port=$(free_port) status_port=$(free_port) model_port=$(free_port)
  "$host" --catalog "$app/Contents/Resources/models.json" --root "$work/hub" \
    --write-catalog "$bundle/Contents/Resources/models.json" --port "$host_port" \
    --bytes $((1 << 20)) --prepare-only 2>/dev/null
  "$host" --catalog "$app/Contents/Resources/models.json" --root "$work/hub" --port "$host_port" \
    --bytes $((1 << 20)) 2>"$work/model-host.log" &
  host_pid=$!
  pids+=("$host_pid")
  mkdir -p "$work/home/"{config,data,state,cache}
  (
    export XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
      XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" HOME="$work/home"
    unset HF_HOME TESSALY_ALERT_ANSWERS
    export TESSALY_BUNDLE="$bundle" TESSALY_HUB_HOST="http://127.0.0.1:$host_port" TESSALY_MAKER_DOWNLOAD_HOST=""
    export TESSALY_STATUS_SERVER_PORT="$status_port" TESSALY_MODEL_SERVER_PORT="$model_port"
    export TESSALY_INSTANCE="idle$$-$RANDOM" LLAMA_STANDIN_LOAD_SECONDS=1
    exec "$bundle/Contents/MacOS/Tessaly" 2>"$work/tessaly.err"
  ) &
  app_pid=$!
  pids+=("$app_pid")
  local ready=""
  for _ in $(seq 1 240); do
    if curl -fsS --max-time 1 "http://127.0.0.1:$status_port/status" 2>/dev/null | grep -q '"ready"'; then
      ready=1
      break
    fi
    sleep 0.5
  done
  [[ -n $ready ]] || { echo "idle-cpu: the model never got ready (see $work)" >&2; exit 1; }
  sleep "${IDLE_SETTLE:-15}"  # the speed check and the first every-app look are over
  local before after hz
  hz=$(getconf CLK_TCK)
  before=$(ticks "$app_pid")
  sleep "$seconds"
  after=$(ticks "$app_pid")
  kill "$app_pid" "$host_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  rm -rf "$work"
  awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz / s * 100 }'
}

this=$(measure "$build")
printf 'idle main process, %s s, model ready, every-app on: %s %% of one core (%s; target 0.1 %%)\n' \
  "$seconds" "$this" "$build"
if [[ -n $reference ]]; then
  before=$(measure "$(cd "$reference" && pwd)")
  printf 'the same for the reference build:                     %s %% of one core (%s)\n' "$before" "$reference"
fi
