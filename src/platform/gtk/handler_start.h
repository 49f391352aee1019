// Starting the desktop's handler of a target: the program that opens a folder (its content type's
// default) or a link (its scheme's default), as the user's desktop names it.
//
// GIO's launch functions are not used: they fork this whole process (the GTK thread waits behind
// the allocator's locks while a copy of 160 MiB is made) and hand the child every descriptor that
// is not close-on-exec, and a program activated over D-Bus is reached through a connection flush
// that holds a thread of GIO's pool. Here, by the handler's kind:
//   - an ordinary program: its desktop entry's Exec line made into arguments (desktop_exec.h) and
//     started by the one starter (platform_linux::start_program: no copy of this process, only
//     the standard descriptors, reaped when it ends);
//   - a program that runs in a terminal: the same, inside the first terminal found in PATH;
//   - a program activated over D-Bus (DBusActivatable, with a session bus, and a desktop file
//     whose name without ".desktop" is a well-known D-Bus name, as GLib requires: any other
//     entry is started by its Exec line, as GLib starts it): sent
//     org.freedesktop.Application.Open for the target, asynchronously, with what is left of the
//     time limit; a program that has not answered by then has the request and is taking its time,
//     which is no failure;
//   - none registered: the failure, with the system's text.
// Finding the handler reads the desktop's entries from disk, so it runs on a thread of GIO's pool
// (run_on_pool, pool_work.h: the job has its own copies of what it reads); the D-Bus request goes
// out from the main thread and holds no thread while it waits.
//
// A handler that cannot be started, for any reason, leaves one line on standard error besides its
// answer: "[shell] could not open a link with browser.desktop: Exec: unterminated quote or
// escape" (a folder's the same; without "with ..." where no handler was found). The answer may
// reach no one who reads it (a link's failure is a warning no collector takes).
//
// Thread-safety: `start_handler` on the main thread; `done` runs once on the main thread, unless
// `cancellable` is cancelled first or the loop ends first: then `done` is destroyed without being
// called.
// Errors: the system's text alone, never the target, which may carry what only its handler is
// meant to see ("No application is registered as handling this file", "no application is
// registered for \"mailto\" links", "start firefox: No such file or directory", a D-Bus error).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/errors.h"
#include "platform/gtk/gtk_main_loop.h"

namespace tavro::platform_gtk {

// Starts the handler of `uri` (a file:// URI of a local folder, or a link). `bus`: the session bus
// a D-Bus-activated handler is reached on; null treats such a handler as an ordinary program.
// `deadline`: the end of the time limit for a D-Bus handler's answer.
void start_handler(GtkMainLoop& loop, std::string uri, GDBusConnection* bus,
                   GCancellable* cancellable, std::chrono::steady_clock::time_point deadline,
                   std::move_only_function<void(Status)> done);

// The object path of a D-Bus-activated application with the id `app_id` (its desktop file's name
// without ".desktop"): "/" and the id with "." as "/" and "-" as "_". Empty for an id that is no
// bus name.
[[nodiscard]] std::string application_object_path(std::string_view app_id);

}  // namespace tavro::platform_gtk
