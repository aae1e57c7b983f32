#!/usr/bin/env bash
# The peak memory of a push of 500 memories of 1 MB (sync_cycle_bench's BM_PushOf500DocumentsOf1MB)
# of two builds, measured in turns.
#   bench/push_peak_abba.sh [rounds] BEFORE=path/to/sync_cycle_bench AFTER=path/to/sync_cycle_bench
# Both take the same vault, filled once (minutes) by the first run into $TOVREL_BENCH_PUSH_VAULT
# (default /tmp/tovrel-push-bench-vault) and kept. Each run is a process of its own, so nothing
# before the push set its peak. The order turns every round (A B, B A, B A, A B ...). Prints each
# run (the process's resident memory before the cycle, its peak during the cycle, the requests
# and the longest one, the wall time), then per build min and median of the peak and of the
# time, and the load average before and after.
set -euo pipefail

rounds=${1:-3}
shift || true
(($# == 2)) || { echo "usage: $0 [rounds] NAME=sync_cycle_bench NAME=sync_cycle_bench" >&2; exit 2; }
export TOVREL_BENCH_PUSH_VAULT=${TOVREL_BENCH_PUSH_VAULT:-/tmp/tovrel-push-bench-vault}
names=("${1%%=*}" "${2%%=*}")
declare -A program=(["${names[0]}"]="${1#*=}" ["${names[1]}"]="${2#*=}")
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# A counter of the benchmark's line, whose figures carry a k, M or G past a thousand.
counter() {
  grep -o "$1=[0-9.]*[kMG]\?" <<<"$2" | cut -d= -f2 |
    awk '{v = $1 + 0; if ($1 ~ /k$/) v *= 1e3; if ($1 ~ /M$/) v *= 1e6; if ($1 ~ /G$/) v *= 1e9; print v}'
}

echo "machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The vault is filled outside the measured runs.
"${program[${names[0]}]}" --benchmark_filter=BM_PushOf500DocumentsOf1MB >/dev/null 2>&1
declare -A peaks times
for ((round = 0; round < rounds; ++round)); do
  if (((round % 4) == 0 || (round % 4) == 3)); then order=("${names[@]}"); else order=("${names[1]}" "${names[0]}"); fi
  for name in "${order[@]}"; do
    line=$("${program[$name]}" --benchmark_filter=BM_PushOf500DocumentsOf1MB 2>/dev/null | grep BM_PushOf500)
    peak=$(counter peak_mb "$line")
    ms=$(awk '{print $2}' <<<"$line")
    printf '%-8s round %d: before %6.1f MB, peak %6.1f MB, %s requests, longest %5.1f MiB, %s ms (load %s)\n' \
      "$name" "$round" "$(counter rss_before_mb "$line")" "$peak" "$(counter push_requests "$line")" \
      "$(counter longest_request_mb "$line")" "$ms" "$(cut -d' ' -f1 /proc/loadavg)"
    peaks[$name]+="$peak "
    times[$name]+="$ms "
  done
done
for name in "${names[@]}"; do
  printf '%-8s peak MB min %s median %s; ms min %s median %s\n' "$name" \
    "$(tr ' ' '\n' <<<"${peaks[$name]}" | grep . | sort -g | head -1)" "$(tr ' ' '\n' <<<"${peaks[$name]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${times[$name]}" | grep . | sort -g | head -1)" "$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
