#!/usr/bin/env python3
"""How long a large call of the page holds the program's main loop: measured, never asserted.

The program is launched with the desktop benchmark's probe (libtavro_load_probe.so, preloaded), which
runs a script in its start page once it has loaded: the script waits a moment, makes one large call
and reports how long the call took. Meanwhile a thread of this script pings the program's main loop
over the session bus, one call after another: a property read of the tray item
(org.kde.StatusNotifierItem "Id"), which AppIndicator answers on the main loop. The longest ping
while the call runs is the stall; the median ping is the baseline.

Cases:
  json   invoke("plugin:app|version", {x: "a".repeat(N)}): N bytes of arguments through the script
         message handler (N = --megabytes million, 60 by default, under the 64 MiB cap)
  body   invoke("cloud_api_bytes", {}, {body: N bytes}) with a descriptor of an allowed route, a body
         far over its 16 MiB limit (N = --body-megabytes million, 200 by default)
  reveal N calls of reveal_file at once (N = --reveals, 64 by default) for a file the page has just
         downloaded, on a desktop with no file manager on the bus and a program for folders (a
         command that does nothing): every reveal falls back to starting that program
  reveal_dbus  the same N reveals where the program for folders is activated over D-Bus and never
         answers its Open (a service the bench plays on the bus): the call's time is how long the
         page waited for every answer, and the outcome names the slowest single reveal
  links  N links (N = --links, 64 by default) opened by one page script (window.open, which the
         program hands to the desktop's handler of https links: a command that notes the link); the
         stall is counted from the script's start until the handler has been started for every link
  emit   invoke("plugin:event|emit", {event, payload: "a".repeat(N)}) with two windows open (the
         start page and a document window): the event goes to both pages and the start page hears
         it (N = --emit-megabytes million, 20 by default); the stall is counted over the emit alone,
         from the call's start until the page has heard the event
  emit1  the same with the start page's window alone
  save   invoke("save_file", {}, {body: N bytes}), the Save dialog answered at once with a file in
         the run's folder (the probe plays the user): the body travels to the program and is
         written (N = --save-megabytes million, 64 by default; --save-megabytes 16,64,200 measures
         each in turn); the outcome gives the saved file's size. The Save dialog's own making holds
         the loop some 30-50 ms whatever the size: --save-megabytes 0.001 measures it alone
  raw    invoke("get_current_mode", {}, {body: N bytes}) (N as for save): a raw body sent to a
         command that reads none of it
  bytes  invoke("cloud_api_bytes", {}, {body: 16 MB}) with a descriptor of an allowed route: a body
         at the byte bridge's limit, read whole by the command (which then fails to reach the
         service: no service runs here)

The emit cases and the last three count the stall from the moment the page starts the call until
it has its answer, read on the page's own clock (performance.timeOrigin + performance.now(), wall
time) and mapped to the program's clock: a long body, answer or event now comes as many messages,
and the last arrival is no longer the call's.

Run inside a display and a session bus, with a build and the probe:

  scripts/with-desktop-session.sh /usr/bin/python3 bench/desktop/main_loop_stall.py \\
      --binary build/release/tavro --probe build/bench/bench/libtavro_load_probe.so --runs 3

The answer cases (--answer answer_4mib|answer_20mb|answer_60mb, and answer_20mb_2w|answer_60mb_2w
with a document window open beside, run on their own) measure a large answer handed back to the
page instead: see the section "Answers" below.
"""
import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

START_PAGE = "app://localhost/channel/"
TIMEOUT_S = 300

SCRIPTS = {
    "json": """
await new Promise((resolve) => setTimeout(resolve, 1500));
const args = {{ x: "a".repeat({size}) }};
const started = performance.now();
let outcome;
try {{ outcome = await window.__TAVRO__.invoke("plugin:app|version", args); }}
catch (error) {{ outcome = "rejected: " + String(error).slice(0, 200); }}
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 1000));
return {{ took_ms: took, outcome: String(outcome) }};
""",
    "body": """
await new Promise((resolve) => setTimeout(resolve, 1500));
const body = new Uint8Array({size});
const descriptor = JSON.stringify({{ method: "POST", path: "/pq/batch" }});
const started = performance.now();
let outcome;
try {{
  outcome = await window.__TAVRO__.invoke("cloud_api_bytes", {{}},
                                            {{ headers: {{ "tavro-request": descriptor }}, body }});
}} catch (error) {{ outcome = "rejected: " + String(error).slice(0, 200); }}
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 1000));
return {{ took_ms: took, outcome: String(outcome) }};
""",
}


# --- The reveal case: a desktop without a file manager, where every reveal opens the folder. ---

SCRIPTS["reveal"] = """
await new Promise((resolve) => setTimeout(resolve, 1500));
const downloaded = new Promise((resolve) =>
  window.__TAVRO__.listen("tavro://download", (event) => resolve(event.payload)));
const link = document.createElement("a");
link.href = URL.createObjectURL(new Blob([new Uint8Array([37, 80, 68, 70])]));
link.download = "revealed.pdf";
document.body.appendChild(link);
link.click();
const file = await downloaded;
await new Promise((resolve) => setTimeout(resolve, 1000));
const reveal = () => window.__TAVRO__.invoke("reveal_file", {{ path: file.path }})
  .then(() => "ok", (error) => "rejected: " + String(error).slice(0, 120));
const started = performance.now();
const outcomes = await Promise.all(Array.from({{ length: {size} }}, reveal));
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 1000));
const counts = {{}};
for (const outcome of outcomes) counts[outcome] = (counts[outcome] || 0) + 1;
return {{ took_ms: took, outcome: JSON.stringify(counts) }};
"""


def prepare_reveal_desktop(root, env):
    """The program's desktop opens folders with a command that does nothing (GIO still starts it
    as any program); no file manager runs on the bench's bus."""
    applications = root / "data" / "applications"
    applications.mkdir(parents=True)
    (applications / "tavro-bench-folders.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Folders\nExec=/bin/true %U\n"
        "MimeType=inode/directory;\nNoDisplay=true\n")
    (root / "config" / "mimeapps.list").write_text(
        "[Default Applications]\ninode/directory=tavro-bench-folders.desktop\n")


def measured_calls_samples(samples, arrivals, result):
    """The pings under way while the measured calls were, each counted from the arrival of the
    first of them at the earliest, for as long as the page waited for them (all the reveals'
    answers; the emit's answer and its event): what the page did before (a download, opening a
    window), its own start and whatever held the loop before the calls came do not count."""
    if not arrivals:
        return samples
    start = arrivals[0]
    end = start + result["took_ms"] / 1000
    return [(max(sent, start), sent + latency - max(sent, start)) for sent, latency in samples
            if sent <= end and sent + latency >= start]


# --- The D-Bus reveal case: the folder's program is activated over D-Bus and never answers. ---

SCRIPTS["reveal_dbus"] = SCRIPTS["reveal"].replace(
    """const reveal = () => window.__TAVRO__.invoke("reveal_file", {{ path: file.path }})
  .then(() => "ok", (error) => "rejected: " + String(error).slice(0, 120));""",
    """const times = [];
const reveal = () => {{
  const asked = performance.now();
  return window.__TAVRO__.invoke("reveal_file", {{ path: file.path }})
    .then(() => "ok", (error) => "rejected: " + String(error).slice(0, 120))
    .finally(() => times.push(performance.now() - asked));
}};""").replace(
    "for (const outcome of outcomes) counts[outcome] = (counts[outcome] || 0) + 1;",
    "for (const outcome of outcomes) counts[outcome] = (counts[outcome] || 0) + 1;\n"
    "counts.slowest_ms = Math.round(Math.max(...times));")

BENCH_FOLDERS_ID = "inc.qorv.tavro.BenchFolders"

# A folder program on the bus that takes every call and never answers.
HOLDING_SERVICE = """
import sys
from gi.repository import Gio, GLib
XML = ('<node><interface name="org.freedesktop.Application">'
       '<method name="Activate"><arg direction="in" type="a{sv}"/></method>'
       '<method name="Open"><arg direction="in" type="as"/><arg direction="in" type="a{sv}"/>'
       '</method><method name="ActivateAction"><arg direction="in" type="s"/>'
       '<arg direction="in" type="av"/><arg direction="in" type="a{sv}"/></method>'
       '</interface></node>')
held = []
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/" + sys.argv[1].replace(".", "/"),
                    Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                    lambda *args: held.append(args[-1]), None, None)
Gio.bus_own_name_on_connection(bus, sys.argv[1], Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("owned", flush=True), None)
GLib.MainLoop().run()
"""


def prepare_reveal_dbus_desktop(root, env):
    """Folders open with a program activated over D-Bus, which holds every Open it is sent; no file
    manager runs on the bench's bus. Answers the service's end."""
    applications = root / "data" / "applications"
    applications.mkdir(parents=True)
    (applications / f"{BENCH_FOLDERS_ID}.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Folders\nExec=/bin/false %U\n"
        "DBusActivatable=true\nMimeType=inode/directory;\nNoDisplay=true\n")
    (root / "config" / "mimeapps.list").write_text(
        f"[Default Applications]\ninode/directory={BENCH_FOLDERS_ID}.desktop\n")
    service = subprocess.Popen([sys.executable, "-c", HOLDING_SERVICE, BENCH_FOLDERS_ID],
                               stdout=subprocess.PIPE)
    if service.stdout.readline().strip() != b"owned":
        service.kill()
        raise RuntimeError("the bench's folder program did not take its name")
    return lambda: (service.kill(), service.wait())


# --- The links case: one page script opens N links in the desktop's browser. ---

SCRIPTS["links"] = """
await new Promise((resolve) => setTimeout(resolve, 1500));
await window.__TAVRO__.invoke("plugin:app|version", {{}});
const started = performance.now();
for (let i = 0; i < {size}; i++) window.open("https://example.com/link/" + i, "_blank");
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 4000));
return {{ took_ms: took, outcome: "the page's loop took " + Math.round(took) + " ms" }};
"""


def prepare_links_desktop(root, env):
    """https links open with a command that notes each link it is given, one a line."""
    applications = root / "data" / "applications"
    applications.mkdir(parents=True)
    note = root / "note-link.sh"
    note.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{root / 'links'}'\n")
    note.chmod(0o755)
    (applications / "tavro-bench-browser.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Browser\nExec={note} %u\n"
        "MimeType=x-scheme-handler/https;\nNoDisplay=true\n")
    (root / "config" / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=tavro-bench-browser.desktop\n")


# When each run's handler had noted every link, by its note file (monotonic seconds).
LINK_ENDS = {}


def watch_links(root, size, stopping):
    noted = root / "links"
    while not stopping.is_set():
        try:
            if len(noted.read_text().splitlines()) >= size:
                LINK_ENDS[str(noted)] = time.monotonic()
                return
        except FileNotFoundError:
            pass
        time.sleep(0.005)


def links_samples(samples, arrivals, root):
    """The pings under way from the arrival of the script's marker call until the handler had been
    started for every link (its note file has every line), or the script ended. None without the
    marker's arrival: the program's own start would be counted instead."""
    if not arrivals:
        return []
    start = arrivals[0]
    end = LINK_ENDS.get(str(root / "links"))
    return [(max(sent, start), sent + latency - max(sent, start)) for sent, latency in samples
            if sent + latency >= start and (end is None or sent <= end)]


PREPARE = {"reveal": prepare_reveal_desktop, "reveal_dbus": prepare_reveal_dbus_desktop,
           "links": prepare_links_desktop}
UNITS = {"reveal": "reveals", "reveal_dbus": "reveals", "links": "links"}
# --- The emit case: one page's event, with its payload, to every page of two windows. ---

SCRIPTS["emit"] = """
await new Promise((resolve) => setTimeout(resolve, 1500));
await window.__TAVRO__.invoke("open_doc_window", {{ page: "docs", id: "bench" }});
await new Promise((resolve) => setTimeout(resolve, 3000));
const heard = new Promise((resolve) =>
  window.__TAVRO__.listen("bench-emit", (event) => resolve(event.payload.length)));
const payload = "a".repeat({size});
const started = performance.now();
let outcome;
try {{
  await window.__TAVRO__.invoke("plugin:event|emit", {{ event: "bench-emit", payload }});
  outcome = "heard " + (await heard) + " characters";
}} catch (error) {{ outcome = "rejected: " + String(error).slice(0, 200); }}
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 1000));
return {{ took_ms: took, outcome }};
"""

SCRIPTS["emit1"] = SCRIPTS["emit"].replace(
    """await window.__TAVRO__.invoke("open_doc_window", {{ page: "docs", id: "bench" }});
await new Promise((resolve) => setTimeout(resolve, 3000));
""", "")


def with_page_clock(script):
    """`script`, answering also its call's start and end on the page's clock (wall milliseconds),
    for the cases counted by it."""
    return script.replace(
        "const started = performance.now();",
        "const started = performance.now();\nconst started_at = performance.timeOrigin + started;"
    ).replace("return {{ took_ms: took, outcome }};",
              "return {{ took_ms: took, outcome, started_at, ended_at: started_at + took }};")


def page_start(result):
    """The call's start, read on the page's clock (wall time), on the monotonic clock."""
    return result["started_at"] / 1000 - (time.time() - time.monotonic())


for case in ("emit", "emit1"):
    SCRIPTS[case] = with_page_clock(SCRIPTS[case])

# --- Raw bodies: a body of N bytes sent by invoke, to save_file (which writes it) or to a command
# that reads none of it; and a body at the byte bridge's limit. ---
RAW_BODY_SCRIPT = """
await new Promise((resolve) => setTimeout(resolve, 1500));
const body = new Uint8Array({size});
for (let i = 0; i < body.length; i += 4096) body[i] = (i >> 12) & 255;
await new Promise((resolve) => setTimeout(resolve, 1000));
const started = performance.now();
const started_at = performance.timeOrigin + started;
let outcome;
try {{
  outcome = "answered " + JSON.stringify(await window.__TAVRO__.invoke(%COMMAND%, {{}},
                                                                       {{ headers: %HEADERS%, body }}));
}} catch (error) {{ outcome = "rejected: " + String(error).slice(0, 200); }}
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 1000));
return {{ took_ms: took, outcome: String(outcome).slice(0, 200), started_at,
          ended_at: started_at + took }};
"""
SCRIPTS["save"] = RAW_BODY_SCRIPT.replace("%COMMAND%", '"save_file"').replace(
    "%HEADERS%", '{{ "x-tavro-file-name": "bench.bin" }}')
SCRIPTS["raw"] = RAW_BODY_SCRIPT.replace("%COMMAND%", '"get_current_mode"').replace(
    "%HEADERS%", "{{}}")
SCRIPTS["bytes"] = RAW_BODY_SCRIPT.replace("%COMMAND%", '"cloud_api_bytes"').replace(
    "%HEADERS%", '{{ "tavro-request": JSON.stringify({{ method: "POST", path: "/pq/batch" }}) }}')


def prepare_save_desktop(root, env):
    """The probe answers every Save dialog with a file of the run's folder."""
    env["TAVRO_PROBE_SAVE_TO"] = str(root / "saved.bin")


PREPARE["save"] = prepare_save_desktop


def page_clock_samples(samples, _arrivals, result):
    """The pings under way while the page waited for its call: from its start until its answer,
    read on the page's clock (wall time) and mapped to the monotonic clock."""
    start = page_start(result)
    end = start + result["took_ms"] / 1000
    return [(max(sent, start), sent + latency - max(sent, start)) for sent, latency in samples
            if sent <= end and sent + latency >= start]


# The pings of a run that count for the stall, by case; every ping otherwise.
COUNTED = {"reveal": measured_calls_samples, "reveal_dbus": measured_calls_samples,
           "emit": page_clock_samples, "emit1": page_clock_samples, "save": page_clock_samples,
           "raw": page_clock_samples, "bytes": page_clock_samples}
# How many of the page's calls, the last ones, a case measures (one otherwise): the page's own
# calls at its start (the bridge's set-up, a listener) come before them.
MEASURED_CALLS = {"reveal": lambda size: size, "reveal_dbus": lambda size: size}


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def bus_names_of(bus, pid):
    """The unique names of the connections that process `pid` holds on the bus."""
    names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "ListNames", None, None, 0, 10000, None).unpack()[0]
    found = []
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                  GLib.Variant("(s)", (name,)), None, 0, 10000, None).unpack()[0]
        except GLib.Error:
            continue
        if owner == pid:
            found.append(name)
    return found


def tray_item(bus, pid, deadline):
    """The bus name and object path of the program's tray item."""
    base = "/org/ayatana/NotificationItem"
    while time.monotonic() < deadline:
        for name in bus_names_of(bus, pid):
            try:
                xml = bus.call_sync(name, base, "org.freedesktop.DBus.Introspectable", "Introspect",
                                    None, None, 0, 2000, None).unpack()[0]
            except GLib.Error:
                continue
            nodes = Gio.DBusNodeInfo.new_for_xml(xml).nodes
            if nodes:
                return name, base + "/" + nodes[0].path
        time.sleep(0.2)
    raise TimeoutError("the program exported no tray item")


class Pinger(threading.Thread):
    """Reads the tray item's Id again and again; keeps (sent at, latency) in seconds."""

    def __init__(self, name, path):
        super().__init__(daemon=True)
        self.name = name
        self.path = path
        self.bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.samples = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            sent = time.monotonic()
            try:
                self.bus.call_sync(self.name, self.path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")),
                                   None, 0, 60000, None)
            except GLib.Error:
                break
            self.samples.append((sent, time.monotonic() - sent))
            time.sleep(0.002)


def read_lines(reader, pending, deadline):
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no word from the probe in time")
        ready, _, _ = select.select([reader], [], [], left)
        if ready:
            chunk = os.read(reader, 1 << 20)
            if not chunk:
                raise RuntimeError("the program ended before the probe spoke")
            pending += chunk
    line, _, rest = pending.partition(b"\n")
    return line.decode(errors="replace"), rest


def run_script(binary, probe, script_text, prepare=None, size=None, watch=None):
    """Starts the program with the probe, which runs `script_text` in its start page, and pings the
    program's main loop until the script has ended. Answers the script's result, the pings (when
    each was sent, how long it took), the arrivals of the page's calls and the handings of their
    answers to WebKit (start, end), all in seconds of the monotonic clock."""
    folder = tempfile.TemporaryDirectory(prefix="tavro-stall-")
    root = Path(folder.name)
    env = dict(os.environ)
    for variable, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
        (root / sub).mkdir(mode=0o700)
        env[variable] = str(root / sub)
    cleanup = prepare(root, env) if prepare is not None else None
    watcher_stop = threading.Event()
    if watch is not None:
        threading.Thread(target=watch, args=(root, size, watcher_stop), daemon=True).start()
    script = root / "script.js"
    script.write_text(script_text)
    reader, writer = os.pipe()
    env.update(LD_PRELOAD=str(probe), TAVRO_PROBE_FD=str(writer), TAVRO_PROBE_SCRIPT=str(script))
    process = subprocess.Popen([binary], env=env, pass_fds=(writer,), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(writer)
    pinger = None
    try:
        deadline = time.monotonic() + TIMEOUT_S
        pinger = Pinger(*tray_item(session_bus(), process.pid, deadline))
        pinger.start()
        pending = b""
        replies, arrivals = [], []
        while True:
            line, pending = read_lines(reader, pending, deadline)
            if line.startswith("replies"):
                replies = [tuple(int(t) / 1e9 for t in field.split(":"))
                           for field in line.split()[1:]]
            if line.startswith("arrivals "):
                arrivals = [int(field) / 1e9 for field in line.split()[1:]]
            if line.startswith("script-result ") or line.startswith("script-error "):
                break
        pinger.stopping.set()
        pinger.join(timeout=60)
        if line.startswith("script-error "):
            raise RuntimeError(line)
        result = json.loads(line[len("script-result "):])
        saved = root / "saved.bin"
        if saved.exists():
            result["saved_bytes"] = saved.stat().st_size
        return (result, pinger.samples, arrivals, replies, root)
    finally:
        watcher_stop.set()
        if cleanup is not None:
            cleanup()
        if pinger is not None:
            pinger.stopping.set()
        try:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        os.close(reader)
        folder.cleanup()


def measure(binary, probe, case, size):
    result, samples, arrivals, _, root = run_script(
        binary, probe, SCRIPTS[case].format(size=size), PREPARE.get(case), size,
        watch_links if case == "links" else None)
    arrivals = arrivals[-MEASURED_CALLS.get(case, lambda _: 1)(size):]
    if case == "save":
        result["outcome"] += "; saved %s bytes" % result.get("saved_bytes", "no")
    if case == "links":
        samples = links_samples(samples, arrivals, root)
        noted = LINK_ENDS.get(str(root / "links"))
        result["outcome"] += ("; every link's handler started "
                              + (f"{(noted - arrivals[0]) * 1000:.0f} ms after the marker call"
                                 if noted is not None and arrivals else "not within the run"))
    samples = COUNTED.get(case, lambda samples, *_: samples)(samples, arrivals, result)
    latencies = [latency for _, latency in samples]
    # When the longest ping began, from the arrival of the call's message in the program, or, for
    # the cases counted on the page's clock, from the call's start there.
    worst_at = None
    if latencies and (arrivals or "started_at" in result):
        sent, _ = max(samples, key=lambda sample: sample[1])
        start = arrivals[0] if arrivals else None
        if "started_at" in result:
            start = page_start(result)
        worst_at = (sent - start) * 1000
    return {
        "stall_at_ms": worst_at,
        "call_ms": result["took_ms"],
        "outcome": result["outcome"][:120],
        "stall_ms": max(latencies) * 1000 if latencies else None,
        "ping_median_ms": statistics.median(latencies) * 1000 if latencies else None,
        "pings": len(latencies),
    }


# --- Answers: how long handing a large answer back to the page holds the loop ------------------
#
#   answer_4mib  dk_store_get of a stored value of 4 MiB (the most it keeps): 5.6 MB of base64url
#                text answered from the command's task; dk_store_put stores the value first
#   answer_20mb  push_set_tags with `entries` a text of 20 MB where a list belongs: the refusal
#                quotes the text, an error answer of 20 MB from the command's task
#   answer_60mb  the same with 60 MB
#
# The answer's stall is the longest ping that overlaps the handing of the call's answer to WebKit
# (the probe's "replies" from the call's start on: the answer whole, or its first reply and every
# piece the page takes), so the reading of the arguments (60 MB of them in the last case) is left
# out of it; the longest ping over the whole call is given beside it.
ANSWER_SCRIPTS = {
    "answer_4mib": """
await new Promise((resolve) => setTimeout(resolve, 1500));
await window.__TAVRO__.invoke("dk_store_put", {{ name: "bench", value: "A".repeat(5592406) }});
await new Promise((resolve) => setTimeout(resolve, 1000));
const started = performance.now();
let outcome;
try {{
  const value = await window.__TAVRO__.invoke("dk_store_get", {{ name: "bench" }});
  outcome = "a text of " + value.length + " characters";
}} catch (error) {{ outcome = "rejected: " + JSON.stringify(error).slice(0, 200); }}
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 1000));
return {{ took_ms: took, outcome }};
""",
    "answer_20mb": """
await new Promise((resolve) => setTimeout(resolve, 1500));
const entries = "a".repeat({megabytes} * 1000000);
const started = performance.now();
let outcome;
try {{ outcome = "resolved: " + await window.__TAVRO__.invoke("push_set_tags", {{ entries }}); }}
catch (error) {{ outcome = "rejected with " + String(error).length + " characters"; }}
const took = performance.now() - started;
await new Promise((resolve) => setTimeout(resolve, 1000));
return {{ took_ms: took, outcome }};
""",
}
ANSWER_SCRIPTS["answer_20mb"] = with_page_clock(ANSWER_SCRIPTS["answer_20mb"])
ANSWER_SCRIPTS["answer_60mb"] = ANSWER_SCRIPTS["answer_20mb"].replace("{megabytes}", "60")
ANSWER_SCRIPTS["answer_20mb"] = ANSWER_SCRIPTS["answer_20mb"].replace("{megabytes}", "20")
# The same with a document window open beside the start page.
for megabytes in ("20", "60"):
    ANSWER_SCRIPTS[f"answer_{megabytes}mb_2w"] = ANSWER_SCRIPTS[f"answer_{megabytes}mb"].replace(
        "await new Promise((resolve) => setTimeout(resolve, 1500));",
        "await new Promise((resolve) => setTimeout(resolve, 1500));\n"
        'await window.__TAVRO__.invoke("open_doc_window", {{ page: "docs", id: "bench" }});\n'
        "await new Promise((resolve) => setTimeout(resolve, 3000));", 1)


def longest_overlapping(samples, start, end):
    """The longest ping (seconds) whose wait overlaps [start, end]."""
    return max((latency for sent, latency in samples if sent <= end and sent + latency >= start),
               default=None)


def measure_answer(binary, probe, case):
    result, samples, arrivals, replies, _ = run_script(binary, probe,
                                                       ANSWER_SCRIPTS[case].format())
    if not replies or not arrivals:
        raise RuntimeError(f"{case}: the probe saw no call or no answer")
    # The call's start on the page's clock; its answer is every reply handed to WebKit after it:
    # the answer whole, or its first reply and the pieces the page takes.
    call_start = page_start(result) if "started_at" in result else arrivals[-1]
    after = [reply for reply in replies if reply[0] >= call_start] or replies[-1:]
    start, end = after[0][0], after[-1][1]
    answer = longest_overlapping(samples, start, end)
    call = longest_overlapping(samples, call_start, end)
    latencies = [latency for _, latency in samples]
    return {
        "answer_stall_ms": None if answer is None else answer * 1000,
        "call_stall_ms": None if call is None else call * 1000,
        "handing_over_ms": (end - start) * 1000,
        "call_ms": result["took_ms"],
        "outcome": result["outcome"][:120],
        "ping_median_ms": statistics.median(latencies) * 1000 if latencies else None,
    }


def answer_report(binary, probe, cases, runs, as_json):
    report = {}
    for case in cases:
        results = [measure_answer(binary, probe, case) for _ in range(runs)]
        report[case] = results
        if as_json:
            continue
        shown = lambda key: ", ".join("?" if run[key] is None else f"{run[key]:.0f} ms"
                                      for run in results)
        print(f"{case}: answer stall (longest ping over the handing over) {shown('answer_stall_ms')};"
              f" over the whole call {shown('call_stall_ms')}; WebKit's part {shown('handing_over_ms')};"
              f" median ping {statistics.median(run['ping_median_ms'] for run in results):.2f} ms;"
              f" call took {shown('call_ms')}; answer: {results[-1]['outcome']}")
    return report


def median_ping(runs):
    """The median of the runs' median pings; a run in which no ping overlapped what is measured
    (a case that ended between two pings) has none."""
    medians = [run["ping_median_ms"] for run in runs if run["ping_median_ms"] is not None]
    counted = f"{statistics.median(medians):.2f} ms" if medians else "none"
    missing = len(runs) - len(medians)
    return counted + (f" ({missing} of {len(runs)} runs without a ping)" if missing else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--case", choices=sorted(SCRIPTS), action="append")
    parser.add_argument("--megabytes", type=float, default=60)
    parser.add_argument("--body-megabytes", type=float, default=200)
    parser.add_argument("--reveals", type=int, default=64)
    parser.add_argument("--links", type=int, default=64)
    parser.add_argument("--emit-megabytes", type=float, default=20)
    parser.add_argument("--save-megabytes", default="64",
                        help="the body sizes of the save and raw cases, comma-separated")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--answer", choices=sorted(ANSWER_SCRIPTS), action="append",
                        help="an answer case (the answer cases run on their own)")
    arguments = parser.parse_args()
    if arguments.answer:
        report = answer_report(os.path.abspath(arguments.binary), os.path.abspath(arguments.probe),
                               arguments.answer, arguments.runs, arguments.json)
        if arguments.json:
            print(json.dumps(report, indent=2))
        return
    sizes = {"json": int(arguments.megabytes * 1e6), "body": int(arguments.body_megabytes * 1e6)}
    sizes["reveal"] = sizes["reveal_dbus"] = arguments.reveals
    sizes["links"] = arguments.links
    sizes["emit"] = sizes["emit1"] = int(arguments.emit_megabytes * 1e6)
    sizes["bytes"] = 16 * 1024 * 1024
    body_sizes = [int(float(megabytes) * 1e6) for megabytes in arguments.save_megabytes.split(",")]
    measured = []
    for case in arguments.case or sorted(SCRIPTS):
        if case in ("save", "raw"):
            measured += [(f"{case} {size // 1000000} MB", case, size) for size in body_sizes]
        else:
            measured.append((case, case, sizes[case]))
    report = {}
    for name, case, size in measured:
        runs = [measure(os.path.abspath(arguments.binary), os.path.abspath(arguments.probe), case,
                        size) for _ in range(arguments.runs)]
        report[name] = runs
        sizes[case] = size
        if not arguments.json:
            stalls = [run["stall_ms"] for run in runs if run["stall_ms"] is not None]
            print(f"{name}: {sizes[case]} {UNITS.get(case, 'bytes')}; stall (longest ping) per run: "
                  + ", ".join(f"{stall:.1f} ms" for stall in stalls)
                  + " (beginning " + ", ".join(
                      "?" if run["stall_at_ms"] is None else f"{run['stall_at_ms']:+.0f} ms"
                      for run in runs) + " from the call's arrival or start)"
                  + f"; median ping {median_ping(runs)};"
                  + " call took " + ", ".join(f"{run['call_ms']:.0f} ms" for run in runs)
                  + f"; answer: {runs[-1]['outcome']}")
    if arguments.json:
        print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
