#!/usr/bin/env bash
# Listings of a layer without a text, by several builds in turns, each build on a fresh copy of
# the same vault (make it with bench/exports_abba.sh make VAULT 10000 8000):
#   - one search by layer at a time: POST /memories/search {"layer":...,"limit":10}, `searches`
#     times one after another; the time of each;
#   - a capture behind `burst` requests by layer at once (searches, then exports, each
#     {"layer":...,"limit":10}): one connection each, and from `delay` seconds after they start,
#     one small capture after another until they are all answered; the longest capture of the
#     round and the time the burst took.
# `turns` times through the builds, forwards then backwards (A B B A ...), `rounds` bursts of each
# kind a turn after one warm-up search and one warm-up burst. Prints each figure with the load
# average, then min and median per build.
#   bench/layer_listing_abba.sh VAULT turns rounds searches burst tovreld-A tovreld-B [...]
# Environment: TOVREL_BENCH_LAYER (episodic), TOVREL_BENCH_DELAY (0.2), TOVREL_BENCH_PORT.
set -euo pipefail

vault=${1:?vault folder}
turns=${2:?turns}
rounds=${3:?rounds}
searches=${4:?searches}
burst=${5:?burst}
shift 5
builds=("$@")
[[ ${#builds[@]} -ge 1 ]] || { echo "no tovreld given" >&2; exit 2; }
layer=${TOVREL_BENCH_LAYER:-episodic}
delay=${TOVREL_BENCH_DELAY:-0.2}
port=${TOVREL_BENCH_PORT:-18829}
body="{\"layer\":\"$layer\",\"limit\":10}"

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work layer-listing-abba

load() { cut -d' ' -f1 /proc/loadavg; }

# The time of one search by layer, after checking that it answered 200.
one_search() {
  local took
  took=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'content-type: application/json' \
    -d "$body" "http://127.0.0.1:$port/memories/search")
  [[ ${took%% *} == 200 ]] || { echo "search answered ${took%% *}" >&2; exit 1; }
  echo "${took#* }"
}

# `burst` requests by layer to PATH at once, captures behind them: prints "longest_capture wall".
behind() {
  local path=$1 each=(-o /dev/null -X POST -H 'content-type: application/json' -d "$body") transfers start
  transfers=("${each[@]}" "http://127.0.0.1:$port$path")
  for _ in $(seq 2 "$burst"); do transfers+=(--next "${each[@]}" "http://127.0.0.1:$port$path"); done
  start=$(date +%s.%N)
  (
    curl -s --no-progress-meter -Z --parallel-immediate --parallel-max "$burst" "${transfers[@]}" >/dev/null
    date +%s.%N >"$work/ended"
  ) &
  local requests=$! longest=0 count=0 took
  sleep "$delay"
  while kill -0 "$requests" 2>/dev/null; do
    took=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'content-type: application/json' \
      -d "{\"content\":\"a capture behind listings by layer, number $count $RANDOM $RANDOM\"}" \
      "http://127.0.0.1:$port/memories")
    [[ ${took%% *} == 200 ]] || echo "capture answered ${took%% *}" >&2
    took=${took#* }
    longest=$(echo "if ($took > $longest) $took else $longest" | bc)
    count=$((count + 1))
  done
  wait "$requests" || true
  echo "$longest $(echo "$(cat "$work/ended") - $start" | bc)"
}

echo "machine: $(nproc) logical processors; vault $vault ($(du -sm "$vault" | cut -f1) MB); body $body;" \
  "$searches searches one at a time; bursts of $burst"
abba_order "$turns" "${#builds[@]}"
declare -A singles searches_longest searches_wall exports_longest exports_wall
for b in "${order[@]}"; do
  daemon=${builds[$b]}
  start_on_copy "$daemon" "$vault" "$port"
  one_search >/dev/null
  for _ in $(seq 1 "$searches"); do
    took=$(one_search)
    singles[$b]+="$took "
  done
  echo "build $((b + 1)) ($daemon): searches one at a time ${singles[$b]}(load $(load))"
  behind /memories/search >/dev/null
  for round in $(seq 1 "$rounds"); do
    read -r longest wall < <(behind /memories/search)
    searches_longest[$b]+="$longest "
    searches_wall[$b]+="$wall "
    echo "build $((b + 1)), $burst searches: longest capture $longest s, burst $wall s (load $(load))"
    read -r longest wall < <(behind /export)
    exports_longest[$b]+="$longest "
    exports_wall[$b]+="$wall "
    echo "build $((b + 1)), $burst exports: longest capture $longest s, burst $wall s (load $(load))"
  done
  stop_daemon
done
summary() {
  tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
    printf "min %.3f s, median %.3f s (%d)", v[1], m, NR}'
}
for ((b = 0; b < ${#builds[@]}; b++)); do
  echo "build $((b + 1)) ${builds[$b]}:"
  echo "  one search by layer: $(echo "${singles[$b]}" | summary)"
  echo "  $burst searches: longest capture $(echo "${searches_longest[$b]}" | summary); burst $(echo "${searches_wall[$b]}" | summary)"
  echo "  $burst exports: longest capture $(echo "${exports_longest[$b]}" | summary); burst $(echo "${exports_wall[$b]}" | summary)"
done
