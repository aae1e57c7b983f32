#!/usr/bin/env bash
# Imports by several builds in turns (A B B A ...), each build on a fresh copy of the same vault
# (make one with bench/exports_abba.sh make VAULT ...):
#   - one import: POST /import of `memories` new memories of about `bytes` bytes as JSON Lines, the
#     time until it answered;
#   - captures beside `importers` clients that each import `memories` other new memories, all at
#     once: from `delay` seconds after the imports start, one small capture after another until
#     every import has answered; the time of each capture, and when the last import answered.
# A first import after the start (of other memories) is not counted: it reads the vault's indexes
# into the cache. Each round's bodies are new to the vault; every build gets the same bodies.
# Prints each round
# with the load average, then per build: min and median of the single imports, of the captures
# (all rounds together) and of each round's longest capture.
#   bench/import_abba.sh VAULT turns rounds memories bytes importers tovreld-A tovreld-B [...]
# Environment: TOVREL_BENCH_DELAY (0.2), TOVREL_BENCH_PORT.
set -euo pipefail

vault=${1:?vault folder}
turns=${2:?turns}
rounds=${3:?rounds}
memories=${4:?memories}
bytes=${5:?bytes}
importers=${6:?importers}
shift 6
builds=("$@")
[[ ${#builds[@]} -ge 1 ]] || { echo "no tovreld given" >&2; exit 2; }
delay=${TOVREL_BENCH_DELAY:-0.2}
port=${TOVREL_BENCH_PORT:-18831}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work import-abba

load() { cut -d' ' -f1 /proc/loadavg; }

# The bodies: for each round, one for the single import and one per importer.
python3 - "$work" "$rounds" "$memories" "$bytes" "$importers" <<'PY'
import json, random, sys
work, rounds, memories, size, importers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
words = ("queue worker release deploy review budget garden ferry invoice sketch draft meeting "
         "schema index cache latency backup laptop printer museum recipe train").split()
rng = random.Random(20261217)
def body(path, tag):
    with open(path, "w") as out:
        for i in range(memories):
            parts, length = [f"{tag} memory {i}:"], len(f"{tag} memory {i}:")
            while length < size:
                word = rng.choice(words)
                parts.append(word)
                length += len(word) + 1
            out.write(json.dumps({"content": " ".join(parts)[:max(size, 1)]}) + "\n")
body(f"{work}/warm_up.jsonl", "warm-up")
for r in range(1, rounds + 1):
    body(f"{work}/one_{r}.jsonl", f"round {r} alone")
    for k in range(1, importers + 1):
        body(f"{work}/beside_{r}_{k}.jsonl", f"round {r} importer {k}")
PY

import_body() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'content-type: application/x-ndjson' \
    --data-binary "@$1" "http://127.0.0.1:$port/import"
}

# The round's importers at once, captures behind them: prints every capture's time, then
# "ended WALL" for the last import's answer.
beside() {
  local r=$1 k start
  start=$(date +%s.%N)
  (
    pids=()
    for k in $(seq 1 "$importers"); do
      (
        took=$(import_body "$work/beside_${r}_$k.jsonl")
        [[ ${took%% *} == 200 ]] || echo "import answered ${took%% *}" >&2
      ) &
      pids+=($!)
    done
    wait "${pids[@]}"
    date +%s.%N >"$work/ended"
  ) &
  local imports=$! count=0 took
  sleep "$delay"
  while kill -0 "$imports" 2>/dev/null; do
    took=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'content-type: application/json' \
      -d "{\"content\":\"a capture beside importers, round $r number $count $RANDOM $RANDOM\"}" \
      "http://127.0.0.1:$port/memories")
    [[ ${took%% *} == 200 ]] || echo "capture answered ${took%% *}" >&2
    echo "${took#* }"
    count=$((count + 1))
  done
  wait "$imports" || true
  echo "ended $(echo "$(cat "$work/ended") - $start" | bc)"
}

summary() {
  tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
    printf "min %.3f s, median %.3f s, max %.3f s (%d)", v[1], m, v[NR], NR}'
}

echo "machine: $(nproc) logical processors; vault $vault ($(du -sm "$vault" | cut -f1) MB);" \
  "imports of $memories memories of $bytes bytes; $importers importers beside the captures"
abba_order "$turns" "${#builds[@]}"
declare -A singles captures longest ended
for b in "${order[@]}"; do
  daemon=${builds[$b]}
  start_on_copy "$daemon" "$vault" "$port"
  import_body "$work/warm_up.jsonl" >/dev/null
  for r in $(seq 1 "$rounds"); do
    took=$(import_body "$work/one_$r.jsonl")
    [[ ${took%% *} == 200 ]] || { echo "import answered ${took%% *}" >&2; exit 1; }
    singles[$b]+="${took#* } "
    mapfile -t lines < <(beside "$r")
    round_ended=${lines[-1]#ended }
    unset 'lines[-1]'
    captures[$b]+="${lines[*]} "
    ended[$b]+="$round_ended "
    round_longest=$(printf '%s\n' "${lines[@]}" | sort -g | tail -1)
    longest[$b]+="$round_longest "
    echo "build $((b + 1)) ($daemon), round $r: one import ${took#* } s; beside $importers imports:" \
      "${#lines[@]} captures, $(echo "${lines[*]}" | summary), imports ended after $round_ended s (load $(load))"
  done
  stop_daemon
done
for ((b = 0; b < ${#builds[@]}; b++)); do
  echo "build $((b + 1)) ${builds[$b]}:"
  echo "  one import of $memories: $(echo "${singles[$b]}" | summary)"
  echo "  captures beside $importers imports: $(echo "${captures[$b]}" | summary)"
  echo "  longest capture of a round: $(echo "${longest[$b]}" | summary)"
  echo "  $importers imports until the last answered: $(echo "${ended[$b]}" | summary)"
done
