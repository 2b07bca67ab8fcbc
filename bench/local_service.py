"""What the bench scripts share for a service they start on the loopback themselves."""
import os
import resource
import socket
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_descriptor_limit(connections=0):
    """Lifts this process's descriptor limit to its hard limit; exits when that leaves no room for
    `connections` of them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < connections + 100:
        sys.exit(f"the descriptor limit {hard} is below {connections} connections")


def wait_for_port(port, seconds=4):
    """Returns once something accepts connections on the port, or the time is up."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.02)


def tls_listener_settings(work, port):
    """Settings lines of a TLS listener on the port alone, with a P-256 pair made into
    `work`/conf."""
    cert, key = (os.path.join(work, "conf", n) for n in ("cert.pem", "key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return ("EnableHTTP = false\nEnableHTTPS = true\nHTTPSAddr = 127.0.0.1\n"
            f"HTTPSPort = {port}\nHTTPSCertFile = {cert}\nHTTPSKeyFile = {key}\n")


def memory_kib(pid, field="VmRSS"):
    """A memory figure of the process from /proc/<pid>/status, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def build_malloc_trim(work):
    """bench/malloc_trim.c built into `work`; its path, for LD_PRELOAD."""
    trim = os.path.join(work, "malloc_trim.so")
    subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-pthread",
                    os.path.join(BENCH, "malloc_trim.c"), "-o", trim], check=True)
    return trim
