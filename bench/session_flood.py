#!/usr/bin/env python3
"""Floods the session store with cookie-less requests and reports what each answer costs.

Starts the service with SessionOn (loopback, a free port, a store of --sessions), then:

1. evicting: pipelines twice the store's size of cookie-less requests on one connection; once
   the store is full each new session evicts the oldest one nobody came back with;
2. refusing: fills the store with sessions whose clients came back (each cookie presented
   once), then pipelines --flood cookie-less requests, all refused with 503;
3. a known client (its session made and presented before the floods): while a third flood
   runs, times one request at a time with its cookie.

The cost of a request is the service's CPU time (user + system, from /proc) over the
requests of a phase; the known client's figure is its round trip, median and worst.

    bench/session_flood.py [--binary build/kelvra-workflow] [--sessions 100000] [--flood 20000]
"""
import argparse
import multiprocessing
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from local_service import free_port, wait_for_port

COOKIE = re.compile(rb"Set-Cookie: kelvrasessionID=([0-9a-f]{32})")
LENGTH = re.compile(rb"Content-Length: (\d+)", re.IGNORECASE)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request(cookie=None):
    line = b"GET /kelvra/version HTTP/1.1\r\nHost: x\r\n"
    if cookie:
        line += b"Cookie: kelvrasessionID=" + cookie + b"\r\n"
    return line + b"\r\n"


def pipeline(port, requests):
    """Sends the requests on one connection; returns (status, head) of every answer."""
    with socket.create_connection(("127.0.0.1", port)) as c:
        sender = threading.Thread(target=c.sendall, args=(b"".join(requests),))
        sender.start()
        answers, data, start = [], b"", 0
        while len(answers) < len(requests):
            chunk = c.recv(1 << 20)
            if not chunk:
                break
            data = data[start:] + chunk
            start = 0
            while True:
                end = data.find(b"\r\n\r\n", start)
                if end < 0:
                    break
                head = data[start:end]
                length = LENGTH.search(head)
                total = end + 4 + (int(length.group(1)) if length else 0)
                if total > len(data):
                    break
                answers.append((int(head[9:12]), head))
                start = total
        sender.join()
        return answers


def round_trip(c, cookie):
    start = time.perf_counter()
    c.sendall(request(cookie))
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b'{"version":"1"}'):
        data += c.recv(65536)
    return (time.perf_counter() - start) * 1000, int(data[9:12])


def phase(pid, port, requests):
    before = cpu_seconds(pid)
    answers = pipeline(port, requests)
    used = cpu_seconds(pid) - before
    return answers, used / max(len(answers), 1) * 1e6


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.path.join(root, "build", "kelvra-workflow"))
    parser.add_argument("--sessions", type=int, default=100000)
    parser.add_argument("--flood", type=int, default=20000)
    args = parser.parse_args()

    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "conf"))
        with open(os.path.join(work, "conf", "app.conf"), "w") as conf:
            conf.write(f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\nSessionOn = true\n"
                       f'sessionConfig = {{"maxSessions":{args.sessions}}}\n')
        service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            pid = service.pid
            # A client with a session from before the floods, presented once.
            known = COOKIE.search(pipeline(port, [request()])[0][1]).group(1)
            pipeline(port, [request(known)])

            answers, cost = phase(pid, port, [request()] * (2 * args.sessions))
            ok = sum(status == 200 for status, _ in answers)
            print(f"evicting: {len(answers)} cookie-less requests, {ok} answered 200, "
                  f"{cost:.1f} us of service CPU each")
            evicting_ok = ok == len(answers) == 2 * args.sessions

            # The known client's session holds the last place.
            answers = pipeline(port, [request()] * (args.sessions - 1))
            cookies = [m.group(1) for m in (COOKIE.search(head) for _, head in answers) if m]
            answers = pipeline(port, [request(cookie) for cookie in cookies])
            kept = sum(status == 200 for status, _ in answers)
            print(f"store filled: {kept} new sessions presented once")

            answers, cost = phase(pid, port, [request()] * args.flood)
            refused = sum(status == 503 for status, _ in answers)
            print(f"refusing: {len(answers)} cookie-less requests, {refused} answered 503, "
                  f"{cost:.1f} us of service CPU each")

            with socket.create_connection(("127.0.0.1", port)) as c:
                quiet = [round_trip(c, known) for _ in range(200)]
                # Its own process: the flood's parsing must not hold up the timed client.
                flood = multiprocessing.Process(target=pipeline,
                                                args=(port, [request()] * args.flood))
                flood.start()
                during = []
                while flood.is_alive() and len(during) < 2000:
                    during.append(round_trip(c, known))
                flood.join()
            for name, times in (("quiet", quiet), ("during a flood", during)):
                ms = [t for t, _ in times]
                print(f"known client, {name}: {len(ms)} requests, all 200: "
                      f"{all(s == 200 for _, s in times)}, median {statistics.median(ms):.3f} ms,"
                      f" worst {max(ms):.3f} ms")
            return 0 if evicting_ok and refused == args.flood else 1
        finally:
            service.kill()
            service.wait()


if __name__ == "__main__":
    sys.exit(main())
