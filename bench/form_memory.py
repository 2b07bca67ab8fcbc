#!/usr/bin/env python3
"""Sends large urlencoded forms of many short distinct keys and reports the service's memory.

Starts the service (loopback, a free port, default MaxMemory of 64 MiB) with
bench/malloc_trim.c preloaded, sends --requests POSTs of a body just under MaxMemory made of
short distinct keys ("0&1&2&..."), each on its own connection, then reads resident memory:
the peak (VmHWM), after the load, and after asking the allocator to return its free heap
(malloc_trim). The service passes when the trimmed figure is within 16 MiB of the baseline.
With --value-bytes the keys carry values, so a body holds fewer, longer fields.

    bench/form_memory.py [--binary build/kelvra-workflow] [--requests 8] [--parallel 1]
                         [--value-bytes 0]
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from local_service import build_malloc_trim, free_port, memory_kib, wait_for_port

MAX_MEMORY = 64 << 20


def many_keys_body(value_bytes):
    value = b"=" + b"v" * value_bytes if value_bytes else b""
    keys, size, i = [], 0, 0
    while True:
        key = b"%x" % i + value
        if size + len(key) + 1 > MAX_MEMORY - 4096:
            return b"&".join(keys)
        keys.append(key)
        size += len(key) + 1
        i += 1


def post(port, body, statuses):
    with socket.create_connection(("127.0.0.1", port)) as c:
        head = (b"POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        try:
            c.sendall(head + body)
        except OSError:
            pass  # an early answer may close the connection before the body is in
        answer = b""
        while chunk := c.recv(65536):
            answer += chunk
        statuses.append(int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0)


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.path.join(root, "build", "kelvra-workflow"))
    parser.add_argument("--requests", type=int, default=8)
    parser.add_argument("--parallel", type=int, default=1)
    parser.add_argument("--value-bytes", type=int, default=0,
                        help="each key gets a value this long (6700: 10,000 fields, answered)")
    args = parser.parse_args()

    body = many_keys_body(args.value_bytes)
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        trim = build_malloc_trim(work)
        os.makedirs(os.path.join(work, "conf"))
        with open(os.path.join(work, "conf", "app.conf"), "w") as conf:
            conf.write(f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\n")
        err = open(os.path.join(work, "err"), "w+")
        service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work,
                                   env=dict(os.environ, LD_PRELOAD=trim),
                                   stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_for_port(port)
            pid = service.pid
            post(port, b"a=1", [])
            baseline = memory_kib(pid, "VmRSS")
            print(f"body: {len(body)} bytes, {body.count(b'&') + 1} keys")
            statuses = []
            for start in range(0, args.requests, args.parallel):
                batch = [threading.Thread(target=post, args=(port, body, statuses))
                         for _ in range(min(args.parallel, args.requests - start))]
                for t in batch:
                    t.start()
                for t in batch:
                    t.join()
                print(f"after {len(statuses)} requests: RSS {memory_kib(pid, 'VmRSS')} KiB")
            time.sleep(1)
            after = memory_kib(pid, "VmRSS")
            peak = memory_kib(pid, "VmHWM")
            service.send_signal(signal.SIGUSR2)
            time.sleep(1)
            trimmed = memory_kib(pid, "VmRSS")
            err.seek(0)
            report = re.findall(r"trimmed: .*", err.read())
            print(f"answers: {sorted(set(statuses))} ({len(statuses)} in all)")
            print(f"RSS baseline {baseline} KiB, peak {peak} KiB, after the load {after} KiB, "
                  f"after malloc_trim {trimmed} KiB ({report[-1] if report else 'no report'})")
            ok = trimmed - baseline <= 16 * 1024
            print(f"after malloc_trim, {(trimmed - baseline) / 1024:.1f} MiB above the baseline: "
                  + ("PASS" if ok else "FAIL"))
            return 0 if ok else 1
        finally:
            service.kill()
            service.wait()


if __name__ == "__main__":
    sys.exit(main())
