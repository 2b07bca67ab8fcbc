#!/usr/bin/env python3
"""Renders the API documentation page /swagger/ of the real service in headless Chromium.

Checks that the rendered page lists every operation of the interface (method and path as the
page shows them) and keeps a screenshot under the build directory for a person to look at.
Then, driving the page through the DevTools protocol, presses "Try it out" and "Execute" on
every operation, directly and through a proxy that mounts the service under a path prefix,
and checks each answer's status and body and, from the service's echo lines, which action
answered.

Environment (ctest sets the first three):
  KELVRA_BINARY       the service binary
  KELVRA_SOURCE_DIR   the repository, whose swagger/ directory the service is given
  KELVRA_ARTEFACT_DIR where swagger.png (and, on failure, the rendered DOM) is written;
                      default: the current directory
  CHROMIUM            the browser to use; default: chromium on PATH
With --url URL the page is read from an already running server instead of the binary, and
only its listing is checked.
"""

import argparse
import html.parser
import http.client
import http.server
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

EXPECTED_OPERATIONS = {
    ("GET", "/kelvra/version"),
    ("GET", "/kelvra/version.json"),
    ("POST", "/kelvra/workflow"),
    ("GET", "/kelvra/workflow/{workflowId}"),
    ("DELETE", "/kelvra/workflow/{workflowId}"),
    ("GET", "/kelvra/workflow/find/{query}"),
}

# What "Execute" must bring for each operation: the path parameters typed in, the status, the
# JSON body and the line the action echoes (None: it echoes nothing). Each run types values
# of its own, so the echo lines tell the runs and the actions apart.
def expectedAnswers(run):
    return {
        "getVersion": ({}, 200, {"version": "1"}, None),
        "getVersionJson": ({}, 200, {"version": "1"}, None),
        "createWorkflow": ({}, 200, {"Id": "?"}, None),
        "getWorkflow": ({"workflowId": f"{run}-get"}, 200, None, f"{run}-get"),
        "deleteWorkflow": ({"workflowId": f"{run}-delete"}, 200, None, f"{run}-delete"),
        "findWorkflows": ({"query": f"{run}-find"}, 200, None, f"{run}-find"),
    }


# Runs in the page: presses "Try it out", types the parameters and presses "Execute" on every
# operation, one after another; gives back what the page shows of each answer.
EXECUTE_ALL = r"""
(async (parameters) => {
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const until = async (probe, what) => {
    for (const end = Date.now() + 15000; Date.now() < end; await sleep(50)) {
      const found = probe();
      if (found) return found;
    }
    throw new Error("waited in vain for " + what);
  };
  const type = (input, value) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", {bubbles: true}));
  };
  await until(() => document.querySelectorAll(".opblock").length, "the operations");
  const answers = {};
  for (const block of document.querySelectorAll(".opblock")) {
    const id = block.id.replace(/^operations-[^-]*-/, "");
    block.querySelector(".opblock-summary-control").click();
    (await until(() => block.querySelector(".try-out__btn"), id + ": Try it out")).click();
    await until(() => block.querySelector(".execute"), id + ": Execute");
    const typed = Object.entries(parameters[id] || {});
    for (const [name, value] of typed) {
      type(await until(() => block.querySelector(`tr[data-param-name="${name}"] input`),
                       id + ": " + name), value);
    }
    // The page takes typed text in after a pause of its own (a debounced input).
    if (typed.length) await sleep(1000);
    block.querySelector(".execute").click();
    const status = await until(
        () => block.querySelector(".live-responses-table tbody .response-col_status"),
        id + ": answer");
    // The answer's body comes first, its header fields after.
    const body = block.querySelector(".live-responses-table tbody .response-col_description pre");
    const url = block.querySelector(".request-url pre");
    answers[id] = {status: status.textContent.trim(), body: body ? body.textContent : "",
                   url: url ? url.textContent.trim() : ""};
  }
  return answers;
})
"""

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


class DevTools:
    """Chromium driven through the DevTools protocol over a pipe (file descriptors 3 and 4)."""

    def __init__(self, chromium, profile):
        commands_read, self._commands = os.pipe()
        self._events, events_write = os.pipe()

        def intoPlace():
            read, write = os.dup(commands_read), os.dup(events_write)
            os.dup2(read, 3)
            os.dup2(write, 4)

        args = [chromium, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-quic", "--no-proxy-server",
                f"--user-data-dir={profile}", "--remote-debugging-pipe", "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self._process = subprocess.Popen(args, preexec_fn=intoPlace, pass_fds=(3, 4),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(commands_read)
        os.close(events_write)
        self._pending = b""
        self._next = 0

    def call(self, method, params=None, session=None, seconds=60):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + seconds
        while True:
            while b"\0" in self._pending:
                text, self._pending = self._pending.split(b"\0", 1)
                reply = json.loads(text)
                if reply.get("id") == self._next:
                    if "error" in reply:
                        raise Failure(f"DevTools {method}: {reply['error']}")
                    return reply["result"]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._events], [], [], left)[0]:
                raise Failure(f"DevTools {method}: no answer within {seconds} s")
            chunk = os.read(self._events, 1 << 20)
            if not chunk:
                raise Failure(f"chromium ended during {method}")
            self._pending += chunk

    def close(self):
        self._process.kill()
        self._process.wait()
        os.close(self._commands)
        os.close(self._events)


def executeAll(chromium, profile, page, run):
    """Presses Execute on every operation of the page; returns the answers by operation."""
    parameters = {op: params for op, (params, *_) in expectedAnswers(run).items()}
    browser = DevTools(chromium, profile)
    try:
        target = browser.call("Target.createTarget", {"url": page})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        # The page may still be loading: evaluate once it has its operations.
        for _ in range(300):
            ready = browser.call("Runtime.evaluate", {
                "expression": "typeof window.ui === 'object' && "
                              "document.querySelectorAll('.opblock').length",
                "returnByValue": True}, session)
            if ready["result"].get("value"):
                break
            time.sleep(0.05)
        done = browser.call("Runtime.evaluate", {
            "expression": f"{EXECUTE_ALL}({json.dumps(parameters)})",
            "awaitPromise": True, "returnByValue": True}, session, seconds=120)
    finally:
        browser.close()
    if "exceptionDetails" in done:
        details = done["exceptionDetails"]
        raise Failure(f"pressing Execute failed: {details.get('exception', details)}")
    return done["result"]["value"]


def checkAnswers(answers, run, base):
    """The problems of one run's answers: status, body and the URL the page requested."""
    problems = []
    for op, (_, status, body, _) in expectedAnswers(run).items():
        got = answers.get(op)
        if not got:
            problems.append(f"{run} {op}: no answer shown")
            continue
        try:
            parsed = json.loads(got["body"])
        except ValueError:
            parsed = f"not JSON: {got['body'][:80]!r}"
        # The status cell may add a word of its own ("404 Undocumented").
        shown = got["status"].split()[0] if got["status"] else ""
        if shown != str(status) or parsed != body:
            problems.append(f"{run} {op}: {shown} {parsed!r}, wanted {status} {body!r}")
        if not got["url"].startswith(base):
            problems.append(f"{run} {op}: requested {got['url']}, not under {base}")
    return problems


def checkEchoes(output, runs):
    """The actions that answered, from their echo lines: those wanted, each once."""
    header = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} ")
    echoes = sorted(line for line in output.split("\n")[:-1] if not header.match(line))
    wanted = sorted(echo for run in runs for *_, echo in expectedAnswers(run).values() if echo)
    if echoes != wanted:
        return [f"echo lines {echoes}, wanted {wanted}"]
    return []


class MountingProxy(http.server.ThreadingHTTPServer):
    """A reverse proxy that serves the service under /app/, as nginx with a location would."""

    def __init__(self, service_port):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do(self):
                if not self.path.startswith("/app/"):
                    self.send_error(404, "outside the mount /app/")
                    return
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                upstream = http.client.HTTPConnection("127.0.0.1", outer.service_port, timeout=30)
                headers = {k: v for k, v in self.headers.items() if k.lower() != "host"}
                upstream.request(self.command, self.path[4:], body, headers)
                answer = upstream.getresponse()
                content = answer.read()
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("connection", "transfer-encoding", "content-length"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)
                upstream.close()

            do_GET = do_POST = do_DELETE = do_PUT = do_HEAD = do

            def log_message(self, *args):
                pass

        self.service_port = service_port
        super().__init__(("127.0.0.1", 0), Handler)


def executeEverywhere(chromium, port, scratch, output):
    """Execute on every operation, directly and through the mounting proxy."""
    problems = []
    direct = executeAll(chromium, os.path.join(scratch, "profile-direct"),
                        f"http://127.0.0.1:{port}/swagger/", "direct")
    problems += checkAnswers(direct, "direct", f"http://127.0.0.1:{port}/kelvra/")
    proxy = MountingProxy(port)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        mounted_base = f"http://127.0.0.1:{proxy.server_address[1]}/app/"
        mounted = executeAll(chromium, os.path.join(scratch, "profile-mounted"),
                             mounted_base + "swagger/", "mounted")
        problems += checkAnswers(mounted, "mounted", mounted_base + "kelvra/")
    finally:
        proxy.shutdown()
        proxy.server_close()
    if output is not None:
        problems += checkEchoes(output(), ("direct", "mounted"))
    if problems:
        raise Failure("Try it out:\n  " + "\n  ".join(problems))
    print("Try it out: every operation answered as documented, directly and under /app/")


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

    def output():
        with open(out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def logs():
        return "service output:\n" + output()

    try:
        waitForPort(port, process, logs)
        try:
            checkPage(f"http://127.0.0.1:{port}/swagger/", artefacts, scratch)
            executeEverywhere(findChromium(), port, scratch, output)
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
    print("swagger page: all operations listed and answered")
    return 0


if __name__ == "__main__":
    sys.exit(main())
