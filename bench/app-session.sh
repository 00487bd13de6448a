# Starting the built application for a benchmark, as scripts/run's demo leaves it: a home of its
# own, its model downloaded from a local model host serving small stand-in files, the stand-in
# llama-server on them, and ports of its own. Sourced by the benchmarks that measure the running
# application (bench/idle-cpu.sh, bench/footprint.sh); not run by itself.
#
#   . "$root/bench/app-session.sh"
#   app_session_display "$0" "$@"       re-runs the script under Xvfb with a session bus when there
#                                       is no display, and turns on the accessibility bus
#   app_start <build> [off]             starts the application; "off" starts it with every-app
#                                       mode switched off. Sets APP_PID, APP_HOST_PID,
#                                       APP_STATUS_PORT and APP_WORK
#   app_wait_state <state> [seconds]    waits until the status server reports that state
#   app_stop                            ends the application and its model host, removes APP_WORK
#
# Processes are ended by the ids this file started; an EXIT trap ends whatever is left.

app_session_pids=()

app_session_cleanup() {
  local pid
  for pid in "${app_session_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${app_session_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  app_session_pids=()
  [[ -n ${APP_WORK:-} && -d $APP_WORK ]] && rm -rf "$APP_WORK"
  return 0
}
trap app_session_cleanup EXIT

app_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# utime + stime of a process, in clock ticks; empty when it has ended.
app_ticks() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }

# Runs the calling script again under Xvfb with a session bus of its own when there is no display;
# then makes sure the session has its accessibility bus, with assistive technologies on, as a
# desktop where every-app mode works has.
app_session_display() {
  local script="$1"
  shift
  if [[ -z ${DISPLAY:-} ]]; then
    exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- "$script" "$@"
  fi
  # The session bus starts the bus launcher on this first call (D-Bus activation); it ends with
  # the session.
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress >/dev/null 2>&1 || true
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' >/dev/null 2>&1 || true
}

app_start() {
  local build="$1" every_app="${2:-on}"
  local app="$build/Tessaly.app"
  local host="$build/tools/model-host/tessaly-model-host"
  local standin="$build/tools/llama-server-standin/llama-server"
  local tool entry
  for tool in "$host" "$standin" "$app/Contents/MacOS/Tessaly"; do
    [[ -x $tool ]] || { echo "$(basename "$0"): $tool is missing (scripts/build first)" >&2; exit 2; }
  done
  APP_WORK=$(mktemp -d /tmp/tessaly-bench-app.XXXXXX)
  local bundle="$APP_WORK/Tessaly.app"
  # The built bundle with two differences, as in scripts/run: a catalog of the stand-in model
  # files, and the stand-in server.
  mkdir -p "$bundle/Contents/Resources/llama-x64"
  for entry in "$app/Contents"/*; do
    [[ $(basename "$entry") == Resources ]] || ln -s "$entry" "$bundle/Contents/"
  done
  for entry in "$app/Contents/Resources"/*; do
    case $(basename "$entry") in models.json | llama-x64) ;; *) ln -s "$entry" "$bundle/Contents/Resources/" ;; esac
  done
  ln -s "$standin" "$bundle/Contents/Resources/llama-x64/llama-server"
  local host_port model_port
  host_port=$(app_free_port) APP_STATUS_PORT=$(app_free_port) model_port=$(app_free_port)
  "$host" --catalog "$app/Contents/Resources/models.json" --root "$APP_WORK/hub" \
    --write-catalog "$bundle/Contents/Resources/models.json" --port "$host_port" \
    --bytes $((1 << 20)) --prepare-only 2>/dev/null
  "$host" --catalog "$app/Contents/Resources/models.json" --root "$APP_WORK/hub" --port "$host_port" \
    --bytes $((1 << 20)) 2>"$APP_WORK/model-host.log" &
  APP_HOST_PID=$!
  app_session_pids+=("$APP_HOST_PID")
  local home="$APP_WORK/home"
  mkdir -p "$home/"{config,data,state,cache}
  if [[ $every_app == off ]]; then
    mkdir -p "$home/config/Tessaly"
    echo '{"everyApp": false}' >"$home/config/Tessaly/preferences.json"
  fi
  (
    export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
      XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" HOME="$home"
    unset HF_HOME TESSALY_ALERT_ANSWERS
    export TESSALY_BUNDLE="$bundle" TESSALY_HUB_HOST="http://127.0.0.1:$host_port" TESSALY_MAKER_DOWNLOAD_HOST=""
    export TESSALY_STATUS_SERVER_PORT="$APP_STATUS_PORT" TESSALY_MODEL_SERVER_PORT="$model_port"
    export TESSALY_INSTANCE="bench$$-$RANDOM" LLAMA_STANDIN_LOAD_SECONDS=1
    exec "$bundle/Contents/MacOS/Tessaly" 2>"$APP_WORK/tessaly.err"
  ) &
  APP_PID=$!
  app_session_pids+=("$APP_PID")
}

# The model's state as the status server reports it ("" while it does not answer).
app_state() {
  curl -fsS --max-time 1 "http://127.0.0.1:$APP_STATUS_PORT/status" 2>/dev/null |
    sed -n 's/.*"state" *: *"\([a-z]*\)".*/\1/p' || true
}

# Waits until the status server answers with the state ("any" for any answer at all).
app_wait_state() {
  local want="$1" seconds="${2:-120}" state _
  for _ in $(seq 1 $((seconds * 2))); do
    state=$(app_state)
    if [[ -n $state && ($want == any || $state == "$want") ]]; then return 0; fi
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.5
  done
  echo "$(basename "$0"): the application never reported \"$want\" (see $APP_WORK)" >&2
  exit 1
}

app_stop() {
  kill "$APP_PID" "$APP_HOST_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  wait "$APP_HOST_PID" 2>/dev/null || true
  app_session_pids=()
  rm -rf "$APP_WORK"
  APP_WORK=""
}
