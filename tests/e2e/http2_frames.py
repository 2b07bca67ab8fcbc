"""Frame-level HTTP/2 cases against a running service, over prior knowledge.

Usage: http2_frames.py PORT CASE. Prints one JSON object: what the client saw.
Run by /usr/bin/python3, which sees Debian's python3-h2 (hyperframe, hpack).
"""

import json
import socket
import sys
import time

import hpack
from hyperframe.frame import (
    ContinuationFrame,
    DataFrame,
    Frame,
    GoAwayFrame,
    HeadersFrame,
    PingFrame,
    RstStreamFrame,
    SettingsFrame,
    WindowUpdateFrame,
    PriorityFrame,
)

# A body the routes read (up to MaxMemory) before they answer.
FORM = ("content-type", "application/x-www-form-urlencoded")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class Client:
    def __init__(self, port, settings=None, acknowledge=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.buffer = b""
        self.closed = False
        settings_frame = SettingsFrame(0)
        settings_frame.settings = settings or {}
        self.send(PREFACE + settings_frame.serialize())
        # The server's SETTINGS, acknowledged before anything else is sent, so its window
        # applies to the bodies that follow.
        if not acknowledge:
            return
        frame = self.read_frame()
        while frame is not None and not isinstance(frame, SettingsFrame):
            frame = self.read_frame()
        ack = SettingsFrame(0)
        ack.flags.add("ACK")
        self.send(ack.serialize())

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self.closed = True
            return False

    def headers(self, stream, fields, end_stream=True, end_headers=True):
        frame = HeadersFrame(stream)
        frame.data = self.encoder.encode(fields)
        if end_stream:
            frame.flags.add("END_STREAM")
        if end_headers:
            frame.flags.add("END_HEADERS")
        return frame.serialize()

    def request(self, stream, method, path, end_stream=True, extra=()):
        fields = [(":method", method), (":scheme", "http"), (":authority", "localhost"),
                  (":path", path)] + list(extra)
        return self.headers(stream, fields, end_stream)

    def read_frame(self, timeout=10):
        """The next frame, or None at the end of the connection or the time-out."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.buffer[:9]))
                if len(self.buffer) >= 9 + length:
                    frame.parse_body(memoryview(self.buffer[9:9 + length]))
                    self.buffer = self.buffer[9 + length:]
                    return frame
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return None
            self.buffer += data

    def collect(self, until, timeout=10):
        """Frames read until `until(frame)` or the end; answers SETTINGS as a client must."""
        seen = {"statuses": {}, "bodies": {}, "resets": {}, "goaway": None, "closed": False}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frame = self.read_frame(deadline - time.monotonic())
            if frame is None:
                seen["closed"] = self.closed
                break
            if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                ack = SettingsFrame(0)
                ack.flags.add("ACK")
                self.send(ack.serialize())
            elif isinstance(frame, HeadersFrame):
                for name, value in self.decoder.decode(frame.data):
                    if name in (b":status", ":status"):
                        status = value.decode() if isinstance(value, bytes) else value
                        seen["statuses"][frame.stream_id] = int(status)
            elif isinstance(frame, DataFrame):
                seen["bodies"][frame.stream_id] = (
                    seen["bodies"].get(frame.stream_id, 0) + len(frame.data))
            elif isinstance(frame, RstStreamFrame):
                seen["resets"][frame.stream_id] = frame.error_code
            elif isinstance(frame, GoAwayFrame):
                seen["goaway"] = {"code": frame.error_code, "last": frame.last_stream_id}
            if until(frame, seen):
                break
        return seen


def ended(stream):
    def until(frame, seen):
        return (frame.stream_id == stream and "END_STREAM" in frame.flags) or \
            stream in seen["resets"] or seen["goaway"] is not None
    return until


def goaway(frame, seen):
    return seen["goaway"] is not None


def summary(seen):
    return {"statuses": {str(k): v for k, v in seen["statuses"].items()},
            "bodies": {str(k): v for k, v in seen["bodies"].items()},
            "resets": {str(k): v for k, v in seen["resets"].items()},
            "goaway": seen["goaway"], "closed": seen["closed"]}


def rapid_reset(port):
    c = Client(port)
    data = b""
    for i in range(1000):
        stream = 1 + 2 * i
        data += c.request(stream, "GET", "/kelvra/version", end_stream=True)
        data += RstStreamFrame(stream, error_code=8).serialize()  # CANCEL
    c.send(data)
    return summary(c.collect(goaway))


def open_streams(c, count):
    data = b""
    for i in range(count):
        data += c.request(1 + 2 * i, "POST", "/kelvra/workflow", end_stream=False,
                          extra=[("content-length", "10"), FORM])
    c.send(data)


def stream_flood(port):
    # Streams whose bodies never come stay open; those past the limit are refused. The client
    # has not acknowledged the limit yet.
    c = Client(port, acknowledge=False)
    open_streams(c, 140)
    seen = c.collect(lambda f, s: len(s["resets"]) >= 12, timeout=5)
    # The connection still serves: a stream within the limit is answered.
    c.send(DataFrame(1, data=b"a=34567890", flags=["END_STREAM"]).serialize())
    after = c.collect(ended(1), timeout=5)
    result = summary(seen)
    result["after"] = summary(after)
    return result


def stream_flood_past_a_known_limit(port):
    # A client that acknowledged the limit and opens more streams all the same breaks the
    # protocol: the connection ends.
    c = Client(port)
    open_streams(c, 140)
    return summary(c.collect(goaway, timeout=5))


def body_past_limit(port):
    # MaxMemory is small in the test's settings: the body past it is answered 413, and the
    # connection serves the next request.
    c = Client(port)
    c.send(c.request(1, "POST", "/kelvra/workflow", end_stream=False,
                     extra=[FORM]))
    chunk = b"x" * 16000
    for _ in range(8):
        c.send(DataFrame(1, data=chunk).serialize())
    first = c.collect(ended(1))
    c.send(c.request(3, "GET", "/kelvra/version"))
    second = c.collect(ended(3))
    return {"first": summary(first), "second": summary(second)}


def declared_body_past_limit(port):
    c = Client(port)
    c.send(c.request(1, "POST", "/kelvra/workflow", end_stream=False,
                     extra=[("content-length", "100000000"), FORM]))
    first = c.collect(ended(1))
    c.send(c.request(3, "GET", "/kelvra/version"))
    second = c.collect(ended(3))
    return {"first": summary(first), "second": summary(second)}


def continuation_flood(port):
    # A header block that never ends, in small CONTINUATION frames.
    c = Client(port)
    c.send(c.headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", "a"),
                         (":path", "/")], end_stream=True, end_headers=False))
    block = c.encoder.encode([("x-filler", "y" * 100)])
    sent = 0
    for _ in range(50):
        frame = ContinuationFrame(1, data=block)
        if not c.send(frame.serialize()):
            break
        sent += 1
    seen = c.collect(goaway, timeout=10)
    result = summary(seen)
    result["sent"] = sent
    return result


def hpack_bomb(port):
    # One large field in the dynamic table, then referred to by one byte each time.
    c = Client(port)
    value = "v" * 4000
    fields = [(":method", "GET"), (":scheme", "http"), (":authority", "a"), (":path", "/")]
    first = c.encoder.encode(fields + [("x-bomb", value)])
    # Index 62 is the newest dynamic entry: x-bomb.
    refs = bytes([0x80 | 62]) * 1000
    frame = HeadersFrame(1, data=first + refs, flags=["END_STREAM", "END_HEADERS"])
    c.send(frame.serialize())
    seen = c.collect(ended(1))
    c.send(c.request(3, "GET", "/kelvra/version"))
    after = c.collect(ended(3))
    return {"first": summary(seen), "second": summary(after)}


def control_flood(port, make):
    # Control frames whose answers the client never reads.
    c = Client(port)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    frame = make()
    data = frame * 1000
    sent = 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and c.send(data):
        sent += 1000
        if sent >= 2000000:
            break
    seen = c.collect(goaway, timeout=10)
    result = summary(seen)
    result["sent"] = sent
    return result


def ping_flood(port):
    return control_flood(port, lambda: PingFrame(0, opaque_data=b"12345678").serialize())


def settings_flood(port):
    def make():
        f = SettingsFrame(0)
        f.settings = {SettingsFrame.INITIAL_WINDOW_SIZE: 65535}
        return f.serialize()
    return control_flood(port, make)


def read_floods(port, make):
    # Frames that ask for no answer, by the hundred thousand: the connection keeps serving.
    c = Client(port)
    c.send(make() * 100000)
    c.send(c.request(1, "GET", "/kelvra/version"))
    return summary(c.collect(ended(1), timeout=20))


def window_update_flood(port):
    return read_floods(port, lambda: WindowUpdateFrame(0, window_increment=1).serialize())


def priority_flood(port):
    return read_floods(port, lambda: PriorityFrame(201, depends_on=0, stream_weight=16)
                       .serialize())


def zero_window(port):
    # A reader that never opens its window: the answer's head comes, no DATA, and the
    # connection ends once ServerTimeOut has passed.
    c = Client(port, {SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    started = time.monotonic()
    c.send(c.request(1, "GET", "/static/large.bin"))
    seen = c.collect(lambda f, s: False, timeout=15)
    result = summary(seen)
    result["seconds"] = round(time.monotonic() - started, 1)
    return result


def interleaved(port):
    # Two large answers on one connection share it: the second's DATA begins before the
    # first's ends.
    c = Client(port, {SettingsFrame.INITIAL_WINDOW_SIZE: 1 << 24})
    c.send(WindowUpdateFrame(0, window_increment=(1 << 30)).serialize())
    c.send(c.request(1, "GET", "/static/large.bin") + c.request(3, "GET", "/static/large.bin"))
    order = []

    def until(frame, seen):
        if isinstance(frame, DataFrame) and frame.data:
            if not order or order[-1] != frame.stream_id:
                order.append(frame.stream_id)
        return all(stream in seen["bodies"] and seen["bodies"][stream] == 1 << 20
                   for stream in (1, 3))
    result = summary(c.collect(until, timeout=20))
    result["turns"] = len(order)
    return result


def protocol_error(port):
    # DATA on stream 0 is a connection error (RFC 9113 section 6.1).
    c = Client(port)
    # Built by hand: hyperframe refuses to make it.
    c.send(b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x")
    return summary(c.collect(goaway))


def bad_path(port):
    c = Client(port)
    c.send(c.request(1, "GET", "/a#b"))
    first = c.collect(ended(1))
    c.send(c.request(3, "GET", "/a%zz"))
    second = c.collect(ended(3))
    c.send(c.request(5, "GET", "/kelvra/version"))
    third = c.collect(ended(5))
    return {"fragment": summary(first), "escape": summary(second), "after": summary(third)}


def drain_midstream(port):
    # A stream whose body is still coming when the drain begins: GOAWAY names it, it is
    # answered once its body ends, then the connection closes. The test signals the service
    # after the first line.
    c = Client(port)
    c.send(c.request(1, "POST", "/kelvra/workflow", end_stream=False,
                     extra=[("content-length", "4"), FORM]))
    # Frames are taken in order: once the PING is answered, the stream is open.
    c.send(PingFrame(0, opaque_data=b"drainnow").serialize())
    c.collect(lambda f, s: isinstance(f, PingFrame) and "ACK" in f.flags, timeout=5)
    print("ready", flush=True)
    seen = c.collect(goaway, timeout=10)
    c.send(DataFrame(1, data=b"a=12", flags=["END_STREAM"]).serialize())
    rest = c.collect(lambda f, s: False, timeout=10)
    return {"goaway": seen["goaway"], "statuses": summary(rest)["statuses"],
            "closed": rest["closed"]}


CASES = {name: fn for name, fn in globals().items() if callable(fn) and name in (
    "rapid_reset", "stream_flood", "stream_flood_past_a_known_limit", "body_past_limit", "declared_body_past_limit",
    "continuation_flood", "hpack_bomb", "ping_flood", "settings_flood",
    "window_update_flood", "priority_flood", "interleaved", "zero_window", "protocol_error", "bad_path",
    "drain_midstream")}

if __name__ == "__main__":
    print(json.dumps(CASES[sys.argv[2]](int(sys.argv[1]))), flush=True)
