#!/usr/bin/env python3
"""Start-up cost of the MCP bridge: from process start to the initialize reply.

Each run spawns the bridge with pipes, writes one initialize line and stops the clock when
the reply line has been read (the process is then closed and reaped outside the clock).
`cat` run the same way is the floor: spawning a process and a pipe round trip.

    bench/mcp_start.py [path/to/tovreld-mcp] [runs]
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BRIDGE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-mcp", "tovreld-mcp", "tovreld-mcp")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
LINE = (b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
        b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')
# Nothing listens on port 1; initialize never calls the daemon anyway.
ENV = dict(os.environ, TOVRELD_URL="http://127.0.0.1:1")


def once(argv, line):
    start = time.perf_counter_ns()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV)
    proc.stdin.write(line)
    proc.stdin.flush()
    reply = proc.stdout.readline()
    elapsed = time.perf_counter_ns() - start
    proc.stdin.close()
    proc.wait()
    if not reply.startswith(b'{"jsonrpc":"2.0","id":0'):
        sys.exit(f"unexpected reply from {argv[0]}: {reply!r}")
    return elapsed / 1e6


def measure(argv, line):
    for _ in range(10):
        once(argv, line)
    samples = sorted(once(argv, line) for _ in range(RUNS))
    return statistics.median(samples), samples[int(len(samples) * 0.9)], samples[0]


def main():
    # cat echoes a line back, which reads as a reply of the same shape.
    rows = [("cat (floor)", ["cat"], b'{"jsonrpc":"2.0","id":0}\n'), ("tovreld-mcp", [BRIDGE], LINE)]
    print(f"{'program':<14} {'median ms':>10} {'p90 ms':>8} {'min ms':>8}   ({RUNS} runs)")
    for name, argv, line in rows:
        median, p90, low = measure(argv, line)
        print(f"{name:<14} {median:>10.2f} {p90:>8.2f} {low:>8.2f}")


if __name__ == "__main__":
    main()
