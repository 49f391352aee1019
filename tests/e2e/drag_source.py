#!/usr/bin/python3
"""A window to drag files from, as a file manager offers them: the X11 drag source of the
end-to-end drop scenario.

Usage: drag_source.py FILE...

It shows a small window at the top left corner of the screen (over any window already there, as
the last one mapped on a display without a window manager) and offers the files as a URI list
(text/uri-list) to a drag that starts in it with the first button. It reports each step on standard
output, one word a line: "ready" once the window is on the screen, "begin" when a drag starts,
"end" when it is over (dropped or given up).
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

SIZE = 120


def say(word):
    print(word, flush=True)


def main():
    uris = [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]
    window = Gtk.Window(title="Tavro drag source")
    window.set_default_size(SIZE, SIZE)
    window.move(0, 0)
    area = Gtk.EventBox()
    window.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()
    area.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
    area.connect("drag-begin", lambda *_: say("begin"))
    area.connect("drag-end", lambda *_: say("end"))
    window.connect("map-event", lambda *_: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
