#!/usr/bin/python3
"""A notification server for the end-to-end scenarios, on the session bus.

It owns org.freedesktop.Notifications (taking it from a server that lets it go) and reports, on
standard output, one JSON object per line: {"owned": name} once it serves, {"lost": name} when it
cannot (it then ends), {"call": method, "sender": unique name, "args": [...]} for each call, and
{"shown": id} for each toast it took. By default it answers as a server does (capabilities "body",
"body-markup", "actions"; ids 1, 2, 3...); with --hold it never answers anything, as a server that
hangs.

Commands on standard input, one per line:
  click ID TOKEN   the user clicks toast ID; the server hands over the activation TOKEN first
                   ("-" for none), then reports the "default" action
  close ID         toast ID closes
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE_XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""


def report(entry):
    sys.stdout.write(json.dumps(entry, default=str) + "\n")
    sys.stdout.flush()


class Server:
    def __init__(self, hold):
        self.hold = hold
        self.held = []  # unanswered invocations stay referenced, so they are never answered
        self.next_id = 0
        self.connection = None

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        report({"call": method, "sender": sender, "args": parameters.unpack()})
        if self.hold:
            self.held.append(invocation)
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "body-markup", "actions"],)))
        elif method == "Notify":
            self.next_id += 1
            invocation.return_value(GLib.Variant("(u)", (self.next_id,)))
            report({"shown": self.next_id})
        elif method == "CloseNotification":
            invocation.return_value(None)
            self.emit("NotificationClosed", "(uu)", (parameters.unpack()[0], 3))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tavro-tests", "1", "1.2")))

    def emit(self, member, signature, values):
        self.connection.emit_signal(None, PATH, NAME, member, GLib.Variant(signature, values))
        self.connection.flush_sync(None)

    def command(self, line):
        words = line.split()
        if len(words) == 3 and words[0] == "click":
            toast = int(words[1])
            if words[2] != "-":
                self.emit("ActivationToken", "(us)", (toast, words[2]))
            self.emit("ActionInvoked", "(us)", (toast, "default"))
        elif len(words) == 2 and words[0] == "close":
            self.emit("NotificationClosed", "(uu)", (int(words[1]), 2))
        return False


def main():
    server = Server(hold="--hold" in sys.argv[1:])
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML)

    def on_bus(connection, name):
        server.connection = connection
        connection.register_object(PATH, node.interfaces[0], server.on_call, None, None)

    def on_owned(connection, name):
        report({"owned": name})

    def on_lost(connection, name):
        report({"lost": name})
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME,
                     Gio.BusNameOwnerFlags.ALLOW_REPLACEMENT | Gio.BusNameOwnerFlags.REPLACE,
                     on_bus, on_owned, on_lost)

    def read_commands():
        for line in sys.stdin:
            GLib.idle_add(server.command, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
