#!/usr/bin/env python3
"""Renders the API documentation page /swagger/ of the real service in headless Chromium.

Checks that the rendered page lists every operation of the interface (method and path as the
page shows them) and keeps a screenshot under the build directory for a person to look at.

Environment (ctest sets the first three):
  KELVRA_BINARY       the service binary
  KELVRA_SOURCE_DIR   the repository, whose swagger/ directory the service is given
  KELVRA_ARTEFACT_DIR where swagger.png (and, on failure, the rendered DOM) is written;
                      default: the current directory
  CHROMIUM            the browser to use; default: chromium on PATH
With --url URL the page is read from an already running server instead of the binary.
"""

import argparse
import html.parser
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

EXPECTED_OPERATIONS = {
    ("GET", "/kelvra/version"),
    ("GET", "/kelvra/version.json"),
    ("POST", "/kelvra/workflow"),
    ("GET", "/kelvra/workflow/{workflowId}"),
    ("DELETE", "/kelvra/workflow/{workflowId}"),
    ("GET", "/kelvra/workflow/find/{query}"),
}

# Copied from the npm package by the build; without them the page stays blank.
UI_FILES = ("swagger-ui-bundle.js", "swagger-ui-standalone-preset.js", "swagger-ui.css")

VOID_TAGS = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
             "source", "track", "wbr"}


class Failure(Exception):
    pass


class OperationCollector(html.parser.HTMLParser):
    """Collects (method, path) from the summaries of the rendered operation blocks."""

    def __init__(self):
        super().__init__()
        self.operations = []
        self.failure_messages = []
        self._method = None
        self._field = None  # "method", "path" or "error" while inside such an element
        self._depth = 0
        self._text = []

    def handle_starttag(self, tag, attrs):
        if self._field:
            if tag not in VOID_TAGS:
                self._depth += 1
            return
        classes = (dict(attrs).get("class") or "").split()
        for css, field in (("opblock-summary-method", "method"),
                           ("opblock-summary-path", "path"),
                           ("errors-wrapper", "error")):
            if css in classes and tag not in VOID_TAGS:
                self._field, self._depth, self._text = field, 1, []

    def handle_endtag(self, tag):
        if not self._field or tag in VOID_TAGS:
            return
        self._depth -= 1
        if self._depth:
            return
        # The path is split into several text nodes at its slashes; error texts are blocks.
        text = "".join(self._text).replace("\u200b", "").strip()
        if self._field == "method":
            self._method = text
        elif self._field == "path":
            self.operations.append((self._method, text))
            self._method = None
        else:
            self.failure_messages.append(" ".join(" ".join(self._text).split()))
        self._field = None

    def handle_data(self, data):
        if self._field:
            self._text.append(data)


def freePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def waitForPort(port, process, logs, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure(f"the service exited with status {process.returncode}\n{logs()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise Failure(f"the service did not listen on port {port} within {seconds} s\n{logs()}")


def findChromium():
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not chromium:
        raise Failure("chromium not found: scripts/setup installs Debian's chromium; "
                      "or set CHROMIUM to a Chromium binary")
    return chromium


def runChromium(chromium, profile, url, extra):
    args = [
        chromium, "--headless", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-quic", "--no-proxy-server", f"--user-data-dir={profile}",
        "--virtual-time-budget=10000", *extra, url,
    ]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium refuses to start as root with its sandbox
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        raise Failure(f"chromium did not finish within 90 s on {url}")
    if done.returncode != 0:
        raise Failure(f"chromium exited with status {done.returncode}\n{done.stderr}")
    return done.stdout


def checkPage(url, artefacts, scratch):
    chromium = findChromium()
    dom = runChromium(chromium, os.path.join(scratch, "profile-dom"), url, ["--dump-dom"])
    collector = OperationCollector()
    collector.feed(dom)
    found = set(collector.operations)
    screenshot = os.path.join(artefacts, "swagger.png")
    runChromium(chromium, os.path.join(scratch, "profile-shot"), url,
                [f"--screenshot={screenshot}", "--window-size=1280,2000", "--hide-scrollbars"])
    print(f"screenshot: {screenshot}")
    problems = []
    if collector.failure_messages:
        problems.append("the page reports: " + "; ".join(collector.failure_messages))
    if len(collector.operations) != len(found):
        problems.append(f"operations listed more than once: {sorted(collector.operations)}")
    if found != EXPECTED_OPERATIONS:
        problems.append(f"missing operations: {sorted(EXPECTED_OPERATIONS - found)}; "
                        f"unexpected: {sorted(found - EXPECTED_OPERATIONS)}")
    if problems:
        dump = os.path.join(artefacts, "swagger-dom.html")
        with open(dump, "w", encoding="utf-8") as f:
            f.write(dom)
        raise Failure("\n".join(problems) + f"\nrendered DOM kept in {dump}")
    for method, path in sorted(found, key=lambda op: (op[1], op[0])):
        print(f"listed: {method} {path}")


def serveAndCheck(binary, source_dir, artefacts, scratch):
    swagger = os.path.join(source_dir, "swagger")
    missing = [f for f in UI_FILES if not os.path.isfile(os.path.join(swagger, f))]
    if missing:
        raise Failure(f"{', '.join(missing)} missing in {swagger}: "
                      "run scripts/setup and build (the build copies them from node_modules)")
    if not binary or not os.access(binary, os.X_OK):
        raise Failure(f"service binary not found: {binary!r} (set KELVRA_BINARY)")

    workdir = os.path.join(scratch, "service")
    os.makedirs(os.path.join(workdir, "conf"))
    os.symlink(swagger, os.path.join(workdir, "swagger"))
    port = freePort()
    with open(os.path.join(workdir, "conf", "app.conf"), "w") as f:
        f.write(f"HTTPAddr = 127.0.0.1\nHTTPPort = {port}\n")

    out_path = os.path.join(scratch, "service.out")
    with open(out_path, "wb") as out:
        process = subprocess.Popen([binary], cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT)

    def logs():
        with open(out_path, encoding="utf-8", errors="replace") as f:
            return "service output:\n" + f.read()

    try:
        waitForPort(port, process, logs)
        try:
            checkPage(f"http://127.0.0.1:{port}/swagger/", artefacts, scratch)
        except Failure as failure:
            raise Failure(f"{failure}\n{logs()}")
    finally:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.environ.get("KELVRA_BINARY"))
    parser.add_argument("--source-dir",
                        default=os.environ.get("KELVRA_SOURCE_DIR",
                                               os.path.dirname(os.path.dirname(here))))
    parser.add_argument("--artefacts", default=os.environ.get("KELVRA_ARTEFACT_DIR", os.getcwd()))
    parser.add_argument("--url", help="check this page instead of starting the binary")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="swagger-page-") as scratch:
        artefacts = options.artefacts
        os.makedirs(artefacts, exist_ok=True)
        try:
            if options.url:
                checkPage(options.url, artefacts, scratch)
            else:
                serveAndCheck(options.binary, options.source_dir, artefacts, scratch)
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1
    print("swagger page: all operations listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
