#!/usr/bin/env python3
"""Start-up cost of the MCP bridge: from process start to the initialize reply.

Each run spawns the bridge with pipes, writes one initialize line and stops the clock when
the reply line has been read (the process is then closed and reaped outside the clock).
`cat` run the same way is the floor: spawning a process and a pipe round trip. With several
bridges (two builds to compare), the runs take turns, so that each sees the same machine load.

    bench/mcp_start.py [path/to/tovreld-mcp ...] [runs]
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = sys.argv[1:]
RUNS = int(ARGS.pop()) if ARGS and ARGS[-1].isdigit() else 200
BRIDGES = ARGS or [os.path.join(HERE, "..", "build-mcp", "tovreld-mcp", "tovreld-mcp")]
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


def summary(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[int(len(samples) * 0.9)], samples[0]


def main():
    # cat echoes a line back, which reads as a reply of the same shape.
    rows = [("cat (floor)", ["cat"], b'{"jsonrpc":"2.0","id":0}\n')]
    rows += [(bridge if len(BRIDGES) > 1 else "tovreld-mcp", [bridge], LINE) for bridge in BRIDGES]
    for _ in range(10):
        for _, argv, line in rows:
            once(argv, line)
    samples = [[] for _ in rows]
    for _ in range(RUNS):
        for i, (_, argv, line) in enumerate(rows):
            samples[i].append(once(argv, line))
    width = max(14, *(len(name) for name, _, _ in rows))
    print(f"{'program':<{width}} {'median ms':>10} {'p90 ms':>8} {'min ms':>8}   ({RUNS} runs each, taking turns)")
    for (name, _, _), times in zip(rows, samples):
        median, p90, low = summary(times)
        print(f"{name:<{width}} {median:>10.2f} {p90:>8.2f} {low:>8.2f}")


if __name__ == "__main__":
    main()
