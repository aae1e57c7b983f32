#!/usr/bin/env bash
# GET /health over HTTP/2 and HTTP/1.1 in one run, both through h2load (nghttp2-client).
#   bench/health_h2.sh [path/to/tovreld] [seconds]
# HTTP/2: 8 connections with 8 streams each (64 requests in flight); HTTP/1.1: 64 connections,
# one request each at a time (h2load --h1), and wrk with 64 connections for the earlier figures.
set -euo pipefail

daemon=${1:-build/tovreld/tovreld}
seconds=${2:-15}
port=${TOVREL_BENCH_PORT:-18788}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work health-h2
start_bench_daemon "$daemon" "$port" TOVREL_PASSPHRASE=bench-passphrase TOVREL_MACHINE_FALLBACK_ID=bench-machine
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"

url="http://127.0.0.1:$port/health"
echo "machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
hz=$(getconf CLK_TCK)
# h2load with `$@` as its options: its summary, and the daemon's CPU time (user + system) over the
# run divided by the requests done, a figure that depends less on what else the machine runs.
h2load_with_cpu() {
  local before after out
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$(h2load "$@" "$url")
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  grep -E "^finished|^requests|^status codes|time for request" <<<"$out"
  awk -v t=$((after - before)) -v hz="$hz" '/^requests:/ {printf "daemon cpu per request: %.1f us\n", t * 1e6 / hz / $6}' <<<"$out"
}
echo "== HTTP/2: h2load -t4 -c8 -m8 -D$seconds $url"
h2load_with_cpu -t4 -c8 -m8 -D"$seconds"
echo "== HTTP/1.1: h2load --h1 -t4 -c64 -m1 -D$seconds $url"
h2load_with_cpu --h1 -t4 -c64 -m1 -D"$seconds"
if command -v wrk >/dev/null; then
  echo "== HTTP/1.1: wrk -t4 -c64 -d${seconds}s $url"
  wrk -t4 -c64 -d"${seconds}s" "$url" | grep -E "Requests/sec|Latency"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
