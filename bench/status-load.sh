#!/usr/bin/env bash
# Load on the status server beside nginx serving the same JSON, on this machine, in one run.
#
# The server runs as its own process on a free 127.0.0.1 port; wrk measures its answer rate,
# then a storm of silent and slow connections is held against it while fast clients keep
# asking, and wrk measures again. Its resident memory is read before, during and after. nginx
# (one worker, a private configuration, a free port) then serves the same body to the same wrk.
# Everything started here is ended by its process id. Not part of CI: it needs nginx and wrk
# (Debian packages nginx-light and wrk, installed here when missing).
#
#   bench/status-load.sh [build-dir]     (STORM_SECONDS, WRK_SECONDS, SILENT, SLOW change the run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TESSALY_BUILD_DIR:-$root/build}}
storm_seconds=${STORM_SECONDS:-15}
wrk_seconds=${WRK_SECONDS:-10}
silent=${SILENT:-500}
slow=${SLOW:-200}

# The two references come from Debian's packages; a machine without them gets them here.
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nginx-light wrk >/dev/null
fi
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "status-load: $tool is missing (apt-get install nginx-light wrk)" >&2; exit 2; }
done
cmake --build "$build" --target bench_status_load >/dev/null
bench="$build/bench/bench_status_load"

work=$(mktemp -d)
server_pid="" nginx_pid=""
# Keeps the script's own status: the servers ended here report their signal, not a failure.
cleanup() {
  local status=$?
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
# Silent and slow connections, the fast clients and wrk all need descriptors.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2 " kB"}' "/proc/$1/status"; }
rate() { awk '/Requests\/sec/ {print $2}'; }

# --- the status server ---------------------------------------------------------------------
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" "$bench" serve 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port / {print $2}' "$work/server.out")
[[ -n $port ]] || { echo "status-load: the server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
url="http://127.0.0.1:$port/status"
curl -fsS "$url" >/dev/null
echo "status server pid $server_pid on 127.0.0.1:$port"
echo "RSS at start:                 $(rss "$server_pid")"

status_rate=$(wrk -t4 -c64 -d"${wrk_seconds}s" "$url" | tee "$work/wrk1.txt" | rate)
echo "RSS after wrk:                $(rss "$server_pid")"

"$bench" storm "$port" "$storm_seconds" "$silent" "$slow" 8 >"$work/storm.txt" &
storm_pid=$!
sleep $((storm_seconds / 2))
during=$(rss "$server_pid")
storm_ok=0
wait "$storm_pid" || storm_ok=$?
sed 's/^/  /' "$work/storm.txt"
echo "RSS during the storm:         $during"
sleep $((2 + 5))  # the last held connections reach their deadline and drain
echo "RSS after the storm:          $(rss "$server_pid")"

status_rate2=$(wrk -t4 -c64 -d"${wrk_seconds}s" "$url" | rate)
echo "RSS after wrk again:          $(rss "$server_pid")   (peak $(hwm "$server_pid"))"

# --- nginx beside it -------------------------------------------------------------------------
nport=$("$bench" free-port)
mkdir -p "$work/nginx/logs" "$work/nginx/www"
printf '%s' '{"model":"Qwen 3 4B","state":"ready"}' >"$work/nginx/www/status.json"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nport;
    location = /status {
      default_type application/json;
      add_header Cache-Control no-store;
      alias $work/nginx/www/status.json;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$nport/status" >/dev/null 2>&1 && break; sleep 0.05; done
nginx_close=$(wrk -t4 -c64 -d"${wrk_seconds}s" -H "Connection: close" "http://127.0.0.1:$nport/status" | rate)
nginx_keep=$(wrk -t4 -c64 -d"${wrk_seconds}s" "http://127.0.0.1:$nport/status" | rate)
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""

echo
echo "load average of the machine at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "answers per second (wrk -t4 -c64, ${wrk_seconds} s, same body, same machine, same run):"
printf '  status server, one request per connection:   %10s (again after the storm: %s)\n' "$status_rate" "$status_rate2"
printf '  nginx, one worker, Connection: close:        %10s\n' "$nginx_close"
printf '  nginx, one worker, keep-alive:               %10s\n' "$nginx_keep"
exit "$storm_ok"
