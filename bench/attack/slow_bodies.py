#!/usr/bin/env python3
"""Slow-body attack on the management port, bounded in count and time.

Starts meshporter on a free loopback port with private directories, opens
CONNS connections that each announce a large body and then trickle a few
bytes a second, and meanwhile measures the service's resident memory and how
long /healthz takes on a fresh connection. Everything stays on 127.0.0.1.

  bench/attack/slow_bodies.py [path/to/meshporter]   (default build/src/meshporter)

Settings through the environment: CONNS (1000), SECONDS (12), BODY (3900000),
TRICKLE (bytes each connection sends every quarter second, 8192).
"""
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "meshporter")
CONNS = int(os.environ.get("CONNS", "1000"))
SECONDS = float(os.environ.get("SECONDS", "12"))
BODY = int(os.environ.get("BODY", "3900000"))
CHUNK = b"x" * int(os.environ.get("TRICKLE", "8192"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def healthz_ms(port):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return (time.monotonic() - start) * 1000, ok


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, CONNS + 256)), hard))
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.Popen(
            [BIN, "-listen", f"127.0.0.1:{port}", "-data-dir", tmp + "/data", "-run-dir", tmp + "/run",
             "-yggdrasil-data-dir", tmp + "/ygg", "-yggdrasil-script", ""],
            stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if healthz_ms(port)[1]:
                    break
                time.sleep(0.02)
            base_rss = rss_kib(proc.pid)
            socks = []
            head = (f"PUT /api/peers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {BODY}\r\n\r\n").encode()
            for _ in range(CONNS):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    s.setblocking(False)
                    s.send(head)
                    socks.append(s)
                except OSError:
                    break
            opened = len(socks)
            peak = base_rss
            latencies, failures = [], 0
            end = time.monotonic() + SECONDS
            while time.monotonic() < end:
                for s in socks:
                    try:
                        s.send(CHUNK)
                    except OSError:
                        pass
                ms, ok = healthz_ms(port)
                latencies.append(ms)
                failures += 0 if ok else 1
                peak = max(peak, rss_kib(proc.pid))
                time.sleep(0.25)
            for s in socks:
                s.close()
            print("latencies in order:", " ".join(f"{x:.0f}" for x in latencies))
            latencies.sort()
            print(f"connections opened: {opened} of {CONNS}, body announced {BODY} B, {len(CHUNK) * 4} B/s each, {SECONDS:.0f} s")
            print(f"RSS: {base_rss / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB during")
            print(f"/healthz: {len(latencies)} probes, {failures} failed, median {statistics.median(latencies):.1f} ms, "
                  f"max {latencies[-1]:.1f} ms")
        finally:
            proc.terminate()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
