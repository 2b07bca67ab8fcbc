#!/usr/bin/env python3
"""The install tree of `cmake --install`, tried as an operator would.

  install_test.py tree   installs into a temporary prefix, checks that every file the service
                         needs is there, starts the installed service from its directory with
                         the example settings (on a port the system picks) and fetches
                         /swagger/, a Swagger UI file and /kelvra/version; the installed
                         kelvra-check finds nothing to report there
  install_test.py unit   installs likewise, checks the unit's check, state and log directories,
                         and runs `systemd-analyze verify` on the systemd unit; exits 77
                         (skipped) when systemd-analyze is missing

Environment (ctest sets both): KELVRA_BUILD_DIR, the build to install; CMAKE_COMMAND, cmake.
"""

import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
SHARE = os.path.join("share", "kelvra-workflow")
TREE = (
    "bin/kelvra-workflow",
    "bin/kelvra-check",
    SHARE + "/swagger/index.html",
    SHARE + "/swagger/index.js",
    SHARE + "/swagger/openapi.json",
    SHARE + "/swagger/swagger-ui-bundle.js",
    SHARE + "/swagger/swagger-ui-standalone-preset.js",
    SHARE + "/swagger/swagger-ui.css",
    SHARE + "/static",
    SHARE + "/conf/app.conf.example",
    SHARE + "/packaging/kelvra-workflow.service",
    SHARE + "/packaging/kelvra-workflow.logrotate",
)
UNIT = os.path.join(SHARE, "packaging", "kelvra-workflow.service")


class Failure(Exception):
    pass


def install(prefix):
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    build = os.environ["KELVRA_BUILD_DIR"]
    done = subprocess.run([cmake, "--install", build, "--prefix", prefix],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure("cmake --install failed:\n" + done.stdout + done.stderr)


def listening_port(pid):
    """The TCP port the process listens on, from its socket descriptors and /proc/net/tcp*."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                        return int(fields[1].rsplit(":", 1)[1], 16)
        except FileNotFoundError:
            continue
    return None


def fetch(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def check_tree(prefix):
    missing = [path for path in TREE if not os.path.exists(os.path.join(prefix, path))]
    if missing:
        raise Failure("missing from the install tree: " + ", ".join(missing))

    workdir = os.path.join(prefix, SHARE)
    with open(os.path.join(workdir, "conf", "app.conf.example")) as example:
        settings = example.read()
    # Port 0: the system picks a free one, read back from /proc.
    with open(os.path.join(workdir, "conf", "app.conf"), "w") as conf:
        conf.write(re.sub(r"(?m)^HTTPPort = .*$", "HTTPPort = 0",
                          re.sub(r"(?m)^HTTPAddr =.*$", "HTTPAddr = 127.0.0.1:0", settings)))

    checked = subprocess.run([os.path.join(prefix, "bin", "kelvra-check")], cwd=workdir,
                             capture_output=True, text=True, timeout=60)
    if checked.returncode != 0 or checked.stdout or checked.stderr:
        raise Failure("kelvra-check in the install tree: status %d\n%s%s"
                      % (checked.returncode, checked.stdout, checked.stderr))

    out_path = os.path.join(prefix, "stdout.log")
    with open(out_path, "w") as out, open(os.path.join(prefix, "stderr.log"), "w") as err:
        service = subprocess.Popen([os.path.join(prefix, "bin", "kelvra-workflow")],
                                   cwd=workdir, stdout=out, stderr=err)
    try:
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            if service.poll() is not None:
                with open(out_path) as out:
                    raise Failure("the installed service exited with status %d:\n%s"
                                  % (service.returncode, out.read()))
            port = listening_port(service.pid)
            time.sleep(0.02)
        if port is None:
            raise Failure("the installed service did not listen within 30 s")

        status, body = fetch(port, "/swagger/")
        if status != 200 or b"swagger-ui" not in body:
            raise Failure("GET /swagger/: %d %r" % (status, body[:200]))
        status, body = fetch(port, "/swagger/swagger-ui-bundle.js")
        if status != 200 or not body:
            raise Failure("GET /swagger/swagger-ui-bundle.js: %d, %d bytes" % (status, len(body)))
        status, body = fetch(port, "/kelvra/version")
        if status != 200 or body != b'{"version":"1"}':
            raise Failure("GET /kelvra/version: %d %r" % (status, body))
    finally:
        service.kill()
        service.wait()


# The unit runs the check with --bind before the service, gives the service the state directory
# that the example settings cache automatic certificates in, and the log directory.
UNIT_LINES = (
    "ExecStartPre=%s/bin/kelvra-check --bind",
    "StateDirectory=kelvra-workflow",
    "LogsDirectory=kelvra-workflow",
    "RestartPreventExitStatus=2",
)


def check_unit(prefix):
    with open(os.path.join(prefix, UNIT)) as unit_file:
        lines = unit_file.read().splitlines()
    for wanted in UNIT_LINES:
        if (wanted % prefix if "%s" in wanted else wanted) not in lines:
            raise Failure("the unit has no line " + wanted)
    with open(os.path.join(prefix, SHARE, "conf", "app.conf.example")) as example:
        if "TLSCacheDir = /var/lib/kelvra-workflow" not in example.read().splitlines():
            raise Failure("the example settings do not cache certificates in the state directory")
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("skipped: systemd-analyze is not installed, so the unit cannot be verified")
        sys.exit(SKIPPED)
    unit = os.path.join(prefix, UNIT)
    done = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, timeout=60)
    # Unknown keys are only reported, with status 0: any line about the unit fails too.
    about_unit = [line for line in (done.stdout + done.stderr).splitlines()
                  if "kelvra-workflow" in line]
    if done.returncode != 0 or about_unit:
        raise Failure("systemd-analyze verify %s: status %d\n%s%s"
                      % (unit, done.returncode, done.stdout, done.stderr))


def main():
    parts = {"tree": check_tree, "unit": check_unit}
    if len(sys.argv) != 2 or sys.argv[1] not in parts:
        print("usage: install_test.py tree|unit", file=sys.stderr)
        return 2
    prefix = tempfile.mkdtemp(prefix="kelvra-install-")
    try:
        install(prefix)
        parts[sys.argv[1]](prefix)
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
