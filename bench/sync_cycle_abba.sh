#!/usr/bin/env bash
# Two builds of sync_cycle_bench side by side, in the order A B B A, `rounds` times, each run
# headed by the load average: the previous main (A) and this one (B).
# usage: bench/sync_cycle_abba.sh A_BINARY B_BINARY [rounds] [benchmark filter]
set -euo pipefail
a=${1:?usage: sync_cycle_abba.sh A_BINARY B_BINARY [rounds] [filter]}
b=${2:?usage: sync_cycle_abba.sh A_BINARY B_BINARY [rounds] [filter]}
rounds=${3:-2}
filter=${4:-BM_SyncCycleOf500Memories|BM_PullOfAnEmptyPage}
for round in $(seq 1 "$rounds"); do
  for which in A B B A; do
    bin=$a
    [ "$which" = B ] && bin=$b
    echo "== $which round $round load $(cut -d' ' -f1-3 /proc/loadavg)"
    "$bin" --benchmark_filter="$filter" 2>/dev/null | grep -E '^BM_'
  done
done
