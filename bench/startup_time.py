#!/usr/bin/env python3
"""Time from starting the service to its first answered request, over several starts.

    bench/startup_time.py [--binary build/kelvra-workflow] [--runs 20]
"""
import argparse
import os
import socket
import statistics
import subprocess
import tempfile
import time

from local_service import free_port

REQUEST = b"GET /kelvra/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def first_answer(binary, work, port):
    start = time.perf_counter()
    service = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port)) as c:
                    c.sendall(REQUEST)
                    if c.recv(64).startswith(b"HTTP/1.1 200"):
                        return (time.perf_counter() - start) * 1000
            except OSError:
                time.sleep(0.0002)
    finally:
        service.kill()
        service.wait()


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.path.join(root, "build", "kelvra-workflow"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "conf"))
        times = []
        for _ in range(args.runs):
            port = free_port()
            with open(os.path.join(work, "conf", "app.conf"), "w") as conf:
                conf.write(f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\n")
            times.append(first_answer(os.path.abspath(args.binary), work, port))
    print(f"start to first answer over {args.runs} starts: median {statistics.median(times):.1f} ms,"
          f" max {max(times):.1f} ms")


if __name__ == "__main__":
    main()
