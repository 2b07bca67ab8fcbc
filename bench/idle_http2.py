#!/usr/bin/python3
"""Holds many idle HTTP/2 connections to the service and reports its memory per connection.

Starts the service (loopback, free ports), opens N connections, over TLS (ALPN h2, a throw-away
certificate made with the openssl command line) or, with --h2c, in the clear with prior
knowledge; sends one GET /kelvra/version on each, lets them sit idle, reads the service's
VmRSS, then sends one more request on every connection and checks each is answered.

    bench/idle_http2.py [--binary build/kelvra-workflow] [--connections 1000] [--h2c]

Run by /usr/bin/python3, which sees Debian's python3-h2.
"""
import argparse
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

from local_service import (free_port, memory_kib, raise_descriptor_limit,
                           tls_listener_settings, wait_for_port)

HEADERS = [(":method", "GET"), (":scheme", "https"), (":authority", "x"),
           (":path", "/kelvra/version")]
ANSWER = b'{"version":"1"}'


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def get(self):
        """One GET on a new stream; True when its whole answer came."""
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, HEADERS, end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        body = b""
        while True:
            data = self.sock.recv(65536)
            if not data:
                return False
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                    body += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                    self.sock.sendall(self.conn.data_to_send())
                    return body == ANSWER
            self.sock.sendall(self.conn.data_to_send())


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.path.join(root, "build", "kelvra-workflow"))
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--h2c", action="store_true")
    args = parser.parse_args()

    raise_descriptor_limit(args.connections)

    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "conf"))
        with open(os.path.join(work, "conf", "app.conf"), "w") as conf:
            if args.h2c:
                conf.write(f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\nEnableH2C = true\n")
            else:
                conf.write(tls_listener_settings(work, port))
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        tls.set_alpn_protocols(["h2"])
        service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            baseline = memory_kib(service.pid)
            clients = []
            for _ in range(args.connections):
                sock = socket.create_connection(("127.0.0.1", port))
                if not args.h2c:
                    sock = tls.wrap_socket(sock)
                    if sock.selected_alpn_protocol() != "h2":
                        sys.exit(f"ALPN chose {sock.selected_alpn_protocol()}, not h2")
                clients.append(Client(sock))
            first = sum(c.get() for c in clients)
            time.sleep(2)  # idle
            held = memory_kib(service.pid)
            second = sum(c.get() for c in clients)
            per = (held - baseline) / args.connections
            kind = "h2c" if args.h2c else "h2 over TLS"
            print(f"{kind}, connections {args.connections}: answered {first} then, idle, {second}")
            print(f"RSS {baseline} KiB before, {held} KiB with them idle: {per:.2f} KiB each")
            for c in clients:
                c.sock.close()
            return 0 if first == second == args.connections else 1
        finally:
            service.kill()
            service.wait()


if __name__ == "__main__":
    sys.exit(main())
