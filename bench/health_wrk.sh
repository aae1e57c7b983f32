#!/usr/bin/env bash
# wrk against GET /health of a real daemon on a fresh vault.
#   bench/health_wrk.sh [path/to/tovreld] [connections] [seconds]
# Starts the daemon on 127.0.0.1 with a throwaway HOME and vault, waits until it answers, runs
# wrk (4 threads) against /health and against an unknown path (the same layers without the
# handler's store work), then stops the daemon it started.
set -euo pipefail

daemon=${1:-build-bench/tovreld/tovreld}
connections=${2:-64}
seconds=${3:-15}
port=${TOVREL_BENCH_PORT:-18787}

work=$(mktemp -d /tmp/tovrel-health-wrk.XXXXXX)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
env -i PATH="$PATH" HOME="$work/home" NO_COLOR=1 TOVREL_LOG=warn \
  TOVREL_PASSPHRASE=bench-passphrase TOVREL_MACHINE_FALLBACK_ID=bench-machine \
  "$daemon" --vault "$work/vault" --bind "127.0.0.1:$port" >"$work/daemon.log" 2>&1 &
pid=$!

for _ in $(seq 1 500); do
  if curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  sleep 0.02
done
curl -fsS "http://127.0.0.1:$port/health" >/dev/null || { cat "$work/daemon.log"; exit 1; }

echo "machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for path in /health /not-routed; do
  echo "== wrk -t4 -c$connections -d${seconds}s --latency http://127.0.0.1:$port$path"
  wrk -t4 -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port$path"
done
