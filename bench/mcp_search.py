#!/usr/bin/env python3
"""What a tovrel_search costs through the MCP bridge over the same request sent straight to
the daemon (median of many calls, one kept-alive connection each way).

    bench/mcp_search.py [--bridge PATH] [--daemon URL] [--query TEXT] [--calls N]

Without --daemon, a local stand-in answers every search with a canned reply of 10 results,
which isolates the bridge's own cost (JSON-RPC parse, request, rendering, pipes). With
--daemon it measures against a running daemon (same vault for both paths).
"""
import argparse
import http.client
import http.server
import json
import os
import statistics
import subprocess
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))

CANNED = json.dumps({
    "results": [{"id": f"mem_{i}", "content": "Release 0.3.1 ships the MCP bridge with six tools. " * 3,
                 "layer": "semantic", "tags": ["release", "bridge"], "strength": 0.75, "score": 0.5 + i / 100,
                 "created_at": "2026-12-13T10:00:00+00:00", "project": "tovrel"} for i in range(10)],
    "vault_total": 1000, "vault_id": "bench"}).encode()


class StandIn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # no 40 ms delayed-ACK stall between head and body

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(CANNED)))
        self.end_headers()
        self.wfile.write(CANNED)

    def log_message(self, *args):
        pass


def direct(url, body, calls):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port)
    headers = {"content-type": "application/json", "x-tovrel-client": "tovreld-mcp"}
    samples = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        conn.request("POST", parts.path.rstrip("/") + "/memories/search", body=body, headers=headers)
        reply = conn.getresponse().read()
        samples.append((time.perf_counter_ns() - start) / 1e6)
        assert reply
    conn.close()
    return samples


def bridged(bridge, url, query, calls):
    proc = subprocess.Popen([bridge, "--tovreld-url", url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    samples = []
    for n in range(calls):
        line = json.dumps({"jsonrpc": "2.0", "id": n, "method": "tools/call",
                           "params": {"name": "tovrel_search", "arguments": {"query": query}}}).encode() + b"\n"
        start = time.perf_counter_ns()
        proc.stdin.write(line)
        proc.stdin.flush()
        reply = proc.stdout.readline()
        samples.append((time.perf_counter_ns() - start) / 1e6)
        assert b'"isError"' not in reply, reply
    proc.stdin.close()
    proc.wait()
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", default=os.path.join(HERE, "..", "build-mcp", "tovreld-mcp", "tovreld-mcp"))
    parser.add_argument("--daemon")
    parser.add_argument("--query", default="release bridge")
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()

    server = None
    url = args.daemon
    if url is None:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}"

    body = json.dumps({"limit": 10, "query": args.query}, separators=(",", ":")).encode()
    warm = max(50, args.calls // 10)
    direct(url, body, warm)
    bridged(args.bridge, url, args.query, warm)
    straight = statistics.median(direct(url, body, args.calls))
    through = statistics.median(bridged(args.bridge, url, args.query, args.calls))
    print(f"daemon: {'stand-in' if server else url}, {args.calls} calls each")
    print(f"straight to the daemon   median {straight:.3f} ms")
    print(f"through tovreld-mcp      median {through:.3f} ms")
    print(f"bridge overhead          median {through - straight:+.3f} ms")
    if server:
        server.shutdown()


if __name__ == "__main__":
    main()
