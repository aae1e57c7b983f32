#!/usr/bin/env bash
# A capture beside searches whose replies are tens of megabytes: a fresh vault gets eleven
# memories of about 1 MB of control characters (written six bytes each in JSON, so a search that
# finds them answers about 67 MB); `searches` searches for them go out on one HTTP/2 connection
# (curl --http2-prior-knowledge, in parallel), and `delay` seconds later another connection
# captures one small memory. Prints how long the capture took and how long the searches took in
# all, for each round.
#   bench/big_replies_capture.sh [path/to/tovreld] [searches] [rounds] [delay]
set -euo pipefail

daemon=${1:-build-bench/tovreld/tovreld}
searches=${2:-16}
rounds=${3:-3}
delay=${4:-0.5}
port=${TOVREL_BENCH_PORT:-18796}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work big-replies
start_bench_daemon "$daemon" "$port"
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"

python3 - "$port" <<'PY'
import json, sys, urllib.request
port = sys.argv[1]
for i in range(11):
    content = "bigmatch word%d " % i + "\x01" * (1_000_000 - 40)
    request = urllib.request.Request(f"http://127.0.0.1:{port}/memories", data=json.dumps({"content": content}).encode(),
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request) as reply:
        assert json.loads(reply.read())["skipped"] is False
PY

body='{"query":"bigmatch","limit":100}'
url="http://127.0.0.1:$port/memories/search"
more=()
for _ in $(seq 2 "$searches"); do more+=(--next -o /dev/null -X POST -H 'content-type: application/json' -d "$body" "$url"); done
echo "machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg); $searches searches of ~67 MB each"
for round in $(seq 1 "$rounds"); do
  start=$(date +%s.%N)
  curl -s --http2-prior-knowledge -Z --parallel-max "$searches" -o /dev/null -X POST -H 'content-type: application/json' \
    -d "$body" "$url" "${more[@]}" >/dev/null 2>&1 &
  searching=$!
  sleep "$delay"
  capture=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'content-type: application/json' \
    -d "{\"content\":\"a capture beside big replies, round $round $RANDOM\"}" "http://127.0.0.1:$port/memories")
  wait "$searching"
  total=$(echo "$(date +%s.%N) - $start" | bc)
  echo "round $round: capture ${capture#* } s (status ${capture%% *}); searches done after ${total} s (load $(cut -d' ' -f1 /proc/loadavg))"
done
