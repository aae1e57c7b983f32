# Sourced by the bench scripts that drive a real daemon over HTTP: a work folder removed at exit
# with every process started into it, the daemon started on a clean environment, and a wait until
# an address answers.
#   bench_work NAME                        sets $work to a new folder under $TOVREL_BENCH_TMP (or /tmp),
#                                          with an empty home and a private, empty vault folder in it
#   start_bench_daemon DAEMON PORT [VAR=VALUE...]
#                                          starts DAEMON on $work/vault with the extra settings; sets $pid
#   bench_started PID                      another process the exit stops
#   stop_daemon                            stops the daemon in $pid, waits for it and forgets it, so
#                                          that the exit never signals its number again
#   start_on_copy DAEMON VAULT PORT        starts DAEMON on a fresh copy of the vault folder VAULT,
#                                          waits until it answers and checks that it is the one
#   abba_order TURNS COUNT                 sets $order to the indexes of COUNT builds, TURNS times,
#                                          forwards then backwards (0 1 1 0 0 1 ...)
#   wait_until_answering URL [LOG...]      up to 30 s; prints the logs and exits when it never answers
#   bench_import PORT MEMORIES BYTES [RARE]
#                                          stores MEMORIES memories of about BYTES bytes through
#                                          POST /import (one in RARE, 700 unless given, tagged "rare",
#                                          the others "common")

bench_pids=()
work=
pid=

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
trap bench_cleanup EXIT

bench_work() {
  work=$(mktemp -d "${TOVREL_BENCH_TMP:-/tmp}/tovrel-$1.XXXXXX")
  mkdir -p "$work/home"
  mkdir -m 700 "$work/vault"
}

bench_started() { bench_pids+=("$1"); }

start_bench_daemon() {
  local daemon=$1 port=$2
  shift 2
  env -i PATH="$PATH" HOME="$work/home" NO_COLOR=1 TOVREL_LOG=warn "$@" \
    "$daemon" --vault "$work/vault" --bind "127.0.0.1:$port" >"$work/daemon.log" 2>&1 &
  pid=$!
  bench_started "$pid"
}

stop_daemon() {
  local kept=() p
  kill -TERM "$pid"
  wait "$pid" || true
  for p in "${bench_pids[@]}"; do [[ "$p" == "$pid" ]] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
}

start_on_copy() {
  local daemon=$1 vault=$2 port=$3
  rm -rf "$work/vault"
  cp -a "$vault" "$work/vault"
  start_bench_daemon "$daemon" "$port"
  wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"
  # Another daemon on the port answers too: this one must be the one running.
  kill -0 "$pid" 2>/dev/null || { cat "$work/daemon.log"; exit 1; }
}

abba_order() {
  local turns=$1 count=$2 turn b
  order=()
  for turn in $(seq 1 "$turns"); do
    if ((turn % 2 == 1)); then
      for ((b = 0; b < count; b++)); do order+=("$b"); done
    else
      for ((b = count - 1; b >= 0; b--)); do order+=("$b"); done
    fi
  done
}

wait_until_answering() {
  local url=$1
  shift
  for _ in $(seq 1 1500); do
    if curl -fsS "$url" >/dev/null 2>&1; then return 0; fi
    sleep 0.02
  done
  cat "$@"
  exit 1
}

# JSON Lines bodies under the 10 MiB body limit.
bench_import() {
  python3 - "$1" "$2" "$3" "${4:-700}" <<'PY'
import json, random, sys, urllib.request
port, memories, size, rare = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
words = ("queue worker release deploy review budget garden ferry invoice sketch draft meeting "
         "schema index cache latency backup laptop printer museum recipe train").split()
rng = random.Random(20261215)
def send(lines):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/import", data="".join(lines).encode(),
                                     headers={"content-type": "application/x-ndjson"})
    with urllib.request.urlopen(request, timeout=1200) as reply:
        counts = json.loads(reply.read())
        assert counts["skipped"] == 0, counts
lines, held = [], 0
for i in range(memories):
    parts, length = [f"memory {i}:"], len(f"memory {i}:")
    while length < size:
        word = rng.choice(words)
        parts.append(word)
        length += len(word) + 1
    text = " ".join(parts)[:max(size, 1)]
    line = json.dumps({"content": text, "tags": ["rare" if i % rare == 0 else "common"]}) + "\n"
    if held + len(line) > 9 * 1024 * 1024:
        send(lines)
        lines, held = [], 0
    lines.append(line)
    held += len(line)
if lines:
    send(lines)
PY
}
