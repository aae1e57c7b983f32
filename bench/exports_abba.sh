#!/usr/bin/env bash
# Exports of one vault by several builds, in turns: the daemon's CPU time and the wall time of a
# burst of exports, each build on a fresh copy of the same vault.
#
#   bench/exports_abba.sh make VAULT [memories] [bytes] [tovreld]
#       makes VAULT: a daemon on an empty vault imports `memories` memories of about `bytes` bytes
#       (one in 700 tagged "rare", the others "common", all episodic), as bench/exports_capture.sh
#       does; make it with the oldest build measured, so that every build opens it as it would
#       open a user's vault.
#   bench/exports_abba.sh run VAULT exports body turns rounds tovreld-A tovreld-B [...]
#       `turns` times through the builds, forwards then backwards (A B B A A B ...). Each turn copies
#       VAULT, starts the build's daemon on the copy, sends one warm-up burst (not counted), then
#       `rounds` bursts of `exports` POST /export with `body` at once, one connection each, every
#       document read to its end. Prints each burst (daemon CPU time, wall time until the last
#       document ended, load average), then min and median per build.
set -euo pipefail

mode=${1:?make or run}
vault=${2:?vault folder}
port=${TOVREL_BENCH_PORT:-18823}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"

if [[ "$mode" == make ]]; then
  memories=${3:-10000}
  bytes=${4:-8000}
  daemon=${5:-build-bench/tovreld/tovreld}
  bench_work exports-abba-make
  start_bench_daemon "$daemon" "$port"
  wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"
  bench_import "$port" "$memories" "$bytes"
  stop_daemon
  rm -rf "$vault"
  mkdir -p "$(dirname "$vault")"
  cp -a "$work/vault" "$vault"
  echo "made $vault: $memories memories of about $bytes bytes, $(du -sm "$vault" | cut -f1) MB"
  exit 0
fi

exports=${3:?exports}
body=${4:?body}
turns=${5:?turns}
rounds=${6:?rounds}
shift 6
builds=("$@")
[[ ${#builds[@]} -ge 1 ]] || { echo "no tovreld given" >&2; exit 2; }

bench_work exports-abba
hz=$(getconf CLK_TCK)
url="http://127.0.0.1:$port/export"
each=(-o /dev/null -X POST -H 'content-type: application/json' -d "$body")
transfers=("${each[@]}" "$url")
for _ in $(seq 2 "$exports"); do transfers+=(--next "${each[@]}" "$url"); done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# One burst: prints "cpu_seconds wall_seconds".
burst() {
  local ticks start
  ticks=$(cpu_ticks)
  start=$(date +%s.%N)
  curl -s --no-progress-meter -Z --parallel-immediate --parallel-max "$exports" "${transfers[@]}" >/dev/null
  echo "$(echo "scale=3; ($(cpu_ticks) - $ticks) / $hz" | bc) $(echo "$(date +%s.%N) - $start" | bc)"
}

echo "machine: $(nproc) logical processors; $exports exports of $body at once;" \
  "vault $vault ($(du -sm "$vault" | cut -f1) MB)"
abba_order "$turns" "${#builds[@]}"
declare -A cpus walls
for b in "${order[@]}"; do
  daemon=${builds[$b]}
  start_on_copy "$daemon" "$vault" "$port"
  burst >/dev/null
  for round in $(seq 1 "$rounds"); do
    read -r cpu wall < <(burst)
    cpus[$b]+="$cpu "
    walls[$b]+="$wall "
    echo "build $((b + 1)) ($daemon), round $round: daemon CPU $cpu s, wall $wall s" \
      "(load $(cut -d' ' -f1-3 /proc/loadavg))"
  done
  stop_daemon
done
summary() {
  tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
    printf "min %.3f s, median %.3f s over %d bursts", v[1], m, NR}'
}
for ((b = 0; b < ${#builds[@]}; b++)); do
  echo "build $((b + 1)) ${builds[$b]}: daemon CPU $(echo "${cpus[$b]}" | summary);" \
    "wall $(echo "${walls[$b]}" | summary)"
done
