#!/usr/bin/env bash
# Captures behind exports: a fresh vault gets `memories` memories of about `bytes` bytes each (one
# in 700 tagged "rare", the others "common"); each round sends `exports` POST /export with `body`
# (by default {"tags":["rare"]}) at once, one connection each, and `delay` seconds later starts
# capturing one small memory after another on another connection, a quarter of a second apart,
# until the exports are done (or, for clients that read slowly or not at all, until `window`
# seconds have passed; then they hang up). The exports' clients read
#   full  as fast as they can (curl)
#   slow  at 96 KiB/s, half as fast again as the daemon's minimum rate (curl --limit-rate)
#   none  nothing at all (sockets with a 4 KiB receive buffer that are never read)
# Prints, for each round, how long the first capture took (as the earlier rounds of this bench
# measured it), the longest capture, when the exports ended, the daemon's CPU time, and its
# resident memory at the start of the round and at its peak during the round (the high-water mark,
# reset at the start of the round); then min and median of each. With TOVREL_BENCH_SIGTERM=1 the last round ends with a SIGTERM to the daemon while the
# exports are still being read, and prints how long the daemon took to exit.
#   bench/exports_capture.sh [tovreld] [memories] [bytes] [exports] [rounds] [delay] [body] [read] [window]
set -euo pipefail

daemon=${1:-build-bench/tovreld/tovreld}
memories=${2:-10000}
bytes=${3:-1000}
exports=${4:-32}
rounds=${5:-5}
delay=${6:-0.2}
body=${7:-'{"tags":["rare"]}'}
read_mode=${8:-full}
window=${9:-15}
port=${TOVREL_BENCH_PORT:-18797}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work exports-capture
start_bench_daemon "$daemon" "$port"
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"

bench_import "$port" "$memories" "$bytes"

url="http://127.0.0.1:$port/export"
each=(-o /dev/null -X POST -H 'content-type: application/json' -d "$body")
if [[ "$read_mode" == slow ]]; then each+=(--limit-rate 96K --max-time "$window"); fi
transfers=("${each[@]}" "$url")
for _ in $(seq 2 "$exports"); do transfers+=(--next "${each[@]}" "$url"); done

# Starts the round's exports in the background; sets $exporting to the process to wait for.
start_exports() {
  case "$read_mode" in
    full | slow)
      (
        curl -s -Z --parallel-immediate --parallel-max "$exports" "${transfers[@]}" >/dev/null 2>&1 || true
        date +%s.%N >"$work/ended"
      ) &
      ;;
    none)
      python3 - "$port" "$exports" "$window" "$body" <<'PY' &
import socket, sys, time
port, count, window, body = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4].encode()
held = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
              + str(len(body)).encode() + b"\r\n\r\n" + body)
    held.append(s)
time.sleep(window)
for s in held:
    s.close()
PY
      date +%s.%N >"$work/ended"
      ;;
    *)
      echo "read mode: full, slow or none" >&2
      exit 2
      ;;
  esac
  exporting=$!
}

peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

echo "daemon: $daemon; machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$memories memories of about $bytes bytes; $exports exports of $body at once, read: $read_mode; captures from $delay s after"
echo "resident after the import: $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status") KiB"
firsts=()
longests=()
peaks=()
growths=()
cpus=()
for round in $(seq 1 "$rounds"); do
  rm -f "$work/ended"
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  resident=$(resident_kib)
  ticks=$(cpu_ticks)
  peak=
  start=$(date +%s.%N)
  start_exports
  sleep "$delay"
  first=
  longest=0
  count=0
  while kill -0 "$exporting" 2>/dev/null; do
    took=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'content-type: application/json' \
      -d "{\"content\":\"a capture behind exports, round $round number $count $RANDOM\"}" "http://127.0.0.1:$port/memories")
    [[ ${took%% *} == 200 ]] || echo "capture answered ${took%% *}"
    took=${took#* }
    [[ -n "$first" ]] || first=$took
    longest=$(echo "if ($took > $longest) $took else $longest" | bc)
    count=$((count + 1))
    if [[ "${TOVREL_BENCH_SIGTERM:-0}" == 1 && $round == "$rounds" && $count == 8 ]]; then
      peak=$(peak_kib)
      ticks=$(($(cpu_ticks) - ticks))
      asked=$(date +%s.%N)
      kill -TERM "$pid"
      while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
      echo "SIGTERM during the exports: the daemon exited after $(echo "$(date +%s.%N) - $asked" | bc) s"
      break
    fi
    sleep 0.25
  done
  wait "$exporting" || true
  total=$(echo "$(cat "$work/ended" 2>/dev/null || date +%s.%N) - $start" | bc)
  if [[ -z "$peak" ]]; then
    peak=$(peak_kib)
    ticks=$(($(cpu_ticks) - ticks))
  fi
  firsts+=("$first")
  longests+=("$longest")
  peaks+=("$peak")
  growths+=("$((peak - resident))")
  cpus+=("$ticks")
  echo "round $round: first capture $first s, longest $longest s of $count captures; exports done after $total s;" \
    "daemon CPU $(echo "scale=2; $ticks / $(getconf CLK_TCK)" | bc) s, resident $((resident / 1024)) MiB at the start," \
    "peak $((peak / 1024)) MiB (load $(cut -d' ' -f1 /proc/loadavg))"
done
summary() {
  sort -g | awk -v what="$1" -v unit="$2" '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
    printf "%s: min %.3f %s, median %.3f %s over %d rounds\n", what, v[1], unit, m, unit, NR}'
}
printf '%s\n' "${firsts[@]}" | summary "first capture" s
printf '%s\n' "${longests[@]}" | summary "longest capture" s
printf '%s\n' "${peaks[@]}" | awk '{print $1 / 1024}' | summary "daemon peak" MiB
printf '%s\n' "${growths[@]}" | awk '{print $1 / 1024}' | summary "daemon peak over its start" MiB
printf '%s\n' "${cpus[@]}" | awk -v hz="$(getconf CLK_TCK)" '{print $1 / hz}' | summary "daemon CPU" s
