#!/usr/bin/env bash
# Many exports of a whole layer at once. A fresh vault gets `memories` memories of about `bytes`
# bytes (all episodic); then `clients` clients each send POST /export {"layer":"episodic"} with the
# layer's size as the limit, all at once, and read their answers to the end at full speed. Prints
# how many were answered 200 and how many 503, when the last head came, the vault's log file at its
# peak (sampled every 20 ms) and the "export" ledger rows written. `rounds` repeats the burst on the
# same daemon (the ledger grows by a whole layer for each export answered).
#   bench/exports_at_once.sh [tovreld] [memories] [bytes] [clients] [rounds]
set -euo pipefail

daemon=${1:-build/tovreld/tovreld}
memories=${2:-10000}
bytes=${3:-1000}
clients=${4:-32}
rounds=${5:-1}
port=${TOVREL_BENCH_PORT:-18797}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work exports-at-once
start_bench_daemon "$daemon" "$port" ${TOVRELD_WAL_LIMIT_MIB:+TOVRELD_WAL_LIMIT_MIB=$TOVRELD_WAL_LIMIT_MIB}
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"
bench_import "$port" "$memories" "$bytes"

echo "daemon: $daemon; machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$memories memories of about $bytes bytes; $clients whole-layer exports at once, $rounds round(s)"

python3 - "$port" "$work/vault" "$memories" "$clients" "$rounds" <<'PY'
import json, os, socket, sys, threading, time

port, vault, memories, clients, rounds = int(sys.argv[1]), sys.argv[2], *(int(a) for a in sys.argv[3:6])

def log_size():
    try:
        return os.path.getsize(os.path.join(vault, "tovrels.db-wal"))
    except OSError:
        return 0

def export(results, index, started):
    s = socket.create_connection(("127.0.0.1", port))
    data = json.dumps({"layer": "episodic", "limit": memories}).encode()
    s.sendall(b"POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
              + f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
    received, head_at = b"", None
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        if head_at is None:
            received += chunk
            if b"\r\n\r\n" in received:
                head_at = time.monotonic() - started
                received = received[:16]
    s.close()
    status = int(received.split(b" ", 2)[1]) if received.startswith(b"HTTP/1.1 ") else 0
    results[index] = (status, head_at)

for r in range(1, rounds + 1):
    peak, stop = [0], [False]
    def sample():
        while not stop[0]:
            peak[0] = max(peak[0], log_size())
            time.sleep(0.02)
    sampler = threading.Thread(target=sample)
    sampler.start()
    results = [None] * clients
    started = time.monotonic()
    threads = [threading.Thread(target=export, args=(results, i, started)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop[0] = True
    sampler.join()
    ok = sum(1 for s, _ in results if s == 200)
    busy = sum(1 for s, _ in results if s == 503)
    last = max(h for _, h in results if h is not None)
    print(f"round {r}: 200: {ok}, 503: {busy}, other: {clients - ok - busy}; last head at {last:.1f} s; "
          f"log file peak {peak[0] / 1048576:.1f} MiB", flush=True)
PY
