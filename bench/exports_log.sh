#!/usr/bin/env bash
# What exports cost the vault's write-ahead log and the disk. A fresh vault gets `memories`
# memories of about `bytes` bytes; then
#   one export   POST /export {"limit":1000000}, read to its end
#   a loop       `clients` clients each sending POST /export {"limit":1000000}, reading the reply's
#                head and hanging up, one export after another, for `seconds` seconds; with `slow`
#                set to 1, one more client reads a whole-vault export at 96 KiB/s all that time
# while a capture of one small memory is sent every quarter second (and, with `capturers` set, that
# many more clients capture small memories back to back during the loop). The log file
# (`tovrels.db-wal`) and the vault's files on the disk (`tovrels.db`, its log and its shared
# memory) are sampled every 50 ms. Prints, for each: the log's and the disk's peak, the captures'
# median and longest time, and for the loop the exports answered, how long after its end the log
# took to be back under 64 MiB (up to 60 s) and its size then.
#   bench/exports_log.sh [tovreld] [memories] [bytes] [clients] [seconds] [slow] [capturers]
set -euo pipefail

daemon=${1:-build/tovreld/tovreld}
memories=${2:-6000}
bytes=${3:-4000}
clients=${4:-4}
seconds=${5:-20}
slow=${6:-0}
capturers=${7:-0}
port=${TOVREL_BENCH_PORT:-18798}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work exports-log
start_bench_daemon "$daemon" "$port" ${TOVRELD_WAL_LIMIT_MIB:+TOVRELD_WAL_LIMIT_MIB=$TOVRELD_WAL_LIMIT_MIB}
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log"
bench_import "$port" "$memories" "$bytes"

echo "daemon: $daemon; machine: $(nproc) logical processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$memories memories of about $bytes bytes; $clients clients exporting in a loop for $seconds s, slow reader: $slow," \
  "capturers: $capturers"

python3 - "$port" "$work/vault" "$clients" "$seconds" "$slow" "$capturers" <<'PY'
import json, os, random, socket, statistics, sys, threading, time, urllib.request

port, vault = int(sys.argv[1]), sys.argv[2]
clients, seconds, slow, capturers = (int(a) for a in sys.argv[3:7])
base = f"http://127.0.0.1:{port}"

def file_size(name):
    try:
        return os.path.getsize(os.path.join(vault, name))
    except OSError:
        return 0

def log_size():
    return file_size("tovrels.db-wal")

def disk():
    return sum(file_size(n) for n in ("tovrels.db", "tovrels.db-wal", "tovrels.db-shm"))

class Sampler:
    def __init__(self):
        self.log = self.disk = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
    def run(self):
        while not self.stop:
            self.log, self.disk = max(self.log, log_size()), max(self.disk, disk())
            time.sleep(0.05)
    def finish(self):
        self.stop = True
        self.thread.join()

class Captures:
    def __init__(self, pause=0.25):
        self.times, self.failed, self.stop, self.pause = [], 0, False, pause
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
    def run(self):
        n = 0
        while not self.stop:
            n += 1
            body = json.dumps({"content": f"a capture beside exports, number {n} {random.random()}"}).encode()
            request = urllib.request.Request(f"{base}/memories", data=body, headers={"content-type": "application/json"})
            asked = time.monotonic()
            try:
                with urllib.request.urlopen(request, timeout=120) as reply:
                    reply.read()
                    if reply.status != 200:
                        self.failed += 1
            except Exception:
                self.failed += 1
            self.times.append(time.monotonic() - asked)
            time.sleep(self.pause)
    def finish(self):
        self.stop = True
        self.thread.join()
        t = sorted(self.times)
        return f"captures: {len(t)}, median {statistics.median(t):.3f} s, longest {t[-1]:.3f} s, failed {self.failed}"

def export_socket(body):
    s = socket.create_connection(("127.0.0.1", port))
    data = json.dumps(body).encode()
    s.sendall(b"POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              + f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
    return s

mib = lambda n: f"{n / 1048576:.1f} MiB"
print(f"after the import: log {mib(log_size())}, disk {mib(disk())}", flush=True)

# One export read to its end.
sampler, captures = Sampler(), Captures()
started = time.monotonic()
s = export_socket({"limit": 1000000})
received, tail = 0, b""
while True:
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    received += len(chunk)
    tail = (tail + chunk)[-16:]
    if tail.endswith(b"\r\n0\r\n\r\n"):
        break
s.close()
took = time.monotonic() - started
sampler.finish()
print(f"one export: {mib(received)} in {took:.2f} s; log peak {mib(sampler.log)}, disk peak {mib(sampler.disk)}; "
      f"{captures.finish()}", flush=True)
time.sleep(1)

# Clients in a loop.
stop, heads = False, [0]
def loop():
    while not stop:
        s = export_socket({"limit": 1000000})
        s.settimeout(0.5)
        got = b""
        while not stop and b"\r\n\r\n" not in got:
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            got += chunk
        if got.startswith(b"HTTP/1.1 200"):
            heads[0] += 1
        s.close()

def slow_reader():
    s = export_socket({})
    s.settimeout(1)
    began, read = time.monotonic(), 0
    while not stop:
        allowed = (time.monotonic() - began) * 96 * 1024
        if read >= allowed:
            time.sleep(0.01)
            continue
        try:
            chunk = s.recv(min(65536, int(allowed - read) + 1))
        except socket.timeout:
            continue
        if not chunk:
            break
        read += len(chunk)
    s.close()

sampler, captures = Sampler(), Captures()
busy = [Captures(pause=0) for _ in range(capturers)]
threads = [threading.Thread(target=loop) for _ in range(clients)]
if slow:
    threads.append(threading.Thread(target=slow_reader))
for t in threads:
    t.start()
time.sleep(seconds)
stop = True
for t in threads:
    t.join()
ended = time.monotonic()
capture_line = captures.finish()
if busy:
    for b in busy:
        b.finish()
    capture_line += f"; back to back: {sum(len(b.times) for b in busy)} captures"
under = None
while time.monotonic() - ended < 60:
    if log_size() <= 64 * 1048576:
        under = time.monotonic() - ended
        break
    time.sleep(0.05)
sampler.finish()
print(f"loop: {heads[0]} exports answered; log peak {mib(sampler.log)}, disk peak {mib(sampler.disk)}; {capture_line}",
      flush=True)
print(f"after the loop: log under 64 MiB after {'%.2f s' % under if under is not None else 'more than 60 s'}, "
      f"log {mib(log_size())}, disk {mib(disk())} (load {open('/proc/loadavg').read().split()[0]})", flush=True)
PY
