#!/usr/bin/python3
"""End-to-end scenarios of the real program, driven through WebKitWebDriver.

Each scenario starts the program (built with TAVRO_AUTOMATION) with --automation in its own
temporary HOME and XDG folders, drives the real main window, saves a screenshot under the artifact
folder and stops the program. Waits are conditions with generous deadlines, never fixed sleeps, so
a loaded machine makes a scenario slower, not flaky.

Usage: shell_scenarios.py --binary PATH --artifacts DIR [--cmake PATH --build-dir DIR] SCENARIO
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.support.ui import WebDriverWait

DEADLINE = 90  # seconds for any one condition on a loaded 2-core machine
PROGRAM_NAME = "tavro"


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
        # The driver starts the program with the driver's own environment.
        os.environ.update(self.env)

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

    def __init__(self, binary, artifacts, scenario):
        self.binary = binary
        self.artifacts = artifacts
        self.scenario = scenario
        self.start_session()

    def start_session(self):
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.binary
        options.add_argument("--automation")
        options.set_capability("browserName", PROGRAM_NAME)
        self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver",
                                          options=options)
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


def scenario_close_hides(shell, desktop):
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    # The main window's title, as the configuration gives it.
    title = "^Tavro$"
    visible = lambda: xdotool("search", "--onlyvisible", "--pid", pid, "--name", title)
    window = wait_for("the main window on the display", visible)[0]
    send_delete_request(int(window))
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


def main_window_on_display(pid):
    return wait_for("the main window on the display", lambda: xdotool(
        "search", "--onlyvisible", "--pid", pid, "--name", "^Tavro$"))[0]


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
    # The WebDriver session comes second: first the program runs alone and is ended by SIGTERM.
    shell.quit(desktop)

    first = start_program(shell.binary, desktop)
    window = main_window_on_display(str(first.pid))
    wanted = (40, 60, 1100, 700)
    subprocess.run(["xdotool", "windowsize", window, str(wanted[2]), str(wanted[3])], timeout=30)
    subprocess.run(["xdotool", "windowmove", window, str(wanted[0]), str(wanted[1])], timeout=30)
    wait_for("the window to take its new place", lambda: window_geometry(window) == wanted)
    first.send_signal(signal.SIGTERM)
    code = first.wait(timeout=DEADLINE)
    assert code == 0, (code, first.stderr.read().decode(errors="replace"))
    state_file = os.path.join(desktop.env["XDG_DATA_HOME"], "inc.qorv.tavro", ".window-state.json")
    print("saved:", open(state_file).read())

    shell.start_session()
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    again = main_window_on_display(pid)
    assert window_geometry(again) == wanted, window_geometry(again)
    assert shell.invoke("plugin:window|inner_size") == {
        "ok": {"width": wanted[2], "height": wanted[3]}}, shell.invoke("plugin:window|inner_size")
    shell.screenshot()


def scenario_menu_settings(shell, desktop):
    driver = shell.driver
    driver.execute_script(
        "window.__e2e_menu = [];"
        "window.__TAVRO__.listen('tavro://menu', (m) => window.__e2e_menu.push(m.payload));")
    made = shell.invoke("plugin:menu|new", {"items": [{"id": "settings", "text": "Settings"}]})
    assert "ok" in made, made
    assert shell.invoke("plugin:menu|set_as_window_menu", {"rid": made["ok"]}) == {"ok": None}
    pid = wait_for("the program's process", lambda: program_pid(desktop))
    window = main_window_on_display(pid)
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


SCENARIOS = {
    "start_page": scenario_start_page,
    "command_round_trip": scenario_command_round_trip,
    "document_window_acl": scenario_document_window_acl,
    "external_link": scenario_external_link,
    "second_launch": scenario_second_launch,
    "close_hides": scenario_close_hides,
    "window_icons": scenario_window_icons,
    "restart_restores_window": scenario_restart_restores_window,
    "menu_settings": scenario_menu_settings,
    "gio_open": lambda shell, desktop: scenario_gio_open(shell, desktop, ARGUMENTS),
}
ARGUMENTS = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build-dir")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    arguments = parser.parse_args()
    global ARGUMENTS
    ARGUMENTS = arguments
    desktop = Desktop(arguments.scenario)
    shell = None
    try:
        shell = Shell(arguments.binary, arguments.artifacts, arguments.scenario)
        SCENARIOS[arguments.scenario](shell, desktop)
        print("PASS", arguments.scenario)
        return 0
    except Exception:
        if shell is not None:
            try:
                shell.screenshot(arguments.scenario + "-failed")
            except Exception:
                pass
        raise
    finally:
        if shell is not None:
            shell.quit(desktop)
        desktop.remove()


if __name__ == "__main__":
    sys.exit(main())
