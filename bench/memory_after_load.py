#!/usr/bin/env python3
"""Resident memory of the service before a load, at its peak, and once it is idle again.

Starts the service (loopback, a free port) with bench/malloc_trim.c preloaded and runs one
load, --rounds times over:

- connections: opens --connections keep-alive connections, sends one request on each, then
  closes them all;
- listings: --parallel clients each fetch the listing of a directory of --entries files.

After the last round it waits --idle seconds and reads VmRSS; then asks the allocator to return
its free heap (malloc_trim) and reads it again. An idle service passes when its resident memory
is within --slack MiB of the baseline taken before the load.

    bench/memory_after_load.py connections|listings [--binary build/kelvra-workflow]
        [--connections 15000] [--entries 100000] [--parallel 8] [--rounds 3] [--idle 3]
"""
import argparse
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from local_service import build_malloc_trim, free_port, memory_kib, raise_descriptor_limit

REQUEST = b"GET /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n"


def connections_round(port, count):
    """Opens `count` connections, has each answered once, then closes them; answers seen."""
    connections = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    selector = selectors.DefaultSelector()
    for c in connections:
        c.sendall(REQUEST)
        selector.register(c, selectors.EVENT_READ, b"")
    answered, pending = 0, count
    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            data = key.fileobj.recv(4096)
            if not data or data.endswith(b'{"version":"1"}'):
                selector.unregister(key.fileobj)
                answered += bool(data)
                pending -= 1
    selector.close()
    for c in connections:
        c.close()
    return answered


def fetch_listing(port, results):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(b"GET /swagger/big/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        size = 0
        first = b""
        while chunk := c.recv(1 << 20):
            first = first or chunk
            size += len(chunk)
        results.append((first[9:12], size))


def listings_round(port, parallel):
    results = []
    clients = [threading.Thread(target=fetch_listing, args=(port, results))
               for _ in range(parallel)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    return sum(status == b"200" for status, _ in results), max(size for _, size in results)


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("load", choices=["connections", "listings"])
    parser.add_argument("--binary", default=os.path.join(root, "build", "kelvra-workflow"))
    parser.add_argument("--connections", type=int, default=15000)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=float, default=3)
    parser.add_argument("--slack", type=float, default=16, help="MiB above the baseline")
    args = parser.parse_args()

    raise_descriptor_limit()
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        trim = build_malloc_trim(work)
        os.makedirs(os.path.join(work, "conf"))
        with open(os.path.join(work, "conf", "app.conf"), "w") as conf:
            conf.write(f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\n")
        if args.load == "listings":
            big = os.path.join(work, "swagger", "big")
            os.makedirs(big)
            for i in range(args.entries):
                open(os.path.join(big, f"entry-{i:07d}.json"), "w").close()
        err = open(os.path.join(work, "err"), "w+")
        service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work,
                                   env=dict(os.environ, LD_PRELOAD=trim),
                                   stdout=subprocess.DEVNULL, stderr=err)
        try:
            for _ in range(200):
                try:
                    with socket.create_connection(("127.0.0.1", port)) as c:
                        c.sendall(REQUEST)
                        c.recv(4096)
                    break
                except OSError:
                    time.sleep(0.02)
            pid = service.pid
            baseline = memory_kib(pid)
            for round_ in range(1, args.rounds + 1):
                if args.load == "connections":
                    done = connections_round(port, args.connections)
                    what = f"{done} of {args.connections} connections answered"
                else:
                    done, size = listings_round(port, args.parallel)
                    what = f"{done} of {args.parallel} listings of {size} bytes"
                print(f"round {round_}: {what}; RSS {memory_kib(pid)} KiB")
            time.sleep(args.idle)
            idle = memory_kib(pid)
            peak = memory_kib(pid, "VmHWM")
            service.send_signal(signal.SIGUSR2)
            time.sleep(1)
            trimmed = memory_kib(pid)
            err.seek(0)
            report = re.findall(r"trimmed: .*", err.read())
            print(f"RSS baseline {baseline} KiB, peak {peak} KiB, idle {idle} KiB "
                  f"({(idle - baseline) / 1024:.1f} MiB above), after malloc_trim {trimmed} KiB "
                  f"({(trimmed - baseline) / 1024:.1f} MiB above; "
                  f"{report[-1] if report else 'no report'})")
            ok = idle - baseline <= args.slack * 1024
            print("idle within the slack: " + ("PASS" if ok else "FAIL"))
            return 0 if ok else 1
        finally:
            service.kill()
            service.wait()


if __name__ == "__main__":
    sys.exit(main())
