#!/usr/bin/env bash
# Exports whose clients wait, leave or flood: a fresh vault gets `memories` memories of `bytes`
# bytes each; sixteen clients export the whole vault and read it at 1.1 times the daemon's minimum
# rate (64 KiB/s), holding every read the daemon keeps. Then, one after the other:
#   deadline  a 17th export: its status and when it came (given up after 60 s)
#   flood     1 100 HTTP/1.1 connections each send a small export and close at once; the daemon's
#             open descriptors 5 s later, then 96 captures and 96 GET /health from new clients,
#             one after the other, and how many were answered 503
#   h2closed  226 HTTP/2 connections each send 16 exports and close (h2load killed after 3 s);
#             the readers then hang up, and the daemon's CPU time, resident memory and "export"
#             ledger rows written over the next 30 s say whether the 3 616 exports ran for nobody
# `scenarios` names those to run, in that order (by default all three).
#   bench/export_clients.sh [tovreld] [memories] [bytes] [scenarios]
set -euo pipefail

daemon=${1:-build/tovreld/tovreld}
memories=${2:-64}
bytes=${3:-1000000}
scenarios=${4:-deadline,flood,h2closed}
port=${TOVREL_BENCH_PORT:-18799}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work export-clients
ulimit -n 8192
start_bench_daemon "$daemon" "$port"
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"

echo "daemon: $daemon; machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$port" "$memories" "$bytes" "$pid" "$work" "$scenarios" <<'PY'
import json, os, socket, subprocess, sys, threading, time, urllib.request

port, memories, size, pid, work = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
scenarios = sys.argv[6].split(",")
base = f"http://127.0.0.1:{port}"
TICK = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK

def resident_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0

def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))

def request(method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"content-type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except Exception:
        return 0, b""

def export_rows(since):
    # "export" rows of the ledger written since `since` (RFC 3339), counted up to 1000.
    status, body = request("GET", "/audit/events?limit=1000&since=" + since)
    if status != 200:
        return -1
    events = json.loads(body).get("events", [])
    return sum(1 for e in events if e.get("op") == "export")

lines, held = [], 0
words = "queue worker release deploy review budget garden ferry invoice sketch".split()
for i in range(memories):
    text = f"memory {i}: " + " ".join(words[(i + k) % len(words)] + str(k) for k in range(size // 8))
    line = json.dumps({"content": text[:size]}) + "\n"
    if held + len(line) > 9 * 1024 * 1024 and lines:
        urllib.request.urlopen(urllib.request.Request(base + "/import", data="".join(lines).encode(),
                               headers={"content-type": "application/x-ndjson"}), timeout=600).read()
        lines, held = [], 0
    lines.append(line)
    held += len(line)
if lines:
    urllib.request.urlopen(urllib.request.Request(base + "/import", data="".join(lines).encode(),
                           headers={"content-type": "application/x-ndjson"}), timeout=600).read()
print(f"{memories} memories of {size} bytes; descriptors {descriptors()}, resident {resident_mib():.0f} MiB")

EXPORT = b'{"limit":1000000}'
HEAD = (b"POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        + str(len(EXPORT)).encode() + b"\r\n\r\n" + EXPORT)

stop_readers = threading.Event()
heads = []
def reader(rate):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(HEAD)
    start, got, head = time.time(), 0, False
    while not stop_readers.is_set():
        allowed = int(rate * (time.time() - start))
        if allowed <= got:
            time.sleep(0.01)
            continue
        s.settimeout(0.1)
        try:
            d = s.recv(min(65536, allowed - got))
        except socket.timeout:
            continue
        if not d:
            break
        got += len(d)
        if not head and b"\r\n\r\n" in d:
            head = True
            heads.append(1)
    s.close()

readers = [threading.Thread(target=reader, args=(72 * 1024,)) for _ in range(16)]
for t in readers:
    t.start()
t0 = time.time()
while len(heads) < 16 and time.time() - t0 < 300:
    time.sleep(0.1)
print(f"16 readers at 72 KiB/s under way after {time.time() - t0:.1f} s")

def deadline():
    asked = time.time()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    s.sendall(HEAD)
    try:
        first = s.recv(64)
    except socket.timeout:
        first = b""
    took = time.time() - asked
    s.close()
    status = first.split(b" ")[1].decode() if first.startswith(b"HTTP/") else "none"
    print(f"deadline: the 17th export: status {status} after {took:.1f} s")

SMALL = b'{"limit":1}'

def flood():
    head = (b"POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(SMALL)).encode() + b"\r\n\r\n" + SMALL)
    socks = []
    for _ in range(1100):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(head)
            socks.append(c)
        except OSError:
            pass
    for c in socks:
        c.close()
    time.sleep(5)
    print(f"flood: 1100 exports sent and closed; 5 s later the daemon holds {descriptors()} descriptors")
    refused = {"captures": 0, "health": 0}
    for i in range(96):
        if request("POST", "/memories", {"content": f"a capture beside the flood, number {i}"}, timeout=20)[0] == 503:
            refused["captures"] += 1
        if request("GET", "/health", timeout=20)[0] == 503:
            refused["health"] += 1
    print(f"flood: 503 for {refused['captures']} of 96 captures and {refused['health']} of 96 GET /health;"
          f" descriptors {descriptors()}")

def h2closed():
    body = os.path.join(work, "export.json")
    with open(body, "wb") as f:
        f.write(SMALL)
    now = time.time()
    since = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + f".{int(now % 1 * 1e6):06d}Z"
    rss0 = resident_mib()
    h2 = subprocess.Popen(["h2load", "-n", "3616", "-c", "226", "-m", "16", "-d", body, "-H",
                           "content-type: application/json", base + "/export"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)
    h2.kill()
    h2.wait()
    time.sleep(2)
    print(f"h2closed: 3616 exports on 226 connections, closed; resident {rss0:.0f} -> {resident_mib():.0f} MiB,"
          f" descriptors {descriptors()}")
    stop_readers.set()
    for t in readers:
        t.join()
    cpu1 = cpu_seconds()
    time.sleep(30)
    print(f"h2closed: over 30 s after the readers hung up: daemon CPU {cpu_seconds() - cpu1:.1f} s,"
          f" export rows written since the flood: {export_rows(since)} (counted up to 1000),"
          f" resident {resident_mib():.0f} MiB")

for name in scenarios:
    {"deadline": deadline, "flood": flood, "h2closed": h2closed}[name]()
stop_readers.set()
for t in readers:
    t.join()
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
