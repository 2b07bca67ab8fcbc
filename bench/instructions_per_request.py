#!/usr/bin/env python3
"""Counts the service's user-space instructions per request under callgrind, with the monitoring
listener off and on, and optionally for a second build with it off.

Instructions do not move with the host's load the way requests per second do, so a cost of a
few per cent shows on a busy machine too. The service runs under valgrind on one CPU and gets
N requests one after another on one keep-alive connection; the difference between a run of
`--few` and one of `--many` requests cancels start-up and shutdown.

    bench/instructions_per_request.py [--binary build/kelvra-workflow] [--base OTHER_BINARY]
        [--few 1000] [--many 6000]

Needs valgrind. Kernel work (the socket calls) is not counted: the figures are the service's own
share of a request's cost.
"""
import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from local_service import free_port

PATHS = {"json": "/kelvra/version", "notfound": "/kelvra/nope", "static-small": "/swagger/small.js"}
SMALL_FILE = b"/* 5 KiB of script */\n" + b"var x = 1;\n" * 464


def read_answer(conn):
    got = b""
    while b"\r\n\r\n" not in got:
        got += conn.recv(65536)
    head, body = got.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        body += conn.recv(65536)


def instructions(binary, path, requests, admin):
    """Instructions callgrind counted over the whole run of the service."""
    work = tempfile.mkdtemp(prefix="kelvra-instructions-")
    try:
        os.makedirs(os.path.join(work, "conf"))
        os.makedirs(os.path.join(work, "swagger"))
        with open(os.path.join(work, "swagger", "small.js"), "wb") as f:
            f.write(SMALL_FILE)
        port = free_port()
        conf = f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\n"
        if admin:
            conf += f"EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = {free_port()}\n"
        with open(os.path.join(work, "conf", "app.conf"), "w") as f:
            f.write(conf)
        out = os.path.join(work, "callgrind.out")
        service = subprocess.Popen(
            ["taskset", "-c", "0", "valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
             os.path.abspath(binary)],
            cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    conn = socket.create_connection(("127.0.0.1", port))
                    break
                except OSError:
                    if time.monotonic() > deadline or service.poll() is not None:
                        raise RuntimeError(f"{binary} did not start listening")
                    time.sleep(0.1)
            request = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
            with conn:
                for _ in range(requests):
                    conn.sendall(request)
                    read_answer(conn)
        finally:
            service.terminate()
            service.wait()
        total = 0
        for name in glob.glob(out + "*"):
            with open(name) as f:
                found = re.search(r"^summary: (\d+)", f.read(), re.M)
                total += int(found.group(1)) if found else 0
        return total
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/kelvra-workflow")
    parser.add_argument("--base", help="another build, measured with the listener off")
    parser.add_argument("--few", type=int, default=1000)
    parser.add_argument("--many", type=int, default=6000)
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed")
    runs = [("base, admin off", args.base, False)] if args.base else []
    runs += [("admin off", args.binary, False), ("admin on", args.binary, True)]
    for workload, path in PATHS.items():
        for name, binary, admin in runs:
            per = (instructions(binary, path, args.many, admin) -
                   instructions(binary, path, args.few, admin)) / (args.many - args.few)
            print(f"{workload:13} {name:16} {per:8.0f} instructions per request", flush=True)


if __name__ == "__main__":
    main()
