#!/usr/bin/env bash
# A capture behind exports that read the whole vault to select: a fresh vault gets `memories`
# memories of about `bytes` bytes each (one in 700 tagged "rare", the others "common"); each
# round sends `exports` POST /export with `body` (by default {"tags":["rare"]}) at once, one
# connection each (curl --parallel-immediate), and `delay` seconds later captures one small
# memory on another connection. Prints, for each round, how long the capture took and when the
# last export ended, then the capture's minimum and median.
#   bench/exports_capture.sh [path/to/tovreld] [memories] [bytes] [exports] [rounds] [delay] [body]
set -euo pipefail

daemon=${1:-build-bench/tovreld/tovreld}
memories=${2:-10000}
bytes=${3:-1000}
exports=${4:-32}
rounds=${5:-5}
delay=${6:-0.2}
body=${7:-'{"tags":["rare"]}'}
port=${TOVREL_BENCH_PORT:-18797}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work exports-capture
mkdir -p "$work/vault"
chmod 700 "$work/vault"
start_bench_daemon "$daemon" "$port"
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"

# JSON Lines bodies under the 10 MiB body limit.
python3 - "$port" "$memories" "$bytes" <<'PY'
import json, random, sys, urllib.request
port, memories, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
words = ("queue worker release deploy review budget garden ferry invoice sketch draft meeting "
         "schema index cache latency backup laptop printer museum recipe train").split()
rng = random.Random(20261215)
def send(lines):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/import", data="".join(lines).encode(),
                                     headers={"content-type": "application/x-ndjson"})
    with urllib.request.urlopen(request, timeout=600) as reply:
        counts = json.loads(reply.read())
        assert counts["skipped"] == 0, counts
lines, held = [], 0
for i in range(memories):
    text = f"memory {i}:"
    while len(text) < size:
        text += " " + rng.choice(words)
    line = json.dumps({"content": text, "tags": ["rare" if i % 700 == 0 else "common"]}) + "\n"
    if held + len(line) > 9 * 1024 * 1024:
        send(lines)
        lines, held = [], 0
    lines.append(line)
    held += len(line)
if lines:
    send(lines)
PY

url="http://127.0.0.1:$port/export"
more=()
for _ in $(seq 2 "$exports"); do more+=(--next -o /dev/null -X POST -H 'content-type: application/json' -d "$body" "$url"); done
echo "daemon: $daemon; machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$memories memories of about $bytes bytes; $exports exports of $body at once, a capture $delay s later"
captures=()
for round in $(seq 1 "$rounds"); do
  start=$(date +%s.%N)
  curl -s -Z --parallel-immediate --parallel-max "$exports" -o /dev/null -X POST -H 'content-type: application/json' \
    -d "$body" "$url" "${more[@]}" >/dev/null 2>&1 &
  exporting=$!
  sleep "$delay"
  capture=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'content-type: application/json' \
    -d "{\"content\":\"a capture behind exports, round $round $RANDOM\"}" "http://127.0.0.1:$port/memories")
  wait "$exporting"
  total=$(echo "$(date +%s.%N) - $start" | bc)
  captures+=("${capture#* }")
  echo "round $round: capture ${capture#* } s (status ${capture%% *}); exports done after ${total} s (load $(cut -d' ' -f1 /proc/loadavg))"
done
printf '%s\n' "${captures[@]}" | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "capture: min %.3f s, median %.3f s over %d rounds\n", v[1], m, NR}'
