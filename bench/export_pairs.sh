#!/usr/bin/env bash
# One whole-vault export, read at full speed, on two builds side by side: each daemon gets a fresh
# vault of the same `memories` memories of about `bytes` bytes, then POST /export {"limit":1000000}
# goes to one and the other in turn (A B B A ...), `pairs` times each. Prints, for each build,
# min and median of the export's time (request to last byte) and of the daemon's CPU time for it,
# and the median of the ratios after/before taken pair by pair.
#   bench/export_pairs.sh BEFORE AFTER [memories] [bytes] [pairs]
set -euo pipefail

before=$1
after=$2
memories=${3:-6000}
bytes=${4:-4000}
pairs=${5:-10}
port_before=${TOVREL_BENCH_PORT:-18799}
port_after=$((port_before + 1))

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work export-pairs
root=$work
pids=()
for side in before after; do
  work="$root/$side"
  mkdir -p "$work/home" "$work/vault"
  chmod 700 "$work/vault"
  if [[ $side == before ]]; then start_bench_daemon "$before" "$port_before"; else start_bench_daemon "$after" "$port_after"; fi
  pids+=("$pid")
done
work=$root
wait_until_answering "http://127.0.0.1:$port_before/health" "$root/before/daemon.log"
wait_until_answering "http://127.0.0.1:$port_after/health" "$root/after/daemon.log"
bench_import "$port_before" "$memories" "$bytes"
bench_import "$port_after" "$memories" "$bytes"

echo "before: $before; after: $after; $memories memories of about $bytes bytes; $pairs exports each"
echo "machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$port_before" "${pids[0]}" "$port_after" "${pids[1]}" "$pairs" <<'PY'
import os, socket, statistics, sys, time

sides = {"before": (int(sys.argv[1]), int(sys.argv[2])), "after": (int(sys.argv[3]), int(sys.argv[4]))}
pairs = int(sys.argv[5])
hz = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / hz

def export(port):
    s = socket.create_connection(("127.0.0.1", port))
    body = b'{"limit":1000000}'
    started = time.monotonic()
    s.sendall(b"POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    tail = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        tail = (tail + chunk)[-16:]
        if tail.endswith(b"\r\n0\r\n\r\n"):
            break
    took = time.monotonic() - started
    s.close()
    return took

times = {"before": [], "after": []}
cpus = {"before": [], "after": []}
for i in range(pairs):
    order = ("before", "after") if i % 2 == 0 else ("after", "before")
    for side in order:
        port, pid = sides[side]
        used = cpu(pid)
        times[side].append(export(port))
        time.sleep(0.3)  # what the export leaves to do after its last byte is counted with it
        cpus[side].append(cpu(pid) - used)
for side in ("before", "after"):
    t, c = times[side], cpus[side]
    print(f"{side}: time min {min(t):.3f} s, median {statistics.median(t):.3f} s; "
          f"CPU min {min(c):.2f} s, median {statistics.median(c):.2f} s")
ratio = [a / b for a, b in zip(times["after"], times["before"])]
cpu_ratio = [a / b for a, b in zip(cpus["after"], cpus["before"]) if b > 0]
print(f"after/before, pair by pair: time median {statistics.median(ratio):.2f}, CPU median {statistics.median(cpu_ratio):.2f} "
      f"(load {open('/proc/loadavg').read().split()[0]})")
PY
