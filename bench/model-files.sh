#!/usr/bin/env bash
# The model-file hot paths beside their references, on one 1 GiB file, in one run:
#   - the SHA-256 check of the downloader against `openssl dgst -sha256` on the same file
#     (target: at most openssl's time, 1.0x);
#   - a download from a local server on 127.0.0.1 against `curl -o` from the same server
#     (target: at least 0.9x curl's throughput, to the verified file in place);
#   - the download with its check (the digest is kept while the file arrives) against the
#     download alone, the same transfer and writes without any check (target: at most 1.1x).
# A finished model file is flushed to the disk before it takes its final name, so that a power
# loss can't leave a short file under it; where the file arrives faster than the disk takes it,
# that flush is part of every durable download. Both references are therefore also shown
# flushed (curl -o followed by `sync` of its file; the download alone with the downloader's own
# write-out and flush), and the targets are checked against those.
# Each measurement runs RUNS times (default 3) and the best is kept. The big files live in a
# folder under /tmp that is removed at the end, and the server is ended by its process id.
# Not part of CI.
#
#   bench/model-files.sh [build-dir]      (SIZE_MB, RUNS change the run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TESSALY_BUILD_DIR:-$root/build}}
size_mb=${SIZE_MB:-1024}
runs=${RUNS:-3}

for tool in openssl curl awk; do
  command -v "$tool" >/dev/null || { echo "model-files: $tool is missing" >&2; exit 2; }
done
cmake --build "$build" --target bench_model_files >/dev/null
bench="$build/bench/bench_model_files"

work=$(mktemp -d /tmp/tessaly-bench-XXXXXX)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

echo "making a ${size_mb} MiB file of random bytes in $work"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/model.gguf"
cat "$work/model.gguf" >/dev/null  # both sides read it from the page cache

# --- verification ---------------------------------------------------------------------------
openssl_best="" ours_best="" digest=""
for _ in $(seq "$runs"); do
  t=$(now)
  digest=$(openssl dgst -sha256 -r "$work/model.gguf" | awk '{print $1}')
  openssl_best=$(min "$openssl_best" "$(elapsed "$t")")
  t=$(now)
  ours=$("$bench" verify "$work/model.gguf")
  ours_best=$(min "$ours_best" "$(elapsed "$t")")
  [[ $ours == *"digest $digest" ]] || { echo "model-files: digests differ: $ours vs $digest" >&2; exit 1; }
done

# --- download -------------------------------------------------------------------------------
"$bench" serve "$work/model.gguf" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port / {print $2}' "$work/server.out")
[[ -n $port ]] || { echo "model-files: the server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
url="http://127.0.0.1:$port/model.gguf"

curl_best="" curl_synced_best="" alone_best="" transfer_best="" total_best=""
for _ in $(seq "$runs"); do
  rm -f "$work/curl.out"
  t=$(now)
  curl -fsS -o "$work/curl.out" "$url"
  curl_best=$(min "$curl_best" "$(elapsed "$t")")
  sync "$work/curl.out"
  curl_synced_best=$(min "$curl_synced_best" "$(elapsed "$t")")
  [[ $(stat -c %s "$work/curl.out") == $(stat -c %s "$work/model.gguf") ]] || { echo "model-files: curl got a short file" >&2; exit 1; }
  rm -f "$work/curl.out"

  rm -rf "$work/alone"
  read -r _ alone < <("$bench" fetch "$url" "$work/alone/model.gguf")
  [[ $(stat -c %s "$work/alone/model.gguf") == $(stat -c %s "$work/model.gguf") ]] || { echo "model-files: the plain fetch got a short file" >&2; exit 1; }
  alone_best=$(min "$alone_best" "$alone")
  rm -rf "$work/alone"

  rm -rf "$work/ours"
  read -r _ transfer _ total _ outcome < <("$bench" download "$url" "$work/ours/model.gguf" "$digest")
  [[ $outcome == done ]] || { echo "model-files: the download ended in $outcome" >&2; exit 1; }
  transfer_best=$(min "$transfer_best" "$transfer")
  total_best=$(min "$total_best" "$total")
  rm -rf "$work/ours"
done

mib=$size_mb
echo
echo "SHA-256 of ${mib} MiB (best of $runs):"
awk -v o="$openssl_best" -v s="$ours_best" -v m="$mib" 'BEGIN {
  printf "  openssl dgst -sha256   %7.3f s  %7.0f MiB/s\n", o, m / o
  printf "  sha256Hex              %7.3f s  %7.0f MiB/s\n", s, m / s
  printf "  time ratio (ours / openssl): %.3f   target <= 1.00  %s\n", s / o, (s / o <= 1.00) ? "met" : "NOT MET"
}'
echo "download of ${mib} MiB from 127.0.0.1 (best of $runs):"
awk -v p="$curl_best" -v c="$curl_synced_best" -v d="$alone_best" -v t="$transfer_best" -v a="$total_best" -v m="$mib" 'BEGIN {
  printf "  curl -o                %7.3f s  %7.0f MiB/s  in the page cache\n", p, m / p
  printf "  curl -o, then sync     %7.3f s  %7.0f MiB/s  on the disk\n", c, m / c
  printf "  download alone         %7.3f s  %7.0f MiB/s  same session, writes and flush, no check\n", d, m / d
  printf "  ModelDownloader        %7.3f s  %7.0f MiB/s  to the last byte on disk\n", t, m / t
  printf "                         %7.3f s  %7.0f MiB/s  verified and in place\n", a, m / a
  printf "  download + check / download alone: %.3f   target <= 1.10  %s\n", a / d, (a / d <= 1.10) ? "met" : "NOT MET"
  printf "  throughput ratio (ours / curl): %.3f   target >= 0.90  %s\n", c / a, (c / a >= 0.90) ? "met" : "NOT MET"
}'
