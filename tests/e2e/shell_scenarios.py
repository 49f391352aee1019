#!/usr/bin/python3
"""End-to-end scenarios of the real program, driven through WebKitWebDriver.

Each scenario starts the program (built with TAVRO_AUTOMATION) with --automation in its own
temporary HOME and XDG folders, drives the real main window, saves a screenshot under the artifact
folder and stops the program. Waits are conditions with generous deadlines, never fixed sleeps, so
a loaded machine makes a scenario slower, not flaky.

Scenarios that talk to the service run inside a private mount and network namespace (root only):
the service's host names resolve to 127.0.0.1 through a bind-mounted hosts file, a bind-mounted CA
bundle adds a CA made for the run, and a local HTTPS server (with the WebSocket endpoint "/ws")
answers on port 443, so the program reaches it exactly as it reaches the real service, with no
switch of its own.

Usage: shell_scenarios.py --binary PATH --artifacts DIR SCENARIO
Usage: shell_scenarios.py --binary PATH --artifacts DIR [--cmake PATH --build-dir DIR] SCENARIO
"""
import argparse
import base64
import filecmp
import hashlib
import http.server
import base64
import hashlib
import http.client
import io
import json
import os
import re
import shutil
import signal
import socket
import ssl
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zipfile

from selenium import webdriver
from selenium.webdriver.remote.webdriver import WebDriver as RemoteWebDriver
from selenium.webdriver.webkitgtk.service import Service as WebKitGTKService
from selenium.webdriver.support.ui import WebDriverWait

DEADLINE = 90  # seconds for any one condition on a loaded 2-core machine
PROGRAM_NAME = "tavro"
SKIPPED = 77  # the exit code CTest reads as a skipped test
NAMESPACE_ENV = "TAVRO_E2E_SERVICE_DIR"
SERVICE_HOSTS = ("api.tavro.im", "id.tavro.im", "tavro.im")
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class Desktop:
    """A private home and XDG folders for one run of the program."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix="tavro-e2e-" + name + "-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        for folder in (self.home, self.runtime):
            os.makedirs(folder, mode=0o700)
        self.env = {
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
        }
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        # The driver starts the program with the driver's own environment; the sign-in's own
        # variable is not inherited from whoever runs the tests.
        os.environ.update(self.env)
        os.environ.pop("TAVRO_SIGNIN_SCHEME", None)

    def install_url_handler(self, record_file):
        """Makes a script the desktop's handler of https links; it appends each URL it gets."""
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        script = os.path.join(self.root, "record-url.sh")
        with open(script, "w") as out:
            out.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % record_file)
        os.chmod(script, 0o755)
        with open(os.path.join(applications, "tavro-e2e-browser.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                      "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n"
                      % script)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as out:
            out.write("[Default Applications]\nx-scheme-handler/https=tavro-e2e-browser.desktop\n"
                      "x-scheme-handler/http=tavro-e2e-browser.desktop\n")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for(description, condition, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + description)
        time.sleep(0.1)


class Shell:
    """The program under WebDriver."""

    def __init__(self, binary, artifacts, scenario, log_path=None):
        """log_path: a file that receives the driver's output and the program's standard error,
        which the program inherits from the driver."""
        self.binary = binary
        self.artifacts = artifacts
        self.scenario = scenario
        self.log_path = log_path
        self.ended = False
        self.start_session()

    def start_session(self):
        # A session started after a quit is this run's program again, to be stopped in its turn.
        self.ended = False
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.binary
        options.add_argument("--automation")
        options.set_capability("browserName", PROGRAM_NAME)
        self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver",
                                          options=options, service_log_path=self.log_path)
        self.driver.set_script_timeout(DEADLINE)
        self.wait_for_page()

    def attach_session(self, target):
        """A session with a program that is already running: the one whose remote inspector
        listens on `target` ("address:port"), as a program started by a driver and then started
        again by itself does, with the driver's environment."""
        self.ended = False
        options = webdriver.WebKitGTKOptions()
        options.set_capability("browserName", PROGRAM_NAME)
        service = WebKitGTKService("/usr/bin/WebKitWebDriver", log_path=self.log_path,
                                   service_args=["--target=" + target])
        service.start()
        try:
            self.driver = RemoteWebDriver(command_executor=service.service_url, options=options)
        except Exception:
            service.stop()
            raise
        # Stopped with the session, as the driver of a started program stops its own.
        quit_session = self.driver.quit

        def quit_and_stop():
            try:
                quit_session()
            finally:
                service.stop()
        self.driver.quit = quit_and_stop
        self.driver.set_script_timeout(DEADLINE)
        self.wait_for_page()

    def wait_for_page(self):
        WebDriverWait(self.driver, DEADLINE, poll_frequency=0.2).until(
            lambda d: d.execute_script(
                "return document.readyState === 'complete' && !!window.__TAVRO__"
                " && location.protocol === 'app:'"))

    def invoke(self, command, args=None):
        """Calls a command from the page; answers {'ok': value} or {'error': value}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TAVRO__.invoke(arguments[0], arguments[1] || {})"
            ".then((value) => done({ok: value === undefined ? null : value}),"
            "      (error) => done({error}));", command, args)

    def screenshot(self, name=None):
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, (name or self.scenario) + ".png")
        self.driver.save_screenshot(path)
        print("screenshot:", path)

    def quit(self, desktop):
        # Ending the session closes the windows, but the main window only hides on a close request,
        # so the program outlives the session; it is stopped here, by its own process id, or it
        # would hold the test's output open.
        if self.ended:
            return
        self.ended = True
        try:
            self.driver.quit()
        except Exception as error:
            print("session end:", type(error).__name__)
        pid = program_pid(desktop)
        if pid is None:
            return
        try:
            os.kill(int(pid), signal.SIGTERM)
            wait_for("the program to end", lambda: program_pid(desktop) is None, deadline=30)
        except AssertionError:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


def scenario_start_page(shell, desktop):
    driver = shell.driver
    assert driver.current_url.startswith("app://localhost/"), driver.current_url
    # The page's own inline script carries a hash in the policy and ran.
    assert driver.execute_script("return document.documentElement.dataset.host") == "shell"
    assert driver.execute_script("return window.__TAVRO__.os") == "linux"
    # An inline script without its hash is refused by the policy.
    refused = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "let violation = null;"
        "document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });"
        "const s = document.createElement('script');"
        "s.textContent = 'window.__unhashed_ran = true;';"
        "document.head.appendChild(s);"
        "setTimeout(() => done({ran: window.__unhashed_ran === true, violation}), 200);")
    assert refused["ran"] is False, refused
    assert refused["violation"] and refused["violation"].startswith("script-src"), refused
    shell.screenshot()


def scenario_command_round_trip(shell, desktop):
    assert shell.invoke("take_pending_route") == {"ok": None}
    # A name no window is granted is refused by the permission check before any command runs.
    assert shell.invoke("no_such_command") == {
        "error": "Command no_such_command not allowed by ACL"}
    # A name is matched byte for byte: a granted name with a NUL after it is another name, refused
    # whole, and the page gets the refusal with the NUL in it; the same through ipc://localhost/.
    refusal = "Command take_pending_route\u0000 not allowed by ACL"
    nul = shell.invoke("take_pending_route\u0000")
    assert nul == {"error": refusal}, nul
    raw_nul = shell.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__TAVRO__.invoke('take_pending_route\\u0000', {}, {body: new Uint8Array([1])})"
        ".then((value) => done({ok: value}), (error) => done({error}));")
    assert raw_nul == {"error": refusal}, raw_nul
    exact = shell.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__TAVRO__.invoke('take_pending_route\\u0000').then(() => done('answered'),"
        " (error) => done(JSON.stringify(error)));")
    assert exact == '"Command take_pending_route\\u0000 not allowed by ACL"', exact
    # A lone surrogate after the name is refused too, never read as the name before it.
    surrogate = shell.invoke("take_pending_route\ud800")
    assert surrogate == {
        "error": "invalid IPC message: `command` is not well-formed Unicode text"}, surrogate
    focused = shell.invoke("window_focused")
    assert "ok" in focused and isinstance(focused["ok"], bool), focused
    # A call with a raw body goes through ipc://localhost/ to the command road, and the road's
    # answer (here its error: no request descriptor) comes back to the page.
    raw = shell.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__TAVRO__.invoke('cloud_api_bytes', {}, {headers: {'x-test': '1'},"
        " body: new Uint8Array([0, 1, 2, 255])})"
        ".then((value) => done({ok: value}), (error) => done({error}));")
    print("raw call answered:", raw)
    assert isinstance(raw.get("error"), str) and not raw["error"].startswith("ipc:"), raw
    # A body over its command's limit is refused by the page's bridge in the shell's words, before
    # it is sent: the promise is settled before any answer could have come (a few turns of the
    # page's own microtasks, no input or output in between).
    over_limit = shell.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "let outcome = 'not settled before anything was sent';"
        "window.__TAVRO__.invoke('cloud_api_bytes', {}, {headers: {'tavro-request':"
        " JSON.stringify({method: 'POST', path: '/pq/batch'})},"
        " body: new Uint8Array(16842753)}).then(() => { outcome = 'answered'; },"
        " (error) => { outcome = {error}; });"
        "Promise.resolve().then(() => 0).then(() => 0).then(() => done(outcome));")
    assert over_limit == {"error": "cloud_api_bytes: request too large"}, over_limit
    # Long arguments go in pieces and come back whole.
    long_text = shell.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "const path = '/' + 'x'.repeat(3000000);"
        "window.__TAVRO__.invoke('reveal_file', {path}).then(() => done('answered'),"
        " (error) => done(error));")
    assert long_text == "not a file Tavro saved", long_text
    shell.screenshot()


def scenario_document_window_acl(shell, desktop):
    driver = shell.driver
    main_handle = driver.current_window_handle
    assert shell.invoke("open_doc_window", {"page": "docs", "id": "e2e-doc"}) == {"ok": None}
    handle = wait_for("the document window", lambda: next(
        (h for h in driver.window_handles if h != main_handle), None))
    driver.switch_to.window(handle)
    shell.wait_for_page()
    assert "/w/docs/" in driver.current_url, driver.current_url
    refused = shell.invoke("clear_session")
    assert refused == {"error": "Command clear_session not allowed by ACL"}, refused
    shell.screenshot()


# Every body a page can send to the program's own schemes, every way it can send it, from every
# kind of realm a page can reach. WebKit dies handing over a body that holds a Blob (alone, a File,
# or inside a FormData or a form's file field), so the program must never ask for one: the app://
# handler asks for no body, and ipc:// carries no call and refuses every request unread (invoke's
# bodies go over the bridge's own road). The rows run in the realm named by the first argument;
# each answers what the page got: a response, a rejection, an exception, a form's end.
SCHEME_BODIES_RUNNER = r"""
async function runRows(realm, rows, size) {
  const urls = { app: "app://localhost/404.html", ipc: "ipc://localhost/web_bundle_status" };
  const deadline = 60000;  // a safety net only: every row waits for its own answer
  function body(kind) {
    const bytes = new realm.Uint8Array(size);
    for (let i = 0; i < size; i += 1) bytes[i] = (i * 7 + 3) & 0xff;
    const form = new realm.FormData();
    form.append("field", "value");
    switch (kind) {
      case "none": return undefined;
      case "text": return "tavro \u2713";
      case "bytes": return bytes;
      case "buffer": return bytes.buffer;
      case "view": return new realm.DataView(bytes.buffer, 1, size - 2);
      case "params": return new realm.URLSearchParams("a=1&b=2");
      case "form-data": return form;
      case "form-data-file": form.append("file", new realm.File([bytes], "a.bin")); return form;
      case "blob": return new realm.Blob([bytes]);
      case "empty-blob": return new realm.Blob([]);
      case "file": return new realm.File([bytes], "a.bin", { type: "application/octet-stream" });
      case "stream": return new realm.ReadableStream({ start(c) { c.enqueue(bytes); c.close(); } });
      case "disguised-blob": {
        // A Blob that claims to be an ArrayBuffer, to slip past a check of its type.
        const blob = new realm.Blob([bytes]);
        Object.setPrototypeOf(blob, realm.ArrayBuffer.prototype);
        Object.defineProperty(blob, "byteLength", { value: size });
        return blob;
      }
    }
    throw new Error("no body kind " + kind);
  }
  async function response(r) {
    return { status: r.status, outcome: r.headers.get("Tavro-Invoke-Outcome"),
             text: (await r.text()).slice(0, 200) };
  }
  function init(kind) {
    const made = { method: "POST", body: body(kind) };
    if (kind === "stream") made.duplex = "half";
    return made;
  }
  function submitForm(kind, url, n) {
    const doc = realm.document;
    const target = doc.createElement("iframe");
    target.name = "form-target-" + n;
    doc.body.append(target);
    const form = doc.createElement("form");
    form.method = "POST";
    form.action = url;
    form.target = target.name;
    if (kind !== "params") form.enctype = "multipart/form-data";
    const field = doc.createElement("input");
    field.name = "field";
    field.value = "value";
    form.append(field);
    if (kind === "form-data-file") {
      const file = doc.createElement("input");
      file.type = "file";
      file.name = "file";
      const chosen = new realm.DataTransfer();
      chosen.items.add(new realm.File([body("bytes")], "a.bin"));
      file.files = chosen.files;
      form.append(file);
    }
    doc.body.append(form);
    const answered = new Promise((resolve) => {
      target.addEventListener("load", () => resolve({ form: "loaded" }));
      doc.addEventListener("securitypolicyviolation",
                          (event) => resolve({ form: "refused by " + event.effectiveDirective }));
    });
    form.submit();
    return answered;
  }
  async function send(row, n) {
    const url = urls[row.scheme];
    switch (row.way) {
      case "fetch": return response(await realm.fetch(url, init(row.body)));
      case "request": return response(await realm.fetch(new realm.Request(url, init(row.body))));
      case "xhr": return new Promise((resolve) => {
        const xhr = new realm.XMLHttpRequest();
        xhr.open("POST", url);
        xhr.onload = () => resolve({ status: xhr.status,
                                     outcome: xhr.getResponseHeader("Tavro-Invoke-Outcome"),
                                     text: String(xhr.responseText).slice(0, 200) });
        xhr.onerror = () => resolve({ rejected: "xhr error" });
        xhr.send(body(row.body));
      });
      case "beacon": return { sent: realm.navigator.sendBeacon(url, body(row.body)) };
      case "form": return submitForm(row.body, url, n);
      case "invoke": {
        // A command every window may call.
        const value = await realm.__TAVRO__.invoke("get_current_mode", {},
                                                    { body: body(row.body) });
        return { resolved: typeof value };
      }
    }
    throw new Error("no way " + row.way);
  }
  const answers = [];
  for (let n = 0; n < rows.length; n += 1) {
    let answer;
    try {
      answer = await Promise.race([
        send(rows[n], n).catch((error) => ({
          rejected: typeof error === "string" ? error : String(error && error.name) })),
        new Promise((resolve) => setTimeout(() => resolve({ unanswered: true }), deadline)),
      ]);
    } catch (error) {
      answer = { threw: String(error && error.name) };
    }
    answers.push(answer);
  }
  return answers;
}
"""

SCHEME_BODIES_REALM = SCHEME_BODIES_RUNNER + r"""
const [realmName, rows, size, done] = arguments;
const frame = (attributes) => new Promise((resolve) => {
  const element = document.createElement("iframe");
  Object.assign(element, attributes);
  element.addEventListener("load", () => resolve(element.contentWindow), { once: true });
  document.body.append(element);
});
(async () => {
  if (realmName === "worker") {
    const source = runRows.toString() +
      "\nonmessage = async (e) => postMessage(await runRows(self, e.data.rows, e.data.size));";
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
    worker.onerror = (e) => done({ error: "worker: " + e.message });
    worker.onmessage = (e) => done(e.data);
    worker.postMessage({ rows, size });
    return;
  }
  let realm = window;
  if (realmName === "frame") realm = await frame({ src: "/404.html" });
  // An iframe of no source keeps its first document, about:blank; srcdoc gives about:srcdoc.
  if (realmName === "blank frame") realm = await frame({});
  if (realmName === "srcdoc frame") realm = await frame({ srcdoc: "<p>frame</p>" });
  done(await runRows(realm, rows, size));
})().catch((error) => done({ error: String(error) }));
"""

BODY_KINDS = ("none", "text", "bytes", "buffer", "view", "params", "form-data", "form-data-file",
              "blob", "empty-blob", "file", "stream", "disguised-blob")
BYTE_KINDS = ("bytes", "buffer", "view")
FORM_KINDS = ("params", "form-data", "form-data-file")
UNREAD_BODY = ("ipc: calls reach the shell only through window.__TAVRO__.invoke; this request "
               "was not read")


def scheme_body_rows(realm):
    """Every body kind x way x scheme a realm can send; only windows have forms and beacons, only
    the bridge's page has invoke."""
    ways = ["fetch", "request", "xhr"]
    if realm != "worker":
        ways += ["beacon", "form"]
    rows = []
    for scheme in ("app", "ipc"):
        for way in ways + (["invoke"] if realm in ("page", "document window") and scheme == "ipc"
                           else []):
            for kind in BODY_KINDS:
                if way == "form" and kind not in FORM_KINDS:
                    continue
                rows.append({"scheme": scheme, "way": way, "body": kind})
    return rows


def scheme_body_fault(row, answer):
    """What is wrong with a row's answer, or None."""
    scheme, way, kind = row["scheme"], row["way"], row["body"]
    if way == "beacon":
        # WebKit sends beacons over HTTP(S) only: it refuses them before any request is made.
        return None if answer.get("rejected") == "TypeError" else "not refused by WebKit"
    if kind == "stream" and way in ("fetch", "request"):
        # WebKit uploads no ReadableStream to a custom scheme: refused in the page.
        ok = answer.get("rejected") in ("NotSupportedError", "TypeError")
        return None if ok else "not refused by WebKit"
    if way == "form":
        # The policy's form-action keeps forms to the program's own origin.
        wanted = "loaded" if scheme == "app" else "refused by form-action"
        return None if answer.get("form") == wanted else "not " + wanted
    if way == "invoke":
        if kind == "none":
            return None if answer.get("resolved") == "string" else "the JSON call was not answered"
        if kind in BYTE_KINDS:
            # The bytes reached the command, which answers its mode.
            return None if answer.get("resolved") == "string" else "the bytes did not reach it"
        refusal = "invoke: body must be an ArrayBuffer, a typed array or a DataView"
        return None if answer.get("rejected") == refusal else "not refused by the bridge"
    if scheme == "app":
        # The bundle server answers by method and path; the body is never asked for.
        return None if answer.get("status") == 200 else "the page was not served"
    # A page's own request to ipc://: refused, its body unread, whatever it holds.
    if answer.get("status") == 403 and answer.get("outcome") == "error" and \
            answer.get("text") == json.dumps(UNREAD_BODY):
        return None
    return "not refused unread"


def run_scheme_body_rows(driver, realm):
    rows = scheme_body_rows(realm)
    answers = driver.execute_async_script(SCHEME_BODIES_REALM, realm, rows, 4096)
    assert isinstance(answers, list) and len(answers) == len(rows), (realm, answers)
    faults = []
    for row, answer in zip(rows, answers):
        fault = scheme_body_fault(row, answer)
        if fault is not None:
            faults.append("%s %s %s %s: %s, got %s" % (realm, row["way"], row["body"],
                                                       row["scheme"], fault, answer))
    print("%s: %d rows answered" % (realm, len(rows)))
    return faults


# The page tries to learn what the bridge sends (the road once rested on a mark in its requests):
# it hooks every getter fetch could read on Object.prototype, the array iterator, Headers, fetch and
# Request and the promise's then, lets the bridge make a raw call, and then sends a Blob with
# whatever it caught; and it sends a mark of its own through the bridge.
SCHEME_BODIES_GET_AROUND = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const seen = [];
  const note = (what, value) => {
    try { seen.push(what + " " + JSON.stringify(value)); } catch (error) { seen.push(what); }
  };
  const undo = [];
  const hook = (object, name, descriptor) => {
    const before = Object.getOwnPropertyDescriptor(object, name);
    Object.defineProperty(object, name, Object.assign({ configurable: true }, descriptor));
    undo.push(() => before ? Object.defineProperty(object, name, before) : delete object[name]);
  };
  for (const name of ["signal", "mode", "credentials", "window", "duplex", "priority", "referrer",
                      "referrerPolicy", "integrity", "keepalive", "redirect", "cache", "method",
                      "headers", "body"]) {
    hook(Object.prototype, name, { get() {
      note("get " + name, Object.entries(this).map(([k, v]) => [k, String(v)]));
      return undefined;
    } });
  }
  const iterate = Array.prototype[Symbol.iterator];
  hook(Array.prototype, Symbol.iterator, { value: function () {
    note("iterated", Array.from({ length: this.length }, (_, i) => String(this[i])));
    return iterate.call(this);
  } });
  for (const name of ["append", "set"]) {
    const original = Headers.prototype[name];
    hook(Headers.prototype, name, { value: function (...args) {
      note("headers " + name, args);
      return original.apply(this, args);
    } });
  }
  const then = Promise.prototype.then;
  hook(Promise.prototype, "then", { value: function (...callbacks) {
    note("then", callbacks.map((f) => String(f)));
    return then.apply(this, callbacks);
  } });
  const pageFetch = window.fetch;
  hook(window, "fetch", { value: (...args) => {
    note("fetch", args);
    return pageFetch(...args);
  } });
  const bridgeCall = window.__TAVRO__.invoke("web_bundle_status", {},
      { headers: { "x-probe": "1" }, body: new Uint8Array([1, 2, 3]) });
  let bridged;
  try { bridged = typeof await bridgeCall; } catch (error) { bridged = "rejected " + error; }
  for (const step of undo.reverse()) step();
  const leaked = seen.filter((text) => /tavro-body-key/i.test(text));
  // Every header the page caught, with a Blob.
  const caught = {};
  for (const text of seen) {
    for (const match of text.matchAll(/"([A-Za-z0-9-]+)","([^"]*)"/g)) caught[match[1]] = match[2];
  }
  const unread = await fetch("ipc://localhost/web_bundle_status",
      { method: "POST", headers: caught, body: new Blob([new Uint8Array(64)]) })
      .then(async (r) => r.status + " " + await r.text(), (e) => "rejected " + e);
  // A mark of the page's own: refused when sent beside a Blob; left out by the bridge.
  const guessed = await fetch("ipc://localhost/web_bundle_status",
      { method: "POST", headers: { "Tavro-Body-Key": "guess" }, body: new Blob(["x"]) })
      .then(async (r) => r.status + " " + await r.text(), (e) => "rejected " + e);
  const ownMark = await window.__TAVRO__.invoke("web_bundle_status", {},
      { headers: { "tavro-body-key": "guess" }, body: new Uint8Array([1]) })
      .then((value) => typeof value, (error) => "rejected " + error);
  done({ bridged, leaked, seen: seen.map((text) => text.slice(0, 160)), unread, guessed, ownMark });
})().catch((error) => done({ error: String(error) }));
"""


# The page runs the bridge's start again in its own window (WebKit runs the scripts of a
# document's start again when a page opens its own document), from its own script or from a
# same-origin frame, with Function.prototype.bind and Object.defineProperty replaced by spies. The
# spies keep every argument they see and every call of what bind made, and any second bridge they
# catch. Runs in the realm that opens the page's document.
SECOND_BRIDGE_OPEN = r"""
const top = window.top;
top.__learned = [];
const note = (value) => {
  try { top.__learned.push(typeof value === "string" ? value : JSON.stringify(value)); }
  catch (error) { top.__learned.push(String(value)); }
};
const bind = top.Function.prototype.bind;
const define = top.Object.defineProperty;
top.Function.prototype.bind = function (...args) {
  note(args);
  const bound = bind.apply(this, args);
  return function (...called) { note(called); return bound(...called); };
};
top.Object.defineProperty = function (object, name, descriptor) {
  note(["defineProperty", String(name)]);
  if (descriptor && descriptor.value && typeof descriptor.value.invoke === "function") {
    top.__second = descriptor.value;
  }
  return define(object, name, descriptor);
};
try {
  top.document.open();
  top.document.write("<!doctype html><p>opened</p>");
  top.document.close();
} finally {
  top.Function.prototype.bind = bind;
  top.Object.defineProperty = define;
}
"""

# Then, in the opened page: a second bridge, if the page caught one, sends a body; then a Blob, a
# File and a FormData go to ipc:// with every header the page learned; and the first bridge is
# called again.
SECOND_BRIDGE_USE = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const second = window.__second;
  let secondAnswered = null;
  if (second) {
    secondAnswered = await second.invoke("web_bundle_status", {},
        { headers: { "x-probe": "1" }, body: new Uint8Array([1, 2, 3]) })
      .then((value) => typeof value, (error) => "rejected " + error);
  }
  const learned = (window.__learned || []).join("\n");
  const headers = {};
  for (const match of learned.matchAll(/"([A-Za-z][A-Za-z0-9-]*)":"([\x20-\x7e]*?)"/g)) {
    headers[match[1]] = match[2];
  }
  const file = () => new File([new Uint8Array(64)], "a.bin");
  const bodies = {
    blob: () => new Blob([new Uint8Array(64)]),
    file,
    "form-data": () => { const form = new FormData(); form.append("file", file()); return form; },
  };
  const sent = {};
  for (const [kind, make] of Object.entries(bodies)) {
    sent[kind] = await fetch("ipc://localhost/web_bundle_status",
        { method: "POST", headers, body: make() })
      .then(async (r) => r.status + " " + await r.text(), (error) => "rejected " + error);
  }
  const first = await window.__TAVRO__.invoke("window_focused")
    .then((value) => typeof value, (error) => "rejected " + error);
  done({ second: !!second, secondAnswered, keyLearned: /tavro-body-key/i.test(learned),
         headers: Object.keys(headers), sent, first });
})().catch((error) => done({ error: String(error) }));
"""


def second_bridge_rows(shell, opener):
    """Opens the page's own document from `opener` ("page" or "same-origin frame") with the spies
    in place, then uses what the page learned. Answers the faults seen."""
    driver = shell.driver
    if opener == "page":
        driver.execute_script(SECOND_BRIDGE_OPEN)
    else:
        driver.execute_script(
            "const frame = document.createElement('iframe'); frame.id = 'e2e-opener';"
            "frame.src = '/404.html'; document.body.append(frame);")
        wait_for("the opener frame", lambda: driver.execute_script(
            "const f = document.getElementById('e2e-opener');"
            "return !!f && !!f.contentDocument && f.contentDocument.readyState === 'complete';"))
        driver.switch_to.frame(driver.find_element("id", "e2e-opener"))
        try:
            driver.execute_script(SECOND_BRIDGE_OPEN)
        except Exception as error:
            # Its own frame goes with the document it opened.
            print("the opener frame is gone:", type(error).__name__)
        driver.switch_to.default_content()
    outcome = driver.execute_async_script(SECOND_BRIDGE_USE)
    print("a second bridge, opened from the %s: %s" % (opener, outcome))
    refused = "403 " + json.dumps(UNREAD_BODY)
    faults = []
    if outcome.get("error"):
        faults.append("%s: %s" % (opener, outcome["error"]))
        return faults
    if outcome["second"] or outcome["keyLearned"]:
        faults.append("%s: the page got a second bridge or what it holds: %s" % (opener, outcome))
    for kind, answer in outcome["sent"].items():
        if answer != refused:
            faults.append("%s: a %s body with what the page learned: %s" % (opener, kind, answer))
    if outcome["first"] != "boolean":
        faults.append("%s: the page's bridge no longer answers: %s" % (opener, outcome["first"]))
    return faults


# A frame of another origin than the page's posts to the shell's message handler, as the page's
# own bridge would: it must find none there, or be refused; never be answered as the page.
HANDLER_POST = r"""
const done = arguments[arguments.length - 1];
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
if (!handler) {
  done({ refused: "no message handler here" });
} else {
  Promise.all(["web_bundle_status", "window_focused"].map((command) =>
      handler.postMessage({ command, args: "{}", headers: [] })
        .then((value) => ({ answered: String(value).slice(0, 120) }),
              (error) => ({ refused: String(error) }))))
    .then((answers) => done({ answers }));
}
"""


def handler_rows(shell):
    """The page's own script and a sandboxed frame post to the message handler. Answers the
    faults seen."""
    driver = shell.driver
    faults = []
    page = driver.execute_async_script(HANDLER_POST)
    print("the page posts to the message handler:", page)
    if "answers" in page:
        faults.append("the page's own script posted past its bridge: %s" % page)
    driver.execute_script(
        "const frame = document.createElement('iframe'); frame.id = 'e2e-sandboxed';"
        "frame.setAttribute('sandbox', 'allow-scripts'); frame.srcdoc = '<p>sandboxed</p>';"
        "document.body.append(frame);")
    frame = wait_for("the sandboxed frame", lambda: driver.find_element("id", "e2e-sandboxed"))
    driver.switch_to.frame(frame)
    try:
        wait_for("the sandboxed frame's document", lambda: driver.execute_script(
            "return document.readyState === 'complete' && self.origin === 'null';"))
        sandboxed = driver.execute_async_script(HANDLER_POST)
    finally:
        driver.switch_to.default_content()
    print("a sandboxed frame posts to the message handler:", sandboxed)
    if sandboxed.get("refused") is None:
        faults.append("a sandboxed frame was answered as the page: %s" % sandboxed)
    return faults


def scenario_scheme_bodies(shell, desktop):
    driver = shell.driver
    pid = program_pid(desktop)
    faults = []
    for realm in ("page", "frame", "blank frame", "srcdoc frame", "worker"):
        faults += run_scheme_body_rows(driver, realm)

    around = driver.execute_async_script(SCHEME_BODIES_GET_AROUND)
    print("a page that tries to get around the mark:", around)
    assert around.get("bridged") == "object", around
    assert around["seen"] and around["leaked"] == [], around
    refused = "403 " + json.dumps(UNREAD_BODY)
    assert around["unread"] == refused and around["guessed"] == refused, around
    assert around["ownMark"] == "object", around

    main_handle = driver.current_window_handle
    assert shell.invoke("open_doc_window", {"page": "docs", "id": "e2e-bodies"}) == {"ok": None}
    handle = wait_for("the document window", lambda: next(
        (h for h in driver.window_handles if h != main_handle), None))
    driver.switch_to.window(handle)
    shell.wait_for_page()
    faults += run_scheme_body_rows(driver, "document window")
    driver.switch_to.window(main_handle)

    faults += handler_rows(shell)
    for opener in ("page", "same-origin frame"):
        faults += second_bridge_rows(shell, opener)
        if program_pid(desktop) != pid:
            faults.append("the program ended after the second bridge from the " + opener)
            break
        driver.refresh()
        shell.wait_for_page()

    assert not faults, "\n".join(faults)
    # The same program answers still.
    assert program_pid(desktop) == pid
    assert "ok" in shell.invoke("window_focused")
    shell.screenshot()


def scenario_external_link(shell, desktop):
    record = os.path.join(desktop.root, "opened-urls.txt")
    desktop.install_url_handler(record)
    driver = shell.driver
    before = driver.current_url
    driver.execute_script(
        "const a = document.createElement('a'); a.href = 'https://example.com/e2e-link';"
        "a.id = 'e2e-external'; a.textContent = 'outside'; document.body.appendChild(a);")
    driver.find_element("id", "e2e-external").click()
    opened = wait_for("the opener to receive the link", lambda: os.path.exists(record) and
                      open(record).read().strip())
    assert opened.splitlines() == ["https://example.com/e2e-link"], opened
    assert driver.current_url == before, driver.current_url
    assert driver.execute_script("return window.open('https://example.com/e2e-popup')") is None
    shell.screenshot()


def scenario_second_launch(shell, desktop):
    driver = shell.driver
    driver.execute_script(
        "window.__e2e_routes = [];"
        "window.__TAVRO__.listen('tavro://navigate', (m) => window.__e2e_routes.push(m.payload));")
    second = subprocess.run([shell.binary, "tavro://docs?id=spc_e2e.1"], env=os.environ.copy(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=DEADLINE)
    assert second.returncode == 0, (second.returncode, second.stderr.decode(errors="replace"))
    routes = wait_for("tavro://navigate in the page",
                      lambda: driver.execute_script("return window.__e2e_routes"))
    assert len(routes) == 1, routes
    shell.screenshot()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=30).stdout.decode().split()


def send_delete_request(window_id):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    import ctypes
    import ctypes.util

    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    assert display, "cannot open the display"
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window_id
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def program_pid(desktop):
    """The program started for this scenario (other scenarios may run on the same display)."""
    marker = ("XDG_RUNTIME_DIR=" + desktop.runtime).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as env, \
                    open("/proc/%s/comm" % entry, "rb") as comm:
                if comm.read().strip() == PROGRAM_NAME.encode() and marker in env.read().split(b"\0"):
                    return entry
        except OSError:
            continue
    return None


def desktop_processes(desktop):
    """Every process started for this scenario: the program and WebKit's helper processes."""
    marker = ("XDG_RUNTIME_DIR=" + desktop.runtime).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as env, \
                    open("/proc/%s/comm" % entry, "rb") as comm:
                name = comm.read().strip()
                if marker in env.read().split(b"\0"):
                    found.append((entry, name.decode(errors="replace")))
        except OSError:
            continue
    return found


MAIN_TITLE = "Tavro"  # the main window's title, as the configuration gives it


class X11Display:
    """The X display of the test session (scripts/with-desktop-session.sh: Xvfb, no window manager).
    The program's windows are X windows, found, placed and asked to close from outside as a window
    manager does, through xdotool and Xlib."""

    places_windows = True

    def main_windows_shown(self, pid):
        """The main windows of the process that are on the display: their X window ids."""
        return xdotool("search", "--onlyvisible", "--pid", pid, "--name", "^%s$" % MAIN_TITLE)

    def request_close(self, pid, window):
        send_delete_request(int(window))

    def helper_environment(self):
        """The environment of a helper program that shows something of its own (dunst)."""
        return os.environ.copy()

    def stop(self):
        pass


class WaylandDisplay:
    """A headless Weston of the run's own: Debian's default desktop session is Wayland.

    Under Wayland no client sees, places or closes another client's window, so xdotool has nothing
    to reach. What the compositor shows is read from Weston's own account of its scene graph (its
    debug protocol, which the private socket keeps to this run); a close request is a click on the
    window's own close button (see request_close). The program gets no X display at all, so nothing
    of it can fall back to X11 unnoticed; helpers that need one keep the test session's.

    WebKit needs no rendering variable here (neither WEBKIT_DISABLE_COMPOSITING_MODE nor
    LIBGL_ALWAYS_SOFTWARE): with no GPU device, Mesa's EGL takes its software rasteriser in the
    program and in the web process, on Weston as under Xvfb, and GTK hands the compositor its
    windows in shared memory, which the headless backend takes without rendering anything."""

    # The compositor places every window; a client can neither choose nor learn its position.
    places_windows = False
    SOCKET = "tavro-e2e"

    def __init__(self, root):
        # Weston's runtime folder is its own: the program keeps the desktop's, by which the run's
        # processes are told apart, and reaches the socket by its absolute path.
        self.runtime = os.path.join(root, "weston")
        os.makedirs(self.runtime, mode=0o700)
        self.socket = os.path.join(self.runtime, self.SOCKET)
        self.log = os.path.join(root, "weston.log")
        self.weston = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--socket=" + self.SOCKET, "--no-config",
             "--width=1280", "--height=800", "--debug", "--log=" + self.log],
            env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("weston to listen", lambda: self.weston.poll() is not None or self.listening())
        if self.weston.poll() is not None:
            raise AssertionError("weston ended at its start:\n" + (read_text(self.log) or ""))
        self.x_display = os.environ.pop("DISPLAY", None)
        os.environ.update(WAYLAND_DISPLAY=self.socket, GDK_BACKEND="wayland",
                          XDG_SESSION_TYPE="wayland")

    def listening(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            return probe.connect_ex(self.socket) == 0

    def main_windows_shown(self, pid):
        """The main windows of the process that the compositor shows. GTK gives a window a new
        surface each time it is shown, so a window is named by its title and application id (the
        desktop entry's StartupWMClass, by which the desktop ties the window to the entry)."""
        graph = subprocess.run(["weston-debug", "scene-graph"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=30).stdout.decode(errors="replace")
        name = "'%s' of %s" % (MAIN_TITLE, PROGRAM_NAME)
        pattern = r"role xdg_toplevel, PID %s, surface ID \d+, top-level window %s," % (
            pid, re.escape(name))
        return [name] if re.search(pattern, graph) else []

    def request_close(self, pid, window):
        """Clicks the close button of the title bar GTK draws on the window, as a user of a GNOME
        Wayland session does, through the accessibility bus. Weston offers no way to send a window
        the compositor's close request, and its headless backend has no seat to click with; the
        button ends in the same delete-event a window manager's close request reaches on X11,
        unlike WebDriver's Close Window, which closes the page (the webview's close signal)."""
        button = wait_for("the close button of the main window", lambda: close_button(pid))
        assert button.do_action(0), "the close button refused its click"

    def helper_environment(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "GDK_BACKEND", "XDG_SESSION_TYPE")}
        assert self.x_display, "the test session has no X display for the helper"
        env["DISPLAY"] = self.x_display
        return env

    def stop(self):
        if self.weston.poll() is not None:
            print("weston ended early:\n" + (read_text(self.log) or ""))
            return
        self.weston.terminate()
        try:
            self.weston.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.weston.kill()
            self.weston.wait()


def close_button(pid):
    """The close button of the title bar of the process's main window, as the accessibility bus
    shows it; None while it is not there yet."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    # The library's own time-out per call (under a second) would fail a loaded machine.
    Atspi.set_timeout(DEADLINE * 1000, DEADLINE * 1000)

    def children(node):
        return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count()))
                if c is not None]

    try:
        desktop = Atspi.get_desktop(0)
        for application in children(desktop):
            if str(application.get_process_id()) != str(pid):
                continue
            for frame in children(application):
                if frame.get_role() != Atspi.Role.FRAME or frame.get_name() != MAIN_TITLE:
                    continue
                # The title bar is a panel of the frame; the page's own buttons lie under the
                # webview and are never searched.
                for bar in children(frame):
                    if bar.get_role() != Atspi.Role.PANEL:
                        continue
                    for part in children(bar):
                        for node in [part] + children(part):
                            if node.get_role() == Atspi.Role.PUSH_BUTTON and \
                                    node.get_name() == "Close":
                                return node
    except GLib.Error as error:
        print("accessibility bus:", error)
    return None


DISPLAYS = {"x11": lambda root: X11Display(), "wayland": WaylandDisplay}


def scenario_close_hides(shell, desktop):
    pid, visible, window = main_window_id(desktop)
    desktop.display.request_close(pid, window)
    wait_for("the main window to be hidden", lambda: window not in visible())
    # The program still runs: a second launch brings the same window back, and its page answers.
    second = subprocess.run([shell.binary], env=os.environ.copy(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=DEADLINE)
    assert second.returncode == 0, (second.returncode, second.stderr.decode(errors="replace"))
    wait_for("the main window to come back", lambda: window in visible())
    assert shell.invoke("take_pending_route") == {"ok": None}
    shell.screenshot()


def window_icon_sizes(window_id):
    """The sizes of the icons a window offers the desktop (_NET_WM_ICON), as (width, height)."""
    described = subprocess.run(["xprop", "-id", window_id, "_NET_WM_ICON"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=30).stdout.decode(errors="replace")
    return [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", described)]


def main_window_on_display(desktop, pid):
    return wait_for("the main window on the display",
                    lambda: desktop.display.main_windows_shown(pid))[0]


def window_geometry(window):
    """(x, y, width, height) of an X window, as xdotool reads it."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], stdout=subprocess.PIPE,
                         timeout=30).stdout.decode()
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def start_program(binary, desktop):
    """The program started as a desktop would, without WebDriver."""
    return subprocess.Popen([binary], env=os.environ.copy(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def scenario_restart_restores_window(shell, desktop):
    wanted = (40, 60, 1100, 700)
    size = {"ok": {"width": wanted[2], "height": wanted[3]}}
    if desktop.display.places_windows:
        # The WebDriver session comes second: first the program runs alone, is sized and placed
        # from outside as a window manager does, and is ended by SIGTERM.
        shell.quit(desktop)
        first = start_program(shell.binary, desktop)
        window = main_window_on_display(desktop, str(first.pid))
        subprocess.run(["xdotool", "windowsize", window, str(wanted[2]), str(wanted[3])],
                       timeout=30)
        subprocess.run(["xdotool", "windowmove", window, str(wanted[0]), str(wanted[1])],
                       timeout=30)
        wait_for("the window to take its new place", lambda: window_geometry(window) == wanted)
        first.send_signal(signal.SIGTERM)
        code = first.wait(timeout=DEADLINE)
        assert code == 0, (code, first.stderr.read().decode(errors="replace"))
    else:
        # Under Wayland no other client can size or place a window, and the headless compositor
        # has no seat to drag one with: the window is sized from inside, by WebDriver's Set Window
        # Rect (WebKit resizes the GTK window), and only its size can come back, the compositor
        # choosing its place. The program of the session is ended by SIGTERM; its exit code is the
        # driver's.
        first = wait_for("the program's process", lambda: program_pid(desktop))
        main_window_on_display(desktop, first)
        shell.driver.set_window_rect(width=wanted[2], height=wanted[3])
        wait_for("the window to take its new size",
                 lambda: shell.invoke("plugin:window|inner_size") == size)
        os.kill(int(first), signal.SIGTERM)
        wait_for("the program to end", lambda: process_gone(first))
        shell.quit(desktop)
    state_file = os.path.join(desktop.env["XDG_DATA_HOME"], "inc.qorv.tavro", ".window-state.json")
    print("saved:", open(state_file).read())

    shell.start_session()
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    again = main_window_on_display(desktop, pid)
    if desktop.display.places_windows:
        assert window_geometry(again) == wanted, window_geometry(again)
    assert shell.invoke("plugin:window|inner_size") == size, shell.invoke("plugin:window|inner_size")
    shell.screenshot()


def scenario_restore_off_screen(shell, desktop):
    # The window was last closed at +160+100, 1280x800, on a larger screen (1600x1000). This
    # display is smaller, and has no window manager to bring a window back from past its edges: the
    # saved place is not given back, the window keeps its size within the screen, centred.
    shell.quit(desktop)
    width, height = (int(v) for v in xdotool("getdisplaygeometry"))
    state_file = os.path.join(desktop.env["XDG_DATA_HOME"], "inc.qorv.tavro", ".window-state.json")
    os.makedirs(os.path.dirname(state_file), mode=0o700, exist_ok=True)
    with open(state_file, "w") as out:
        json.dump({"version": 1, "windows": [{"label": "main", "x": 160, "y": 100, "width": 1280,
                                               "height": 800, "maximized": False}]}, out)
    size = (max(min(1280, width), 960), max(min(800, height), 600))
    expected = (max(0, (width - size[0]) // 2), max(0, (height - size[1]) // 2)) + size
    program = start_program(shell.binary, desktop)
    try:
        window = main_window_on_display(desktop, str(program.pid))
        wait_for("the main window on the screen, centred (it is at %s)" % (window_geometry(window),),
                 lambda: window_geometry(window) == expected)
    finally:
        program.send_signal(signal.SIGTERM)
        program.wait(timeout=DEADLINE)


def scenario_menu_settings(shell, desktop):
    driver = shell.driver
    driver.execute_script(
        "window.__e2e_menu = [];"
        "window.__TAVRO__.listen('tavro://menu', (m) => window.__e2e_menu.push(m.payload));")
    made = shell.invoke("plugin:menu|new", {"items": [{"id": "settings", "text": "Settings"}]})
    assert "ok" in made, made
    assert shell.invoke("plugin:menu|set_as_window_menu", {"rid": made["ok"]}) == {"ok": None}
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    window = main_window_on_display(desktop, pid)
    # The menu bar runs along the top of the window; its one item starts at the left.
    wait_for("the menu bar to be drawn", lambda: shell.invoke("plugin:window|inner_size")["ok"])
    subprocess.run(["xdotool", "mousemove", "--window", window, "25", "10", "click", "1"],
                   timeout=30)
    menu = wait_for("tavro://menu in the page", lambda: driver.execute_script(
        "return window.__e2e_menu.length ? window.__e2e_menu : null"))
    assert menu == ["settings"], menu
    shell.screenshot()


def scenario_gio_open(shell, desktop, arguments):
    prefix = os.path.join(desktop.root, "prefix")
    subprocess.run([arguments.cmake, "--install", arguments.build_dir, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL, timeout=DEADLINE)
    env = os.environ.copy()
    env["XDG_DATA_DIRS"] = os.path.join(prefix, "share") + ":/usr/share"

    def gio_open(link):
        # GIO finds the installed entry and starts the installed program with the link; that launch
        # hands the link to the running instance and ends.
        opened = subprocess.run(["gio", "open", link], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=DEADLINE)
        assert opened.returncode == 0, opened.stderr.decode(errors="replace")

    pid = wait_for("the program's process", lambda: program_pid(desktop))
    visible = lambda: xdotool("search", "--onlyvisible", "--pid", pid, "--name", "^Tavro$")
    window = wait_for("the main window on the display", visible)[0]
    send_delete_request(int(window))
    wait_for("the main window to be hidden", lambda: window not in visible())
    # A link that is no route still reaches the running instance, which comes forward.
    gio_open("tavro://docs?id=abc")
    wait_for("the main window to come back", lambda: window in visible())

    driver = shell.driver
    driver.execute_script(
        "window.__e2e_routes = [];"
        "window.__TAVRO__.listen('tavro://navigate', (m) => window.__e2e_routes.push(m.payload));")
    gio_open("tavro://docs?id=spc_gio.1")
    routes = wait_for("tavro://navigate in the page",
                      lambda: driver.execute_script("return window.__e2e_routes"))
    assert routes == ["/docs/?id=spc_gio.1"], routes
    # Both launches ended after handing over: one instance runs.
    assert program_pid(desktop) == pid
    shell.screenshot()


def scenario_window_icons(shell, desktop):
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    on_display = lambda title: xdotool("search", "--onlyvisible", "--pid", pid, "--name", title)
    main = wait_for("the main window on the display", lambda: on_display("^Tavro$"))[0]
    assert shell.invoke("open_doc_window", {"page": "sheets", "id": "e2e-icon"}) == {"ok": None}
    doc = wait_for("the document window on the display", lambda: on_display("^Tavro Sheets$"))[0]
    # Both carry the compiled-in 32 x 32 icon, as the desktop reads it from the window.
    for window in (main, doc):
        assert window_icon_sizes(window) == [(32, 32)], (window, window_icon_sizes(window))
    shell.screenshot()


# Writes a local-storage value and an IndexedDB record; answers once the record's transaction has
# committed. The record goes after the value on the same connection to WebKit's storage, so its
# commit also means the value has reached it.
WRITE_PAGE_STORAGE = """
const [token, done] = arguments;
localStorage.setItem('e2e-token', token);
const opening = indexedDB.open('e2e', 1);
opening.onupgradeneeded = () => opening.result.createObjectStore('records');
opening.onerror = () => done('open failed: ' + opening.error);
opening.onsuccess = () => {
  const tx = opening.result.transaction('records', 'readwrite');
  tx.objectStore('records').put({token}, 'first');
  tx.oncomplete = () => { opening.result.close(); done('stored'); };
  tx.onerror = () => done('write failed: ' + tx.error);
};
"""

# Answers [the local-storage value, the IndexedDB record's token], null for either that is missing.
READ_PAGE_STORAGE = """
const done = arguments[0];
const value = localStorage.getItem('e2e-token');
const opening = indexedDB.open('e2e', 1);
opening.onupgradeneeded = () => opening.result.createObjectStore('records');
opening.onerror = () => done([value, 'open failed: ' + opening.error]);
opening.onsuccess = () => {
  const read = opening.result.transaction('records').objectStore('records').get('first');
  read.onsuccess = () => { opening.result.close(); done([value, read.result ? read.result.token : null]); };
  read.onerror = () => done([value, 'read failed: ' + read.error]);
};
"""

APP_ID = "inc.qorv.tavro"


def files_holding(root, needles):
    """The files under root whose bytes hold any of the needles."""
    holding = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as file:
                    data = file.read()
            except OSError:
                continue
            if any(needle in data for needle in needles):
                holding.append(path)
    return holding


def scenario_page_storage(shell, desktop):
    token = "e2e-" + uuid.uuid4().hex
    driver = shell.driver
    assert driver.execute_async_script(WRITE_PAGE_STORAGE, token) == "stored"
    # A document window shares the main window's storage: one origin, one storage.
    main_handle = driver.current_window_handle
    assert shell.invoke("open_doc_window", {"page": "docs", "id": "e2e-storage"}) == {"ok": None}
    doc = wait_for("the document window", lambda: next(
        (h for h in driver.window_handles if h != main_handle), None))
    driver.switch_to.window(doc)
    shell.wait_for_page()
    seen = driver.execute_async_script(READ_PAGE_STORAGE)
    assert seen == [token, token], seen
    shell.screenshot(shell.scenario + "-document")

    # There is no quit command: the program is ended by SIGTERM, as every scenario ends it. WebKit's
    # network process outlives it briefly and writes what it holds before it goes, so the next start
    # waits for every process of this run to be gone.
    shell.quit(desktop)
    wait_for("the program and WebKit's processes to end", lambda: not desktop_processes(desktop),
             deadline=60)

    # Nothing is named after the executable, in any XDG folder or anywhere else in the home.
    named = [os.path.join(folder, name) for folder, dirs, files in os.walk(desktop.root)
             for name in dirs + files if name == PROGRAM_NAME]
    assert not named, named
    # The pages' data and caches lie in the application's own folders, private to the user.
    roots = {
        "data": os.path.join(desktop.env["XDG_DATA_HOME"], APP_ID, "webview"),
        "cache": os.path.join(desktop.env["XDG_CACHE_HOME"], APP_ID, "webview"),
    }
    for root in roots.values():
        for folder in (os.path.dirname(root), root):
            mode = os.stat(folder).st_mode & 0o777
            assert mode == 0o700, (folder, oct(mode))
    # The token is found (as UTF-8 or UTF-16) in the files of the data root and nowhere else.
    needles = [token.encode(), token.encode("utf-16-le")]
    holding = files_holding(desktop.root, needles)
    assert holding, "no file holds the page's data"
    outside = [path for path in holding if not path.startswith(roots["data"] + os.sep)]
    assert not outside, outside
    listing = subprocess.run(["find", desktop.home, "-path", "*/mesa_shader_cache", "-prune",
                              "-o", "-printf", "%m %P\\n"],
                             stdout=subprocess.PIPE, timeout=30).stdout.decode(errors="replace")
    print("after the first run:\n" + listing)

    # A new start reads both back.
    again = Shell(shell.binary, shell.artifacts, shell.scenario)
    try:
        read = again.driver.execute_async_script(READ_PAGE_STORAGE)
        assert read == [token, token], read
        again.screenshot()
    finally:
        again.quit(desktop)


# --- The service, locally: a private network namespace and an HTTPS server on 127.0.0.1:443 ---


def make_service_files(folder):
    """A CA for this run, a certificate it signs for the service's hosts, a hosts file that sends
    those hosts to 127.0.0.1, and the system's CA bundle with the run's CA added."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tavro e2e CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + SERVICE_HOSTS[0])
    with open(os.path.join(folder, "server.ext"), "w") as out:
        out.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                  "subjectAltName=" + ",".join("DNS:" + h for h in SERVICE_HOSTS) + "\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext")
    with open(os.path.join(folder, "hosts"), "w") as out:
        out.write("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + " ".join(SERVICE_HOSTS) + "\n")
    with open(os.path.join(folder, "ca-bundle.crt"), "w") as out:
        if os.path.exists(SYSTEM_CA_BUNDLE):
            with open(SYSTEM_CA_BUNDLE) as system:
                out.write(system.read())
        with open(os.path.join(folder, "ca.pem")) as ours:
            out.write(ours.read())


def run_in_private_network(argv):
    """Runs this script again inside a private mount and network namespace with the service files
    bind-mounted over the system's; answers its exit code, or SKIPPED where that cannot be done."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        print("SKIP: a private network namespace needs root, unshare and ip")
        return SKIPPED
    folder = tempfile.mkdtemp(prefix="tavro-e2e-service-")
    try:
        make_service_files(folder)
        script = ('set -e; ip link set lo up; '
                  'mount --bind "$%s/hosts" /etc/hosts; '
                  'mount --bind "$%s/ca-bundle.crt" %s; exec "$@"'
                  % (NAMESPACE_ENV, NAMESPACE_ENV, SYSTEM_CA_BUNDLE))
        env = dict(os.environ, **{NAMESPACE_ENV: folder})
        command = ["unshare", "--mount", "--net", "--", "/bin/sh", "-c", script, "sh",
                   sys.executable, os.path.abspath(__file__)] + argv
        return subprocess.run(command, env=env, timeout=600).returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_read_frame(stream):
    """One frame from a client: (opcode, unmasked payload, was it masked), or None at the end."""
    head = stream.read(2)
    if len(head) < 2:
        return None
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack("!H", stream.read(2))[0]
    elif length == 127:
        length = struct.unpack("!Q", stream.read(8))[0]
    masked = bool(head[1] & 0x80)
    mask = stream.read(4) if masked else bytes(4)
    payload = bytearray(stream.read(length))
    for i in range(len(payload)):
        payload[i] ^= mask[i % 4]
    return head[0] & 0x0F, bytes(payload), masked


def ws_frame(opcode, payload):
    """One final, unmasked frame as a server sends it."""
    size = len(payload)
    if size < 126:
        head = bytes([0x80 | opcode, size])
    elif size < 65536:
        head = bytes([0x80 | opcode, 126]) + struct.pack("!H", size)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack("!Q", size)
    return head + payload


class LocalService:
    """The service's API on https://api.tavro.im (127.0.0.1:443 in the namespace): records every
    request; GET /pq/advert answers fixed bytes, POST /pq/batch echoes its body and sets a cookie.

    GET /ws is its WebSocket. The first connection reads the client's auth frame, sends a ping, a
    text and a binary frame, waits for a text from the page and then vanishes in the middle of a
    frame (half a frame, then a reset); every later one says "welcome back" and stays open."""

    ADVERT = bytes([0, 1]) + b"tavro-advert" + bytes([255])

    def __init__(self, folder):
        self.requests = []
        self.sockets = []  # per WebSocket connection: {"target", "headers", "frames"}
        self.files = {}  # path -> bytes answered to a GET (the update server's files)
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, headers):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def record(self, body):
                service.requests.append({"method": self.command, "path": self.path,
                                         "headers": [(k.lower(), v) for k, v in self.headers.items()],
                                         "body": body})

            def do_GET(self):
                if self.path.startswith("/ws"):
                    service.serve_socket(self)
                    return
                self.record(b"")
                if self.path == "/pq/advert":
                    self.answer(200, LocalService.ADVERT,
                                [("Content-Type", "application/octet-stream")])
                elif self.path in service.files:
                    self.answer(200, service.files[self.path],
                                [("Content-Type", "application/octet-stream")])
                else:
                    self.answer(404, b"", [])

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.record(body)
                # The identity service keeps a session cookie of its own.
                identity = self.headers.get("Host", "").split(":")[0] == "id.tavro.im"
                cookie = ("idsid=e2e-identity; Path=/; Secure" if identity
                          else "sid=e2e-session; Path=/; Secure; HttpOnly")
                self.answer(200, body, [("Content-Type", "application/x-echo"),
                                        ("Set-Cookie", cookie)])

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def page_requests(self, since=0):
        """The requests from `since` on, less the program's own update checks: those (under
        /updates/) run on timers of their own and, on a slow machine, land between the page's."""
        return [r for r in self.requests[since:] if not r["path"].startswith("/updates/")]

    @staticmethod
    def headers_of(request, name):
        return [v for k, v in request["headers"] if k == name]

    def serve_socket(self, handler):
        connection = {"target": handler.path,
                      "headers": [(k.lower(), v) for k, v in handler.headers.items()],
                      "frames": []}
        first = not self.sockets
        self.sockets.append(connection)
        handler.close_connection = True
        key = handler.headers.get("Sec-WebSocket-Key", "").encode()
        handler.send_response(101, "Switching Protocols")
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept",
                            base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode())
        handler.end_headers()
        handler.wfile.flush()
        connection["frames"].append(ws_read_frame(handler.rfile))
        if first:
            handler.wfile.write(ws_frame(0x9, b"e2e") + ws_frame(0x1, b"hello from the service")
                                + ws_frame(0x2, bytes([0, 1, 2, 255])))
            handler.wfile.flush()
            while True:
                frame = ws_read_frame(handler.rfile)
                if frame is None:
                    return
                connection["frames"].append(frame)
                if frame[0] == 0x1:
                    break
            # A binary frame that announces 4096 bytes, of which a few come; then a reset.
            handler.wfile.write(bytes([0x82, 126, 0x10, 0x00]) + b"cut short")
            handler.wfile.flush()
            handler.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            handler.request.close()
            return
        handler.wfile.write(ws_frame(0x1, b"welcome back"))
        handler.wfile.flush()
        while True:
            frame = ws_read_frame(handler.rfile)
            if frame is None or frame[0] == 0x8:
                return
            connection["frames"].append(frame)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def console_fact(driver, card, name):
    """The text of one fact of a state card of the console."""
    return driver.execute_script(
        "const list = document.querySelector(arguments[0]);"
        "for (const dt of list.querySelectorAll('dt')) {"
        "  if (dt.textContent === arguments[1]) return dt.nextElementSibling.textContent; }"
        "return null;", card, name)


def click_command(driver, name):
    """Clicks the console's button of a command, with the arguments its row holds."""
    driver.execute_script(
        "for (const b of document.querySelectorAll('#commands button')) {"
        "  if (b.textContent === arguments[0]) { b.scrollIntoView(); b.click(); return; } }"
        "throw new Error('no button for ' + arguments[0]);", name)


def scenario_cloud_bytes(shell, desktop):
    folder = os.environ.get(NAMESPACE_ENV)
    assert folder, "this scenario runs in its private network namespace"
    service = LocalService(folder)
    try:
        driver = shell.driver
        # The console switches cloud mode on through its own buttons and reads the mode back.
        click_command(driver, "set_mode")
        wait_for("the console to show cloud mode",
                 lambda: console_fact(driver, "#cloud-facts", "mode") == '"cloud"')
        # Its byte-bridge row asks GET /pq/advert; the console takes the framed answer apart.
        click_command(driver, "cloud_api_bytes")
        shown = wait_for("the console to show the answer",
                         lambda: console_fact(driver, "#cloud-facts", "last answer") not in (None, "—")
                         and console_fact(driver, "#cloud-facts", "last answer"))
        assert shown == "200 · application/octet-stream · 15 bytes", shown
        assert console_fact(driver, "#cloud-facts", "answer bytes") == \
            "00 01 74 61 76 72 6f 2d 61 64 76 65 72 74 ff", console_fact(driver, "#cloud-facts", "answer bytes")
        # The page reads the answer's bytes itself: the frame of a POST whose body comes back.
        read_frame = (
            "const done = arguments[arguments.length - 1];"
            "window.__TAVRO__.invoke('cloud_api_bytes', {}, {headers: {'tavro-request':"
            " JSON.stringify({method: 'POST', path: '/pq/batch',"
            "  headers: {'content-type': 'application/octet-stream', 'x-pq-sid': 'e2e'}})},"
            " body: new Uint8Array([1, 2, 3, 250])})"
            ".then((buffer) => { const n = new DataView(buffer).getUint32(0);"
            "  done({n, header: JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n))),"
            "        body: Array.from(new Uint8Array(buffer, 4 + n))}); },"
            " (error) => done({error}));")
        first = driver.execute_async_script(read_frame)
        assert first == {"n": 50, "header": {"content_type": "application/x-echo", "status": 200},
                         "body": [1, 2, 3, 250]}, first
        second = driver.execute_async_script(read_frame)
        assert second == first, second
        # What reached the service: the bytes, the headers the bridge may send, and the session
        # cookie back from the shell's own jar.
        advert, posted, again = service.page_requests()
        assert advert["method"] == "GET" and advert["path"] == "/pq/advert", advert
        assert posted["body"] == bytes([1, 2, 3, 250]), posted
        assert service.headers_of(posted, "origin") == ["https://tavro.im"], posted
        assert service.headers_of(posted, "x-pq-sid") == ["e2e"], posted
        assert service.headers_of(posted, "user-agent") == [], posted
        assert service.headers_of(posted, "cookie") == [], posted
        assert service.headers_of(again, "cookie") == ["sid=e2e-session"], again
        driver.execute_script("document.querySelector('#cloud-facts').scrollIntoView()")
        shell.screenshot()
    finally:
        service.stop()


def publish_bundle(service, folder, version):
    """A web bundle of `version` on the update server (https://tavro.im/updates, channel "stable"):
    its zip, the manifest naming it, and the manifest's signature made by the minisign command with
    the development key that only a test build trusts."""
    page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Tavro</title></head>"
            "<body><h1 id=\"bundle-version\">%s</h1></body></html>" % version)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("index.html", page)
    bundle = buffer.getvalue()
    name = "bundle-%s.zip" % version
    manifest = json.dumps({
        "version": version, "web_commit": "e2e", "min_shell": "0.1.0",
        "sha256": hashlib.sha256(bundle).hexdigest(), "url": name,
        "created": "2026-12-01T00:00:00Z", "channel": "stable", "platform": "linux",
        "expires": "2099-01-01T00:00:00Z"}).encode()
    manifest_path = os.path.join(folder, "latest.json")
    with open(manifest_path, "wb") as out:
        out.write(manifest)
    subprocess.run(["minisign", "-S", "-s", os.path.join(SOURCE_DIR, "tests", "data", "updater",
                                                         "dev.key"),
                    "-m", manifest_path, "-x", manifest_path + ".minisig", "-t", "e2e " + version],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
    with open(manifest_path + ".minisig", "rb") as signature:
        service.files["/updates/stable/latest.json.minisig"] = signature.read()
    service.files["/updates/stable/latest.json"] = manifest
    service.files["/updates/stable/" + name] = bundle
    return "/updates/stable/" + name


def read_text(path):
    try:
        with open(path) as source:
            return source.read()
    except OSError:
        return None


def process_gone(pid):
    """The process has ended (a zombie included)."""
    stat = read_text("/proc/%s/stat" % pid)
    return stat is None or stat.rsplit(")", 1)[-1].split()[0] in ("Z", "X")


def scenario_web_bundle_update(shell, desktop):
    folder = os.environ.get(NAMESPACE_ENV)
    assert folder, "this scenario runs in its private network namespace"
    service = LocalService(folder)
    version = "2026.12.01-1"
    store = os.path.join(desktop.env["XDG_DATA_HOME"], "inc.qorv.tavro", "web-bundles")
    try:
        zip_path = publish_bundle(service, folder, version)
        # The embedded front end first; a check installs the published bundle as pending.
        assert shell.driver.execute_script("return !document.getElementById('bundle-version')")
        checked = shell.invoke("web_bundle_check_now")
        assert checked.get("ok", {}).get("pending") == version, checked
        assert checked["ok"]["last_error"] is None, checked
        assert [r["path"] for r in service.requests if r["path"] == zip_path], service.requests
        assert read_text(os.path.join(store, "pending")) == version

        # web_bundle_apply ends the program and starts it again, whose start makes the bundle
        # current on probation.
        first = program_pid(desktop)
        # Called once the script has returned: the program ends without an answer.
        shell.driver.execute_script(
            "setTimeout(() => window.__TAVRO__.invoke('web_bundle_apply', {}), 100);")
        wait_for("the program to end", lambda: process_gone(first))
        # The promotion writes "probation", then "current", then removes "pending".
        marker = lambda name: read_text(os.path.join(store, name))
        wait_for("the started program to make the bundle current on probation",
                 lambda: (marker("probation"), marker("current"), marker("pending"))
                 == (version, version, None))

        # That program is not the WebDriver session's: it is ended, and the program of a new
        # session shows the new bundle's page, whose boot is then confirmed.
        started = program_pid(desktop)
        if started is not None:
            os.kill(int(started), signal.SIGTERM)
            wait_for("the started program to end", lambda: program_pid(desktop) is None)
        try:
            shell.driver.quit()
        except Exception as error:
            print("old session end:", type(error).__name__)
        shell.start_session()
        shown = wait_for("the new bundle's page", lambda: shell.driver.execute_script(
            "const e = document.getElementById('bundle-version'); return e && e.textContent;"))
        assert shown == version, shown
        assert shell.invoke("web_bundle_booted") == {"ok": True}
        status = shell.invoke("web_bundle_status")
        assert status["ok"]["installed"] == version and status["ok"]["pending"] is None, status
        assert read_text(os.path.join(store, "probation")) is None
        shell.screenshot()
    finally:
        service.stop()


def publish_shell_build(service, folder, program, version):
    """`program` as the shell update to `version` on the update server: the release manifest
    (https://tavro.im/updates/stable/desktop/latest.json) names this platform's installer, the
    program itself, with its signature made by the minisign command with the development key,
    whose trusted comment names the version."""
    installer_path = "/updates/stable/desktop/tavro-%s" % version
    signature_path = os.path.join(folder, "installer.minisig")
    subprocess.run(["minisign", "-S", "-s", os.path.join(SOURCE_DIR, "tests", "data", "updater",
                                                         "dev.key"),
                    "-m", program, "-x", signature_path, "-t", "version:" + version],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
    with open(signature_path, "rb") as signature:
        signed = base64.b64encode(signature.read()).decode()
    with open(program, "rb") as installer:
        service.files[installer_path] = installer.read()
    service.files["/updates/stable/desktop/latest.json"] = json.dumps({
        "version": version, "notes": "e2e", "pub_date": "2026-12-01T00:00:00Z",
        "platforms": {"linux-" + os.uname().machine: {
            "url": "https://tavro.im" + installer_path, "signature": signed}}}).encode()
    return installer_path


def install_program(desktop, binary):
    """A copy of the program in an install folder of the scenario's own, which an update may
    replace; the path of the copy."""
    folder = os.path.join(desktop.root, "install")
    os.makedirs(folder)
    installed = os.path.join(folder, PROGRAM_NAME)
    shutil.copy2(binary, installed)
    return installed


def environment_of(pid, name):
    for entry in (read_bytes("/proc/%s/environ" % pid) or b"").split(b"\0"):
        if entry.startswith(name.encode() + b"="):
            return entry.split(b"=", 1)[1].decode()
    return None


def read_bytes(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError:
        return None


def listens_on(address):
    """Whether a socket of this network namespace listens on `address` ("127.0.0.1:port")."""
    host, port = address.rsplit(":", 1)
    local = "%s:%04X" % ("".join("%02X" % int(b) for b in reversed(host.split("."))), int(port))
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return any(row[1] == local and row[3] == "0A" for row in rows)


def scenario_shell_self_update(shell, desktop, arguments):
    folder = os.environ.get(NAMESPACE_ENV)
    assert folder, "this scenario runs in its private network namespace"
    service = LocalService(folder)
    try:
        version = arguments.next_version
        installed = shell.binary
        installer_path = publish_shell_build(service, folder, arguments.next_build, version)
        driver = shell.driver
        # Listening first, the page hears the announcement unless the check was over already
        # (the status is stored before the event goes out).
        driver.execute_script(
            "window.__e2e_ready = [];"
            "window.__TAVRO__.listen('shell-update-ready', (m) => window.__e2e_ready.push(m.payload));")
        early = shell.invoke("shell_update_status")
        assert shell.invoke("plugin:app|version") != {"ok": version}

        # The window gets a size and place of its own, which the update must keep.
        first = wait_for("the program's process", lambda: program_pid(desktop))
        window = main_window_on_display(desktop, first)
        wanted = (40, 60, 1100, 700)
        subprocess.run(["xdotool", "windowsize", window, str(wanted[2]), str(wanted[3])], timeout=30)
        subprocess.run(["xdotool", "windowmove", window, str(wanted[0]), str(wanted[1])], timeout=30)
        wait_for("the window to take its new place", lambda: window_geometry(window) == wanted)

        # The task's first check, 20 s after the start, finds the build and announces it.
        ready = {"kind": "restart", "version": version}
        status = wait_for("the update to be ready", lambda: (
            lambda answer: answer if answer.get("ok") is not None else None)(
                shell.invoke("shell_update_status")))
        assert status == {"ok": ready}, status
        if early == {"ok": None}:
            heard = wait_for("shell-update-ready in the page",
                             lambda: driver.execute_script("return window.__e2e_ready"))
            assert heard == [ready], heard
        else:
            print("note: the check ended before the page listened; its event was not heard")
        # The manifest, then the installer, each asked once with the updater's own agent (the web
        # bundle's checks ask the same server for other files).
        own_version = shell.invoke("plugin:app|version")["ok"]
        asked = [(r["path"], [v for k, v in r["headers"] if k == "user-agent"])
                 for r in service.requests if r["path"].startswith("/updates/stable/desktop/")]
        assert asked == [("/updates/stable/desktop/latest.json", ["tavro-updater/" + own_version]),
                         (installer_path, ["tavro-updater/" + own_version])], asked
        # Nothing is installed before the page asks.
        assert filecmp.cmp(installed, arguments.binary, shallow=False)

        # shell_update_apply replaces the program and starts it again; the page may not hear its
        # answer. The new program inherits the driver's environment, so its remote inspector
        # listens where the old one did.
        arguments_before = read_bytes("/proc/%s/cmdline" % first)
        target = environment_of(first, "WEBKIT_INSPECTOR_SERVER")
        assert target, "the driver gave the program no inspector address"
        driver.execute_script(
            "setTimeout(() => window.__TAVRO__.invoke('shell_update_apply', {}), 100);")
        wait_for("the program to end", lambda: process_gone(first))
        started = wait_for("the program to start again", lambda: program_pid(desktop))
        assert started != first
        assert read_bytes("/proc/%s/cmdline" % started) == arguments_before
        assert os.readlink("/proc/%s/exe" % started) == installed
        assert filecmp.cmp(installed, arguments.next_build, shallow=False), \
            "the installed program is not the new build"
        assert os.stat(installed).st_mode & 0o777 == 0o755, oct(os.stat(installed).st_mode)
        assert [n for n in os.listdir(os.path.dirname(installed))] == [PROGRAM_NAME]

        # The started program shows its window where the old one was.
        again = main_window_on_display(desktop, started)
        assert window_geometry(again) == wanted, window_geometry(again)

        # The old session ended with its program; a new one drives the started program, whose
        # remote inspector, made before its window, listens where the old one's did, unless the
        # old program still held that port then (it starts the new one before it exits). Then the
        # started program is ended and the installed program is asked in a session of its own.
        try:
            shell.driver.quit()
        except Exception as error:
            print("old session end:", type(error).__name__)
        if listens_on(target):
            shell.attach_session(target)
        else:
            print("note: the started program's inspector lost the port to the old program; "
                  "the installed program is started again")
            shell.quit(desktop)
            shell.start_session()
            started = wait_for("the program's process", lambda: program_pid(desktop))
            assert window_geometry(main_window_on_display(desktop, started)) == wanted
        assert shell.invoke("plugin:app|version") == {"ok": version}
        # The new build checks too and finds nothing newer than itself.
        assert shell.invoke("shell_update_status") == {"ok": None}
        shell.screenshot()
    finally:
        service.stop()


def console_log(driver):
    """The console's log lines, newest first."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#log .body'), (e) => e.textContent);")


def scenario_cloud_ws(shell, desktop):
    folder = os.environ.get(NAMESPACE_ENV)
    assert folder, "this scenario runs in its private network namespace"
    service = LocalService(folder)
    try:
        driver = shell.driver
        socket_fact = lambda: console_fact(driver, "#cloud-facts", "socket")
        frames_fact = lambda: console_fact(driver, "#cloud-facts", "frames")
        last_fact = lambda: console_fact(driver, "#cloud-facts", "last frame")
        click_command(driver, "set_mode")
        wait_for("the console to show cloud mode",
                 lambda: console_fact(driver, "#cloud-facts", "mode") == '"cloud"')
        # A byte-bridge answer leaves the session cookie in the shell's own jar.
        posted = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TAVRO__.invoke('cloud_api_bytes', {}, {headers: {'tavro-request':"
            " JSON.stringify({method: 'POST', path: '/pq/batch'})}, body: new Uint8Array([7])})"
            ".then(() => done('ok'), (error) => done({error}));")
        assert posted == "ok", posted

        # The console opens the socket; the service's frames arrive as events.
        click_command(driver, "start_ws")
        wait_for("the socket to connect", lambda: socket_fact() == "connected (#1)")
        wait_for("a text and a binary frame", lambda: frames_fact() == "1 text · 1 binary")
        assert last_fact() == "binary: 4 bytes · 00 01 02 ff", last_fact()
        log = console_log(driver)
        assert 'tavro://ws  "hello from the service"' in log, log
        assert 'tavro://ws-bin  "AAEC/w=="' in log, log
        upgrade = service.sockets[0]
        headers = dict(upgrade["headers"])
        assert upgrade["target"] == "/ws?pq_sid=console", upgrade
        assert headers.get("host") == "api.tavro.im", headers
        assert headers.get("cookie") == "sid=e2e-session", headers
        for absent in ("origin", "user-agent", "sec-websocket-protocol", "sec-websocket-extensions"):
            assert absent not in headers, headers

        # The page's text goes out; the service then vanishes in the middle of a frame.
        click_command(driver, "ws_send")
        wait_for("the socket to end", lambda: socket_fact() == "disconnected (#1)")
        frames = service.sockets[0]["frames"]
        assert frames == [(0x1, b"", True), (0xA, b"e2e", True), (0x1, b"ping", True)], frames

        # The shell lives on: the console connects again under the next number.
        click_command(driver, "start_ws")
        wait_for("the second socket", lambda: socket_fact() == "connected (#2)")
        wait_for("its greeting", lambda: last_fact() == "text: welcome back")
        assert frames_fact() == "2 text · 1 binary", frames_fact()
        assert shell.invoke("get_current_mode") == {"ok": '"cloud"'}
        driver.execute_script("document.querySelector('#cloud-facts').scrollIntoView()")
        shell.screenshot()
    finally:
        service.stop()


# --- Early answers: the service answers a POST on its head, before it reads any of the body ---


class EarlyAnswerService:
    """The service's API (both hosts) on 127.0.0.1:443 in the namespace, as the tests' own HTTPS
    server, HTTP/1.1 or HTTP/2 (e2e_early_answer_service, built beside the program). A POST whose
    x-pq-sid is "early" is answered on its head, before any of its body is read, as the row says;
    every other request 200 "plain"."""

    def __init__(self, folder):
        program = os.path.join(ARGUMENTS.build_dir, "tests", "e2e", "e2e_early_answer_service")
        self.process = subprocess.Popen(
            [program, os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"), "443"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        """One command; its one line of answer (the service answers each at once, or once what it
        waits for has happened, 20 s at most)."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        assert answer, "the early-answer service ended at: " + line
        return answer.strip()

    def requests(self):
        """Every request the server has read, once it has read all it will of the bodies it
        answered early."""
        return json.loads(self.ask("settled"))

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()


def page_post(driver, target, sid, size):
    """POST /pq/batch through cloud_api_bytes, a body of `size` bytes, the request marked `sid`
    (x-pq-sid), which may not be sent twice (GET /pq/advert without a body when `size` is 0); the
    framed answer's header and body as text, or the error, and the milliseconds the page waited.
    The request's own time-out (15 s) ends a call that waits for what never comes."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "const started = performance.now();"
        "window.__TAVRO__.invoke('cloud_api_bytes', {}, {headers: {'tavro-request':"
        " JSON.stringify({target: arguments[0], method: arguments[3], path: arguments[4],"
        "  headers: {'content-type': 'application/octet-stream', 'x-pq-sid': arguments[1]},"
        "  timeout_ms: 15000})},"
        " body: new Uint8Array(arguments[2]).fill(117)})"
        ".then((buffer) => { const n = new DataView(buffer).getUint32(0);"
        "  done({ms: Math.round(performance.now() - started),"
        "        header: JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n))),"
        "        body: new TextDecoder().decode(new Uint8Array(buffer, 4 + n))}); },"
        " (error) => done({ms: Math.round(performance.now() - started), error}));",
        target, sid, size, "POST" if size > 0 else "GET", "/pq/batch" if size > 0 else "/pq/advert")


# What the server does, answering on the head: (row, status, what follows, the answer's text).
# On HTTP/1.1 a reset or a GOAWAY is "Connection: close" and the close.
EARLY_ROWS = [
    ("200 and RST_STREAM NO_ERROR in one write", 200, "reset", "early"),
    ("413 and RST_STREAM NO_ERROR in one write", 413, "reset", "too large"),
    ("200, the body read on", 200, "keep_reading", "early"),
    ("200, nothing more read", 200, "stop_reading", "early"),
    ("200 and GOAWAY in one write, then the close", 200, "close", "early"),
]
EARLY_BODY = 1024 * 1024


def run_early_answer_rows(shell, watched):
    """The early-answer table on the real program's cloud_api_bytes: each target, on HTTP/1.1 and
    HTTP/2, on a connection of the request's own and on a kept one. `watched`: the program hears
    libcurl's HTTP/2 streams; otherwise it runs as a program that does not (the fallback), where
    an HTTP/2 answer is libcurl's own: a reset in the answer's own read costs it the answer, at
    once, and the body ends with the answer. Each row checks what the page got and when (before
    the server reads on, or the request's time-out ends it), the body's bytes at the server once
    it has read all it will, one delivery, and that once the server has ended its connections the
    next POST, which may not be sent twice, is answered."""
    folder = os.environ.get(NAMESPACE_ENV)
    assert folder, "this scenario runs in its private network namespace"
    driver = shell.driver
    click_command(driver, "set_mode")
    wait_for("the console to show cloud mode",
             lambda: console_fact(driver, "#cloud-facts", "mode") == '"cloud"')
    service = EarlyAnswerService(folder)
    hosts = {"api": "api.tavro.im", "identity": "id.tavro.im"}
    report = []
    try:
        for protocol in ("h1", "h2"):
            assert service.ask("serve " + protocol) == "ok"
            seen_before = 0
            for target in ("api", "identity"):
                for name, status, then, text in EARLY_ROWS:
                    for kept in (False, True):
                        row = "%s %s %s, %s connection" % (
                            target, protocol, name, "kept" if kept else "new")
                        assert service.ask("early %d %s %s" % (status, then, text)) == "ok"
                        # No connection of an earlier row is at hand.
                        assert service.ask("end") == "ok"
                        if kept:
                            warm = page_post(driver, target, "warm", 0)
                            assert warm.get("body") == "plain", (row, warm)
                        got = page_post(driver, target, "early", EARLY_BODY)
                        assert service.ask("go") == "ok"
                        if then != "keep_reading":
                            # The server reads no more: its records settle as it ends.
                            assert service.ask("end") == "ok"
                        seen = service.requests()[seen_before:]
                        if then == "keep_reading":
                            assert service.ask("end") == "ok"
                        after = page_post(driver, target, "next", 4)
                        seen += service.requests()[seen_before + len(seen):]
                        seen_before += len(seen)
                        early = [one for one in seen if one["sid"] == "early"]
                        report.append("%s: %s in %d ms; the server had %s of %d bytes; "
                                      "%d delivery; next POST: %s" % (
                                          row, got.get("error") or "%d %s" % (
                                              got["header"]["status"], got["body"]),
                                          got["ms"], [one["body_bytes"] for one in early],
                                          EARLY_BODY, len(early),
                                          after.get("error") or after.get("body")))
                        print(report[-1])
                        libcurls_own = not watched and protocol == "h2" and then == "reset"
                        if libcurls_own:
                            # libcurl takes the reset in the answer's own read for the answer's
                            # loss, at once: the failed send of each target.
                            failed = {"api": "Request failed: net:",
                                      "identity": "identity unreachable: net:"}[target]
                            assert got.get("error", "").startswith(failed), (row, got)
                            assert "timed out" not in got["error"], (row, got)
                        else:
                            assert got.get("header") == {"content_type": "text/plain",
                                                         "status": status}, (row, got)
                            assert got["body"] == text, (row, got)
                        assert len(early) == 1, (row, seen)
                        assert early[0]["answered_early"] and early[0]["settled"], (row, early)
                        assert early[0]["host"] == hosts[target], (row, early)
                        assert early[0]["http2"] == (protocol == "h2"), (row, early)
                        received = early[0]["body_bytes"]
                        if then == "keep_reading" and (watched or protocol == "h1"):
                            assert received == EARLY_BODY, (row, received)
                        else:
                            assert received < EARLY_BODY or protocol == "h1", (row, received)
                        if kept:
                            warmed = [one for one in seen if one["sid"] == "warm"]
                            assert warmed and warmed[0]["connection"] == early[0]["connection"], (
                                row, seen)
                        assert after.get("header", {}).get("status") == 200, (row, after)
                        assert after["body"] == "plain", (row, after)
    finally:
        service.stop()
    return report


def scenario_early_answers(shell, desktop):
    run_early_answer_rows(shell, watched=True)
    shell.screenshot()


def scenario_early_answers_fallback(shell, desktop):
    # The program again, with the watch of libcurl's HTTP/2 streams switched off (a test build
    # reads TAVRO_STREAM_WATCH), as a program runs whose libcurl registers nothing through it.
    shell.quit(desktop)
    os.environ["TAVRO_STREAM_WATCH"] = "off"
    shell.start_session()
    run_early_answer_rows(shell, watched=False)
    shell.screenshot()


class PrivateKeyring:
    """A session bus of the scenario's own, with no service folders (nothing starts behind its
    back), and gnome-keyring-daemon on it with an unlocked login keyring under the desktop's home.
    The program finds it through DBUS_SESSION_BUS_ADDRESS; secret-tool reads it from outside."""

    def __init__(self, desktop):
        folder = os.path.join(desktop.root, "keyring")
        os.makedirs(folder, mode=0o700)
        socket_path = os.path.join(folder, "bus")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as out:
            out.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                      ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                      '<busconfig><type>session</type><listen>unix:path=%s</listen>'
                      '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                      '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n'
                      % socket_path)
        # Their own runtime folder: the scenario's processes are told apart by the desktop's.
        env = dict(os.environ, HOME=desktop.home, XDG_DATA_HOME=desktop.env["XDG_DATA_HOME"],
                   XDG_RUNTIME_DIR=folder)
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        wait_for("the private bus", lambda: os.path.exists(socket_path))
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket_path
        env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        # An empty line unlocks, and first creates, the login keyring.
        self.keyring.stdin.write(b"\n")
        self.keyring.stdin.close()
        wait_for("the keyring on the bus", lambda: b"boolean true" in subprocess.run(
            ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.secrets"], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, timeout=30).stdout)

    def lookup(self, service, account):
        found = subprocess.run(["secret-tool", "lookup", "service", service, "account", account],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
        return found.stdout.decode() if found.returncode == 0 else None

    def stop(self):
        for process in (self.keyring, self.bus):
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()


def open_sealed(key, path):
    """Opens a sealed session file with Python's own AES-GCM: 12-byte nonce, ciphertext, tag."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    with open(path, "rb") as sealed:
        data = sealed.read()
    return AESGCM(key).decrypt(data[:12], data[12:], None)


def page_bytes_call(driver, target):
    """POST /pq/batch to the target through cloud_api_bytes; the framed answer's JSON header."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__TAVRO__.invoke('cloud_api_bytes', {}, {headers: {'tavro-request':"
        " JSON.stringify({target: arguments[0], method: 'POST', path: '/pq/batch'})},"
        " body: new Uint8Array([7])})"
        ".then((buffer) => { const n = new DataView(buffer).getUint32(0);"
        "  done(JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)))); },"
        " (error) => done({error}));", target)


def scenario_session_restore(shell, desktop):
    folder = os.environ.get(NAMESPACE_ENV)
    assert folder, "this scenario runs in its private network namespace"
    keyring = desktop.keyring
    service = LocalService(folder)
    token = "jwt-" + uuid.uuid4().hex
    data = os.path.join(desktop.env["XDG_DATA_HOME"], APP_ID)
    again = None
    try:
        driver = shell.driver
        # Nothing stored yet.
        assert shell.invoke("restore_session") == {"ok": {"status": "none"}}
        # The API and the identity service each set their session cookie; the session is kept.
        assert page_bytes_call(driver, "api")["status"] == 200
        assert page_bytes_call(driver, "identity")["status"] == 200
        assert shell.invoke("persist_session", {"jwt": token}) == {"ok": None}

        # The files: private, sealed under the keyring's key, nothing in the clear.
        assert os.stat(data).st_mode & 0o777 == 0o700, oct(os.stat(data).st_mode)
        for name in ("session.json", "identity-session.bin", "cache.db"):
            mode = os.stat(os.path.join(data, name)).st_mode & 0o777
            assert mode == 0o600, (name, oct(mode))
        assert not os.path.exists(os.path.join(data, "session.key")), "the key is the keyring's"
        secret = (keyring.lookup(APP_ID, "session-store-key") or "").rstrip("\n") or None
        assert secret is not None and len(secret) == 44 and secret.endswith("="), secret
        key = base64.b64decode(secret, validate=True)
        stored = json.loads(open_sealed(key, os.path.join(data, "session.json")))
        assert stored == {"cookie": "sid=e2e-session", "jwt": token,
                          "api_url": "https://api.tavro.im"}, stored
        identity = open_sealed(key, os.path.join(data, "identity-session.bin"))
        assert identity == b"idsid=e2e-identity", identity
        needles = [token.encode(), b"e2e-session", b"e2e-identity", secret.encode(), key]
        assert not files_holding(data, needles), files_holding(data, needles)

        # The program is ended as a desktop ends it, and started again.
        shell.quit(desktop)
        wait_for("the program and WebKit's processes to end",
                 lambda: not desktop_processes(desktop), deadline=60)
        again = Shell(shell.binary, shell.artifacts, shell.scenario,
                      log_path=os.path.join(desktop.root, "program-2.log"))
        assert again.invoke("restore_session") == {"ok": {"status": "ok", "token": token}}
        sent = len(service.requests)
        assert page_bytes_call(again.driver, "api")["status"] == 200
        assert page_bytes_call(again.driver, "identity")["status"] == 200
        to_api, to_identity = service.page_requests(sent)
        assert service.headers_of(to_api, "cookie") == ["sid=e2e-session"], to_api
        assert service.headers_of(to_identity, "cookie") == ["idsid=e2e-identity"], to_identity
        again.screenshot()

        # A complete sign-out leaves nothing to restore.
        assert again.invoke("clear_session") == {"ok": None}
        for name in ("session.json", "identity-session.bin", "identity-logout-pending.bin"):
            assert not os.path.exists(os.path.join(data, name)), name
        assert again.invoke("restore_session") == {"ok": {"status": "none"}}
        again.quit(desktop)

        # Standard error said what happened without a secret or a cookie value.
        logs = b""
        for name in ("program-1.log", "program-2.log"):
            with open(os.path.join(desktop.root, name), "rb") as log:
                logs += log.read()
        assert "[session] restore: no session file (or undecryptable) \u2192 showing login".encode() \
            in logs, "the program's standard error was not captured"
        leaked = [needle for needle in needles if needle in logs]
        assert not leaked, leaked
    finally:
        if again is not None:
            again.quit(desktop)
        service.stop()


# Scenarios that need the service run in a private network namespace.
NEEDS_SERVICE = {"cloud_bytes", "cloud_ws", "session_restore", "web_bundle_update",
                 "shell_self_update", "early_answers", "early_answers_fallback"}
# Scenarios whose program runs from an install folder of its own, which it may replace.
RUNS_INSTALLED = {"shell_self_update"}
# Scenarios whose program runs against a keyring of their own, with its standard error kept.
NEEDS_KEYRING = {"session_restore"}
# Scenarios that run under Wayland too: the others reach windows through X11 tools only.
RUNS_ON_WAYLAND = {"start_page", "command_round_trip", "second_launch", "close_hides", "toast",
                   "restart_restores_window"}

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The Ed25519 SubjectPublicKeyInfo prefix: a raw 32-byte key after it is a DER public key.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def http_get(port, target):
    """One GET on the loopback listener, as a browser sends it: (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        connection.request("GET", target, headers={"Accept": "text/html"})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


def openssl_verifies(root, public_key, message, signature):
    """Checks the signature with the openssl command, not with anything of the program's."""
    paths = {name: os.path.join(root, name) for name in ("key.der", "message.bin", "sig.bin")}
    for name, data in (("key.der", ED25519_SPKI_PREFIX + public_key), ("message.bin", message),
                       ("sig.bin", signature)):
        with open(paths[name], "wb") as out:
            out.write(data)
    verified = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER",
                               "-inkey", paths["key.der"], "-rawin", "-in", paths["message.bin"],
                               "-sigfile", paths["sig.bin"]],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    print("openssl:", verified.stdout.decode().strip(), verified.stderr.decode().strip())
    return verified.returncode == 0


def scenario_sign_in(shell, desktop):
    record = os.path.join(desktop.root, "opened-urls.txt")
    desktop.install_url_handler(record)
    driver = shell.driver
    driver.execute_script(
        "window.__e2e_sign_in = [];"
        "window.__TAVRO__.listen('tavro://identity-callback',"
        " (m) => window.__e2e_sign_in.push(m.payload));")
    flow = "e2e-" + uuid.uuid4().hex + "-" + "f" * 6  # 43 characters
    ticket = "t" * 43
    code = "c" * 11 + uuid.uuid4().hex
    assert len(flow) == 43 and len(code) == 43

    prepared = shell.invoke("identity_sign_in_prepare", {"create": False})
    assert "ok" in prepared, prepared
    body = prepared["ok"]["body"]
    redirect = body["redirect_uri"]
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/auth/identity", redirect)
    assert match, redirect
    port = int(match.group(1))

    # The identity service's answer, as the front end would pass it on.
    with open(os.path.join(SOURCE_DIR, "config", "services.json")) as services:
        hosts = json.load(services)
    link = "https://%s/auth/identity/app#flow=%s&ticket=%s" % (hosts["webHost"], flow, ticket)
    started = shell.invoke("identity_sign_in_start", {"answer": {
        "flow_id": flow, "verification_code": "042917", "handoff_url": link}})
    assert started == {"ok": {"flow_id": flow, "verification_code": "042917"}}, started
    opened = wait_for("the browser to be sent to the hand-off page",
                      lambda: os.path.exists(record) and open(record).read().strip())
    assert opened.splitlines() == [link], opened

    # The browser comes back to the listener and follows its redirect.
    status, headers, content = http_get(port, "/auth/identity?flow=%s&code=%s" % (flow, code))
    assert status == 302 and headers.get("Location") == "/signed-in", (status, headers)
    assert headers.get("Cache-Control") == "no-store", headers
    status, headers, content = http_get(port, "/signed-in")
    assert status == 200, status
    assert content == (b"<!doctype html><meta charset=utf-8><title>Tavro</title>"
                       b"<p>Signed in. You can close this tab and return to Tavro.</p>"), content
    payloads = wait_for("tavro://identity-callback in the page",
                        lambda: driver.execute_script("return window.__e2e_sign_in"))
    assert payloads == [{"flow": flow}], payloads

    # The body's text as the page holds it (WebDriver's own transport does not keep member order).
    finished = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__TAVRO__.invoke('identity_sign_in_finish', {flow: arguments[0]})"
        ".then((value) => done({ok: JSON.stringify(value.body)}), (error) => done({error}));",
        flow)
    assert "ok" in finished, finished
    signed = json.loads(finished["ok"])
    assert list(signed) == ["client_signature_b64", "code_verifier", "flow_id", "handoff_code"], \
        finished
    assert signed["flow_id"] == flow and signed["handoff_code"] == code, signed
    label = hosts["signInFinishLabel"].encode()
    message = label + flow.encode() + b"\0" + hashlib.sha256(code.encode()).digest()
    assert openssl_verifies(desktop.root, b64url_decode(body["client_public_key_b64"]), message,
                            b64url_decode(signed["client_signature_b64"]))
    challenge = base64.urlsafe_b64encode(
        hashlib.sha256(signed["code_verifier"].encode()).digest()).rstrip(b"=").decode()
    assert challenge == body["code_challenge"], (challenge, body)
    # The sign-in is over: the listener has closed its port.
    wait_for("the listener to close", lambda: not port_accepts(port))
    shell.screenshot()


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False
def config_web_origin():
    """The service's web origin as the build compiles it in (config/services.json)."""
    import json
    services = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "config",
                            "services.json")
    with open(services) as f:
        return "https://" + json.load(f)["webHost"]


class BusMonitor:
    """dbus-monitor on the session bus for one match rule; collects what it prints."""

    def __init__(self, rule):
        import threading
        self.process = subprocess.Popen(["dbus-monitor", "--session", rule],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # The monitor only sees what arrives after it has become a monitor: wait for its greeting.
        wait_for("dbus-monitor to start", lambda: any("NameAcquired" in l or "member=" in l
                                                      for l in self.text_lines()))

    def _read(self):
        for raw in self.process.stdout:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def text_lines(self):
        with self.lock:
            return list(self.lines)

    def messages(self, member):
        """Each message with this member, as the list of its lines."""
        found, current = [], None
        for line in self.text_lines():
            if line.startswith(("method call", "signal", "method return", "error")):
                current = [line] if ("member=" + member) in line else None
                if current is not None:
                    found.append(current)
            elif current is not None:
                current.append(line)
        return found

    def wait_message(self, description, member, *patterns):
        """The text of the first message with this member that holds every pattern (regular
        expressions). dbus-monitor's lines come over one at a time, so a message whose first line
        has come may not be whole yet: the test waits for what it needs in it, and a time-out says
        what did come."""
        def match():
            for lines in self.messages(member):
                text = "\n".join(lines)
                if all(re.search(pattern, text) for pattern in patterns):
                    return text
            return None
        try:
            return wait_for(description, match)
        except AssertionError as error:
            raise AssertionError("%s; seen: %r" % (error, self.messages(member))) from None

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def pixel_of(png, x, y):
    """The RGBA of one pixel of a PNG file, read with ImageMagick."""
    out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30).stdout.decode()
    match = re.search(r"^\d+,\d+: \((\d+),(\d+),(\d+)(?:,(\d+))?\)", out, re.MULTILINE)
    assert match, out
    return tuple(int(v) if v is not None else 255 for v in match.groups())


def scenario_download(shell, desktop):
    driver = shell.driver
    # The desktop's own Downloads folder, as the user-dirs file names it; a file already there makes
    # the download take the next free name.
    folder = os.path.join(desktop.home, "Fetched")
    os.makedirs(folder)
    with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as out:
        out.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
    with open(os.path.join(folder, "report.pdf"), "wb") as out:
        out.write(b"already here")
    driver.execute_script(
        "window.__e2e_downloads = [];"
        "window.__TAVRO__.listen('tavro://download', (m) => window.__e2e_downloads.push(m.payload));")
    # A file the page made itself (a blob), saved through an anchor with a download name.
    driver.execute_script(
        "const blob = new Blob([new Uint8Array([37, 80, 68, 70, 0, 255])], {type: 'application/pdf'});"
        "const a = document.createElement('a'); a.href = URL.createObjectURL(blob);"
        "a.download = 'report.pdf'; document.body.appendChild(a); a.click();")
    events = wait_for("the first tavro://download",
                      lambda: driver.execute_script("return window.__e2e_downloads"))
    saved = os.path.join(folder, "report (1).pdf")
    assert events == [{"ok": True, "name": "report (1).pdf", "path": saved}], events
    with open(saved, "rb") as f:
        assert f.read() == bytes([37, 80, 68, 70, 0, 255])
    assert os.getxattr(saved, "user.xdg.origin.url") == (config_web_origin() + "/").encode()
    with open(os.path.join(folder, "report.pdf"), "rb") as f:
        assert f.read() == b"already here"
    # A file of the app's own origin, which WebKit cannot download: the shell writes it.
    expected = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/favicon.svg').then((r) => r.text()).then(done, (e) => done('fetch: ' + e));")
    driver.execute_script(
        "const a = document.createElement('a'); a.href = '/favicon.svg'; a.download = '';"
        "document.body.appendChild(a); a.click();")
    events = wait_for("the second tavro://download",
                      lambda: (lambda e: e if len(e) == 2 else None)(
                          driver.execute_script("return window.__e2e_downloads")))
    own = os.path.join(folder, "favicon.svg")
    assert events[1] == {"ok": True, "name": "favicon.svg", "path": own}, events
    with open(own) as f:
        assert f.read() == expected
    assert os.getxattr(own, "user.xdg.origin.url") == (config_web_origin() + "/").encode()
    shell.screenshot()


def main_window_id(desktop):
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    visible = lambda: desktop.display.main_windows_shown(pid)
    return pid, visible, wait_for("the main window on the display", visible)[0]


def bus_name_has_owner(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", name],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30).stdout
    return b"true" in out


def start_notification_server(display):
    """A real notification server (dunst) on the session bus, started here and stopped by the
    caller; None when another server already holds the name (it is then used as it is). It shows
    its bubbles on an X display: Weston offers none of the layer surfaces dunst draws with."""
    server = subprocess.Popen(["dunst"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=display.helper_environment())
    wait_for("a notification server on the bus",
             lambda: bus_name_has_owner("org.freedesktop.Notifications") or
             server.poll() is not None)
    if server.poll() is not None:
        return None
    return server


class DragSource:
    """tests/e2e/drag_source.py: a window at the top left corner of the screen to drag `files`
    from, as from a file manager; its reports are read as they come."""

    def __init__(self, files):
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")
        self.process = subprocess.Popen(["/usr/bin/python3", helper, *files],
                                        stdout=subprocess.PIPE, text=True)
        self.reports = []
        self.taken = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.reports.append(line.strip())

    def expect(self, word):
        """Waits for the next report, which must be `word`."""
        def reported():
            assert self.process.poll() is None or len(self.reports) > self.taken, \
                "the drag source ended (%s) before reporting %s" % (self.process.poll(), word)
            return len(self.reports) > self.taken
        wait_for("the drag source to report " + word, reported)
        self.taken += 1
        assert self.reports[self.taken - 1] == word, (self.reports, word)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def drag_onto(source, seen, x, y):
    """Drags from the source's window onto the screen point (x, y) with the first button, as a
    user does, step by step: the drag has begun before it leaves the source, and the page has seen
    each move over it before the next one and before the button is let go. `seen()` is the page's
    count of the drag's events ("enter" and "over")."""
    moved = lambda: seen()["enter"] + seen()["over"]
    xdotool("mousemove", "60", "60")
    xdotool("mousedown", "1")
    for step in ("70", "80", "90"):
        xdotool("mousemove", step, step)
    source.expect("begin")
    # The source sends a move only once the page's answer to the one before has come back, so
    # once the page has seen the last move, it has answered every earlier one.
    for offset in range(4):
        before = moved()
        xdotool("mousemove", str(x + offset), str(y + offset))
        wait_for("the drag to move over the page", lambda: moved() > before)
    xdotool("mouseup", "1")
    source.expect("end")


def scenario_drop_files(shell, desktop):
    # The main window leaves files dropped on it to the page, as drag-and-drop events; the window
    # never opens them, neither when the page takes the drop nor when it leaves it alone. (WebKitGTK
    # 2.50 describes a file dropped from another program to the page as a URI list, whose file URL
    # it keeps to itself: the page learns of the drop, not of the file.)
    driver = shell.driver
    dropped = os.path.join(desktop.root, "dropped report.pdf")
    with open(dropped, "wb") as out:
        out.write(b"%PDF-1.7")
    page = driver.current_url
    driver.execute_script(
        "const seen = window.__e2e_drops = {enter: 0, over: 0, drops: [], take: false};"
        "addEventListener('dragenter', (e) => { seen.enter += 1; if (seen.take) e.preventDefault(); });"
        "addEventListener('dragover', (e) => { seen.over += 1; if (seen.take) e.preventDefault(); });"
        "addEventListener('drop', (e) => {"
        "  seen.drops.push({types: [...e.dataTransfer.types]});"
        "  e.preventDefault(); });")
    seen = lambda: driver.execute_script("return window.__e2e_drops")
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    _, _, width, height = window_geometry(main_window_on_display(desktop, pid))
    source = DragSource([dropped])
    try:
        source.expect("ready")
        # A drop the page leaves alone: no drop event, and no navigation to the file (the same
        # page, with its record, takes the next drop).
        drag_onto(source, seen, width // 2, height // 2)
        assert seen()["drops"] == [], seen()
        # A drop the page takes.
        driver.execute_script("window.__e2e_drops.take = true;")
        drag_onto(source, seen, width // 2, height // 2)
        drops = wait_for("the drop in the page", lambda: seen()["drops"])
    finally:
        source.stop()
    assert len(drops) == 1 and "text/uri-list" in drops[0]["types"], drops
    assert driver.current_url == page, driver.current_url
    shell.screenshot()


def scenario_toast(shell, desktop):
    driver = shell.driver
    pid, visible, window = main_window_id(desktop)
    server = start_notification_server(desktop.display)
    monitor = BusMonitor("type='method_call',interface='org.freedesktop.Notifications'")
    try:
        driver.execute_script(
            "window.__e2e_clicks = [];"
            "window.__TAVRO__.listen('tavro://toast-click', (m) => window.__e2e_clicks.push(m.payload));")
        shown = shell.invoke("show_toast", {"title": "<b>E2E</b> title", "body": "body & <i>more</i>",
                                            "sound": False, "target": "/channel?id=e2e"})
        assert shown == {"ok": None}, shown
        # The title and body as written (this server reads body markup, so the body's markup
        # characters travel escaped), the desktop entry, the silence and the click action.
        monitor.wait_message("Notify on the bus with the toast", "Notify",
                             *(re.escape(part) for part in (
                                 'string "<b>E2E</b> title"',
                                 'string "body &amp; &lt;i&gt;more&lt;/i&gt;"',
                                 'string "desktop-entry"', 'string "inc.qorv.tavro"',
                                 'string "suppress-sound"', 'string "default"')))
        # The notification server shows it; the user clicks it while the window is hidden.
        desktop.display.request_close(pid, window)
        wait_for("the main window to be hidden", lambda: window not in visible())
        wait_for("the toast on screen", lambda: subprocess.run(
            ["dunstctl", "count", "displayed"], stdout=subprocess.PIPE,
            timeout=30).stdout.decode().strip() not in ("", "0"))
        subprocess.run(["dunstctl", "action", "0"], check=True, timeout=30)
        wait_for("the main window to come back", lambda: window in visible())
        clicks = wait_for("tavro://toast-click in the page",
                          lambda: driver.execute_script("return window.__e2e_clicks"))
        assert clicks == ["/channel?id=e2e"], clicks
        shell.screenshot()
    finally:
        monitor.stop()
        subprocess.run(["dunstctl", "close-all"], timeout=30)
        if server is not None:
            server.terminate()
            server.wait(timeout=30)


class FakeNotificationServer:
    """fake_notification_server.py on the session bus, started here and stopped by the caller:
    a server that answers, or (hold=True) one that holds every reply."""

    def __init__(self, hold=False):
        import threading
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "fake_notification_server.py")
        self.process = subprocess.Popen(["/usr/bin/python3", script] + (["--hold"] if hold else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.entries = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        owned = wait_for("the notification server to own its name",
                         lambda: [e for e in self._copy() if "owned" in e or "lost" in e])
        if "lost" in owned[0]:
            self.stop()
            raise AssertionError("another notification server holds the name and keeps it")

    def _read(self):
        for raw in self.process.stdout:
            with self.lock:
                self.entries.append(json.loads(raw))

    def _copy(self):
        with self.lock:
            return list(self.entries)

    def calls(self, method=None):
        return [e for e in self._copy() if "call" in e and method in (None, e["call"])]

    def shown(self):
        return [e["shown"] for e in self._copy() if "shown" in e]

    def click(self, toast, token):
        self.process.stdin.write(("click %d %s\n" % (toast, token)).encode())
        self.process.stdin.flush()

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self.process.terminate()
        self.process.wait(timeout=30)


def start_toast(driver, args, then_call=None):
    """Asks the page for a toast without waiting: its outcome lands in window.__e2e_toast. With
    `then_call`, the page calls that command right after, also without waiting; window.__e2e_order
    lists which of the two was answered first ("toast", "then")."""
    driver.execute_script(
        "window.__e2e_toast = null; window.__e2e_order = [];"
        "const settle = (name) => () => window.__e2e_order.push(name);"
        "window.__TAVRO__.invoke('show_toast', arguments[0]).then("
        "  (value) => { window.__e2e_toast = {ok: value === undefined ? null : value}; },"
        "  (error) => { window.__e2e_toast = {error}; }).then(settle('toast'));"
        "if (arguments[1]) window.__TAVRO__.invoke(arguments[1]).then(settle('then'), settle('then'));",
        args, then_call)


def scenario_toast_server_holds(shell, desktop):
    driver = shell.driver
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    server = FakeNotificationServer(hold=True)
    try:
        toast = {"title": "held", "body": "", "sound": False, "target": ""}
        # A command the page sends right after the toast is answered first: the program does not
        # wait for the server, which holds its call.
        start_toast(driver, toast, then_call="take_pending_route")
        wait_for("the program's call at the server", lambda: server.calls())
        order = wait_for("both answers",
                         lambda: (lambda o: o if len(o) == 2 else None)(
                             driver.execute_script("return window.__e2e_order")))
        assert order == ["then", "toast"], order
        # The toast is answered by the program's own time-out, with the reason.
        answer = driver.execute_script("return window.__e2e_toast")
        assert answer == {"error": "notification: Timeout was reached"}, answer
        # While the server holds the next call, a second launch is taken by the running instance
        # and SIGTERM ends the program at once: nothing waits for the server. The bound on the
        # exit is far above an ordinary exit and far below the 25 s that one call waiting on
        # D-Bus's default time-out would take.
        start_toast(driver, toast)
        wait_for("the next call at the server", lambda: len(server.calls()) >= 2)
        second = subprocess.run([shell.binary], env=os.environ.copy(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=DEADLINE)
        assert second.returncode == 0, (second.returncode, second.stderr.decode(errors="replace"))
        signalled = time.monotonic()
        os.kill(int(pid), signal.SIGTERM)
        wait_for("the program to end", lambda: program_pid(desktop) is None, deadline=60)
        took = time.monotonic() - signalled
        print("SIGTERM to exit: %.1f s" % took)
        assert took < 15, "the program took %.1f s to end on SIGTERM" % took
    finally:
        server.stop()


def window_user_times(window):
    """The _NET_WM_USER_TIME values of an X window and of its user-time window: the time of the
    last user action the window was told of (a launch's or a click's activation token brings
    its own, "..._TIME<time>")."""
    def user_time(target):
        out = subprocess.run(["xprop", "-id", target, "_NET_WM_USER_TIME"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=30).stdout.decode(errors="replace")
        match = re.search(r"= (\d+)", out)
        return int(match.group(1)) if match else None
    times = [user_time(window)]
    out = subprocess.run(["xprop", "-id", window, "_NET_WM_USER_TIME_WINDOW"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=30).stdout.decode(errors="replace")
    match = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
    if match:
        times.append(user_time(match.group(1)))
    return times


def scenario_toast_click_token(shell, desktop):
    driver = shell.driver
    pid, visible, window = main_window_id(desktop)
    server = FakeNotificationServer()
    try:
        driver.execute_script(
            "window.__e2e_clicks = [];"
            "window.__TAVRO__.listen('tavro://toast-click',"
            " (m) => window.__e2e_clicks.push(m.payload));")
        shown = shell.invoke("show_toast", {"title": "Token", "body": "click me", "sound": True,
                                            "target": "/channel?id=token"})
        assert shown == {"ok": None}, shown
        toast = wait_for("the toast at the server", lambda: server.shown())[-1]
        send_delete_request(int(window))
        wait_for("the main window to be hidden", lambda: window not in visible())
        # The server hands the click's activation token over first, then reports the click. On
        # X11 a token carries the time of the user's action, which the window is then given.
        action_time = 271828
        token = "e2e-toast-activation-%d_TIME%d" % (os.getpid(), action_time)
        server.click(toast, token)
        wait_for("the main window to come back", lambda: window in visible())
        clicks = wait_for("tavro://toast-click in the page",
                          lambda: driver.execute_script("return window.__e2e_clicks"))
        assert clicks == ["/channel?id=token"], clicks
        # The window came forward with the token, so a desktop's focus-stealing prevention lets
        # it come: on X11 it carries the click's time, set before the window was shown again.
        times = window_user_times(window)
        assert action_time in times, times
        shell.screenshot()
    finally:
        server.stop()


def tray_images(desktop):
    """The images the tray icon has handed to the desktop, newest last."""
    folder = os.path.join(desktop.runtime, "inc.qorv.tavro")
    if not os.path.isdir(folder):
        return []
    names = [n for n in os.listdir(folder) if n.endswith(".png")]
    return [os.path.join(folder, n) for n in sorted(names, key=lambda n: int(re.sub(r"\D", "", n) or 0))]


def scenario_badge(shell, desktop):
    monitor = BusMonitor("type='signal',interface='com.canonical.Unity.LauncherEntry'")
    try:
        before = tray_images(desktop)
        assert shell.invoke("set_unread_badge", {"count": 5}) == {"ok": None}
        monitor.wait_message("the launcher count", "Update",
                             re.escape('string "application://inc.qorv.tavro.desktop"'),
                             r'string "count"\s+variant\s+int64 5',
                             r'string "count-visible"\s+variant\s+boolean true')
        if before:
            # The tray shows the icon with the red dot in its top right corner.
            images = wait_for("a new tray image", lambda: (lambda now: now if now[-1:] != before[-1:]
                                                           else None)(tray_images(desktop)))
            assert pixel_of(images[-1], 23, 8) == (229, 72, 77, 255), pixel_of(images[-1], 23, 8)
            assert pixel_of(images[-1], 23, 0) == (255, 255, 255, 255)
        else:
            print("note: this build starts no tray icon; the tray image is not checked")
        assert shell.invoke("set_unread_badge", {"count": 0}) == {"ok": None}
        monitor.wait_message("the launcher count cleared", "Update",
                             r'string "count-visible"\s+variant\s+boolean false')
        assert shell.invoke("set_unread_badge", {"count": -1})["error"].startswith(
            "invalid args `count` for command `set_unread_badge`")
        shell.screenshot()
    finally:
        monitor.stop()


SCENARIOS = {
    "start_page": scenario_start_page,
    "command_round_trip": scenario_command_round_trip,
    "document_window_acl": scenario_document_window_acl,
    "scheme_bodies": scenario_scheme_bodies,
    "external_link": scenario_external_link,
    "second_launch": scenario_second_launch,
    "close_hides": scenario_close_hides,
    "window_icons": scenario_window_icons,
    "page_storage": scenario_page_storage,
    "cloud_bytes": scenario_cloud_bytes,
    "sign_in": scenario_sign_in,
    "session_restore": scenario_session_restore,
    "download": scenario_download,
    "toast": scenario_toast,
    "toast_server_holds": scenario_toast_server_holds,
    "toast_click_token": scenario_toast_click_token,
    "badge": scenario_badge,
    "restart_restores_window": scenario_restart_restores_window,
    "restore_off_screen": scenario_restore_off_screen,
    "drop_files": scenario_drop_files,
    "menu_settings": scenario_menu_settings,
    "gio_open": lambda shell, desktop: scenario_gio_open(shell, desktop, ARGUMENTS),
    "cloud_ws": scenario_cloud_ws,
    "web_bundle_update": scenario_web_bundle_update,
    "shell_self_update": lambda shell, desktop: scenario_shell_self_update(shell, desktop, ARGUMENTS),
    "early_answers": scenario_early_answers,
    "early_answers_fallback": scenario_early_answers_fallback,
}
ARGUMENTS = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build-dir")
    parser.add_argument("--next-build", help="the program's next build (shell_self_update)")
    parser.add_argument("--next-version", help="the next build's version (shell_self_update)")
    parser.add_argument("--display", choices=sorted(DISPLAYS), default="x11",
                        help="the display server the program runs on")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    arguments = parser.parse_args()
    if arguments.display != "x11" and arguments.scenario not in RUNS_ON_WAYLAND:
        parser.error("%s reaches the program's windows through X11" % arguments.scenario)
    if arguments.scenario in NEEDS_SERVICE and NAMESPACE_ENV not in os.environ:
        return run_in_private_network(sys.argv[1:])
    global ARGUMENTS
    ARGUMENTS = arguments
    # The run's name: its folders and screenshots, one for each display server.
    name = arguments.scenario + ("" if arguments.display == "x11" else "-" + arguments.display)
    desktop = Desktop(name)
    desktop.keyring = None
    desktop.display = None
    shell = None
    try:
        desktop.display = DISPLAYS[arguments.display](desktop.root)
        log_path = None
        if arguments.scenario in NEEDS_KEYRING:
            desktop.keyring = PrivateKeyring(desktop)
        if arguments.scenario in NEEDS_KEYRING or arguments.display == "wayland":
            log_path = os.path.join(desktop.root, "program-1.log")
        binary = arguments.binary
        if arguments.scenario in RUNS_INSTALLED:
            binary = install_program(desktop, binary)
        shell = Shell(binary, arguments.artifacts, name, log_path=log_path)
        SCENARIOS[arguments.scenario](shell, desktop)
        if arguments.display == "wayland":
            # No tray host runs here, as on GNOME's default session: the tray must not fall back
            # to a status icon, which cannot work on Wayland and warns at every start.
            log = read_text(log_path)
            assert log is not None, "the program's standard error was not kept in " + log_path
            warnings = [line for line in log.splitlines()
                        if "Gtk-CRITICAL" in line or "Gtk-WARNING" in line]
            assert not warnings, "\n".join(warnings)
        print("PASS", name)
        return 0
    except Exception:
        if shell is not None:
            try:
                # WebKit's screenshot of a hidden page waits for a paint that never comes: the
                # failure would end in the test's time-out, its message lost.
                if shell.driver.execute_script("return document.visibilityState") == "visible":
                    shell.screenshot(name + "-failed")
                else:
                    print("no screenshot: the page is hidden")
            except Exception:
                pass
        raise
    finally:
        if shell is not None:
            shell.quit(desktop)
        # WebKit's processes outlive the program for a moment and would write into a removed home.
        try:
            wait_for("this run's processes to end", lambda: not desktop_processes(desktop),
                     deadline=30)
        except AssertionError as error:
            print(error)
        if desktop.keyring is not None:
            desktop.keyring.stop()
        if desktop.display is not None:
            desktop.display.stop()
        desktop.remove()


if __name__ == "__main__":
    sys.exit(main())
