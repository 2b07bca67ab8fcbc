#!/usr/bin/env python3
"""Holds many idle keep-alive connections to the service and reports its memory per connection.

Starts the service (loopback, a free port), opens N connections, sends one request on each so
every connection has been used, lets them sit idle, reads the service's VmRSS, then sends one
more request on every connection and checks each is answered.

    bench/idle_connections.py [--binary build/kelvra-workflow] [--connections 10000] [--tls]

With --tls the connections go to the TLS listener alone (a throw-away certificate made with the
openssl command line), each with its handshake done.
"""
import argparse
import os
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from local_service import (free_port, memory_kib, raise_descriptor_limit,
                           tls_listener_settings, wait_for_port)

REQUEST = b"GET /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n"
ANSWER_END = b'{"version":"1"}'


def answer_all(connections, timeout):
    """Sends one request on every connection; returns how many got the whole answer."""
    selector = selectors.DefaultSelector()
    pending = {}
    for c in connections:
        c.sendall(REQUEST)
        pending[c] = b""
        selector.register(c, selectors.EVENT_READ)
    answered = 0
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            c = key.fileobj
            try:
                data = c.recv(4096)
            except ssl.SSLWantReadError:
                continue  # a record not yet whole
            pending[c] += data
            if not data or pending[c].endswith(ANSWER_END):
                selector.unregister(c)
                answered += pending.pop(c).endswith(ANSWER_END)
    selector.close()
    return answered


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.path.join(root, "build", "kelvra-workflow"))
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()

    raise_descriptor_limit(args.connections)

    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "conf"))
        with open(os.path.join(work, "conf", "app.conf"), "w") as conf:
            if args.tls:
                conf.write(tls_listener_settings(work, port))
            else:
                conf.write(f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\n")
        client = ssl.create_default_context()
        client.check_hostname = False
        client.verify_mode = ssl.CERT_NONE
        service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            baseline = memory_kib(service.pid)
            connections = []
            for _ in range(args.connections):
                c = socket.create_connection(("127.0.0.1", port))
                connections.append(client.wrap_socket(c) if args.tls else c)
            first = answer_all(connections, 60)
            time.sleep(2)  # idle
            held = memory_kib(service.pid)
            second = answer_all(connections, 60)
            per = (held - baseline) / args.connections
            print(f"connections {args.connections}: answered {first} then, idle, {second}")
            print(f"RSS {baseline} KiB before, {held} KiB with them idle: {per:.2f} KiB each")
            for c in connections:
                c.close()
            # OpenSSL's state per connection, with its buffers released while idle.
            ok = first == second == args.connections and per < (40 if args.tls else 10)
            print("PASS" if ok else "FAIL")
            return 0 if ok else 1
        finally:
            service.kill()
            service.wait()


if __name__ == "__main__":
    sys.exit(main())
