#!/usr/bin/env bash
# One export at a time by several builds in turns (A B B A ...), each build on a fresh copy of the
# same vault (make one with bench/exports_abba.sh make VAULT ...): after three uncounted exports,
# `count` POST /export with `body`, one after another, each document read to its end; the time to
# its first byte (the selection and the ledger rows are done by then) and to its end. Prints each
# turn with the load average, then min and median per build.
#   bench/export_first_byte_abba.sh VAULT body turns count tovreld-A tovreld-B [...]
# Environment: TOVREL_BENCH_PORT.
set -euo pipefail

vault=${1:?vault folder}
body=${2:?body}
turns=${3:?turns}
count=${4:?count}
shift 4
builds=("$@")
[[ ${#builds[@]} -ge 1 ]] || { echo "no tovreld given" >&2; exit 2; }
port=${TOVREL_BENCH_PORT:-18833}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work export-first-byte-abba

# One export: prints "first_byte total" after checking that it answered 200.
one_export() {
  local took
  took=$(curl -s -o /dev/null -w '%{http_code} %{time_starttransfer} %{time_total}' -X POST \
    -H 'content-type: application/json' -d "$body" "http://127.0.0.1:$port/export")
  [[ ${took%% *} == 200 ]] || { echo "export answered ${took%% *}" >&2; exit 1; }
  echo "${took#* }"
}

summary() {
  tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
    printf "min %.4f s, median %.4f s (%d)", v[1], m, NR}'
}

echo "machine: $(nproc) logical processors; vault $vault ($(du -sm "$vault" | cut -f1) MB); body $body;" \
  "$count exports one at a time a turn"
abba_order "$turns" "${#builds[@]}"
declare -A firsts totals
for b in "${order[@]}"; do
  daemon=${builds[$b]}
  start_on_copy "$daemon" "$vault" "$port"
  for _ in 1 2 3; do one_export >/dev/null; done
  turn_firsts=
  for _ in $(seq 1 "$count"); do
    read -r first total < <(one_export)
    turn_firsts+="$first "
    totals[$b]+="$total "
  done
  firsts[$b]+="$turn_firsts"
  echo "build $((b + 1)) ($daemon): first byte $(echo "$turn_firsts" | summary) (load $(cut -d' ' -f1 /proc/loadavg))"
  stop_daemon
done
for ((b = 0; b < ${#builds[@]}; b++)); do
  echo "build $((b + 1)) ${builds[$b]}: first byte $(echo "${firsts[$b]}" | summary);" \
    "whole document $(echo "${totals[$b]}" | summary)"
done
