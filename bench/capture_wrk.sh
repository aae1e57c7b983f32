#!/usr/bin/env bash
# Captures over HTTP: wrk posting unique episodic memories to POST /memories of a real daemon,
# with 1 client and with 8 clients in the same run.
#   bench/capture_wrk.sh [path/to/tovreld] [seconds] [rounds] [vault]
# `vault` is "fresh" (a new vault) or a directory holding a vault to copy (for example the
# generated vault of 100 000 memories in $TOVREL_BENCH_CACHE; machine-keyed, so the daemon opens
# it without a passphrase). Every request carries a unique text (client, sequence number), so
# each one is stored. Prints each run and, at the end, min and median of the captures per second
# and the median of the p50 / p90 latencies for each client count, with the load average, and the
# daemon's CPU time per capture of each run (less sensitive to the machine's load than the rates).
set -euo pipefail

daemon=${1:-build-bench/tovreld/tovreld}
seconds=${2:-10}
rounds=${3:-3}
vault=${4:-fresh}
port=${TOVREL_BENCH_PORT:-18797}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
# TOVREL_BENCH_TMP puts the vault elsewhere, for example on /dev/shm, where a flush costs next to
# nothing: what is left is the work under the store lock.
bench_work capture-wrk
if [[ "$vault" != fresh ]]; then
  cp "$vault"/tovrels.db* "$work/vault/"
fi
start_bench_daemon "$daemon" "$port"
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"

cat >"$work/capture.lua" <<'LUA'
local threads = {}
local next_id = 0
function setup(thread)
  next_id = next_id + 1
  thread:set("client", next_id)
  table.insert(threads, thread)
end
local seq = 0
local words = {"deploy", "review", "invoice", "meeting", "latency", "backup", "release", "ticket", "budget", "schema"}
function request()
  seq = seq + 1
  local body = string.format(
    '{"content":"Run %s client %d note %d: the %s of the %s service moved to %s after the %s","source":"chat"}',
    run, client, seq, words[seq % 10 + 1], words[(seq * 7) % 10 + 1], words[(seq * 3) % 10 + 1], words[(seq * 9) % 10 + 1])
  return wrk.format("POST", "/memories", {["Content-Type"] = "application/json"}, body)
end
function response(status, headers, body)
  if status ~= 200 then errors = (errors or 0) + 1 end
end
LUA

echo "machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg); vault: $vault in $work"
declare -A rps p50 p90 cpu
for round in $(seq 1 "$rounds"); do
  for clients in 1 8; do
    echo "== round $round: $clients client(s) (load $(cut -d' ' -f1 /proc/loadavg))"
    script="$work/capture-$round-$clients.lua"
    sed "s/^local seq = 0/local seq = 0\nrun = \"r$round-c$clients-$RANDOM\"/" "$work/capture.lua" >"$script"
    cpu0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    out=$(wrk -t"$clients" -c"$clients" -d"${seconds}s" --latency -s "$script" "http://127.0.0.1:$port")
    cpu1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    echo "$out"
    done_n=$(awk '/requests in/ {print $1}' <<<"$out")
    # The daemon's CPU time (user + system, all threads) per capture of the run.
    cpu[$clients]="${cpu[$clients]:-} $(awk -v a="$cpu0" -v b="$cpu1" -v n="$done_n" -v hz="$(getconf CLK_TCK)" \
      'BEGIN {printf "%.2f", (b - a) * 1000 / hz / n}')"
    if grep -q "Non-2xx" <<<"$out"; then echo "capture failures: see above"; exit 1; fi
    rps[$clients]="${rps[$clients]:-} $(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
    p50[$clients]="${p50[$clients]:-} $(awk '$1 == "50%" {print $2}' <<<"$out")"
    p90[$clients]="${p90[$clients]:-} $(awk '$1 == "90%" {print $2}' <<<"$out")"
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "== summary ($rounds rounds, ${seconds}s each; load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
for clients in 1 8; do
  # shellcheck disable=SC2086
  echo "$clients client(s): captures/s min $(printf '%s\n' ${rps[$clients]} | sort -g | head -1) median $(median ${rps[$clients]}) (all:${rps[$clients]}); p50 runs:${p50[$clients]}; p90 runs:${p90[$clients]}; daemon CPU ms per capture:${cpu[$clients]}"
done
echo "memories stored: $(curl -fsS "http://127.0.0.1:$port/health" | sed 's/.*"memories_total":\([0-9]*\).*/\1/')"
