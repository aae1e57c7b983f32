#!/usr/bin/env bash
# Exports with large bodies beside captures: a fresh vault gets `memories` memories of `bytes` bytes
# each, one in 100 tagged "rare"; sixteen HTTP/1.1 clients send POST /export whose body is 10 MiB
# (white space, then {"tags":["rare"]}: a selection that reads every row), read the reply to its
# end and send it again, for `seconds`; meanwhile another client captures one small memory every
# quarter second. The sixteen bodies are as much as the daemon buffers at once (160 MiB), so a
# capture finds room only while some export holds no body. Prints the captures answered and those
# refused 503, and how many exports were answered.
#   bench/export_bodies.sh [tovreld] [memories] [bytes] [seconds]
set -euo pipefail

daemon=${1:-build/tovreld/tovreld}
memories=${2:-20000}
bytes=${3:-3000}
seconds=${4:-60}
port=${TOVREL_BENCH_PORT:-18798}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work export-bodies
start_bench_daemon "$daemon" "$port"
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"
bench_import "$port" "$memories" "$bytes" 100

echo "daemon: $daemon; machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$port" "$memories" "$bytes" "$seconds" <<'PY'
import json, socket, sys, threading, time, urllib.request

port, memories, size, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
base = f"http://127.0.0.1:{port}"

query = b'{"tags":["rare"]}'
body = b" " * (10 * 1024 * 1024 - len(query)) + query
head = (b"POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n")
end = time.time() + seconds
answered = {}
def exporter(n):
    while time.time() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=120)
            s.sendall(head)
            s.sendall(body)
            reply = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                reply += d
            s.close()
            status = reply.split(b" ")[1].decode() if reply.startswith(b"HTTP/") else "none"
        except OSError:
            status = "error"
        answered[status] = answered.get(status, 0) + 1

threads = [threading.Thread(target=exporter, args=(n,)) for n in range(16)]
for t in threads:
    t.start()
time.sleep(1)
captures = {}
n = 0
while time.time() < end:
    req = urllib.request.Request(base + "/memories", method="POST", headers={"content-type": "application/json"},
                                 data=json.dumps({"content": f"a capture beside the exports, number {n}"}).encode())
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    except Exception:
        status = 0
    captures[status] = captures.get(status, 0) + 1
    n += 1
    time.sleep(0.25)
for t in threads:
    t.join()
print(f"{memories} memories of {size} bytes; {seconds:.0f} s: captures by status {dict(sorted(captures.items()))};"
      f" exports by status {dict(sorted(answered.items()))}")
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
