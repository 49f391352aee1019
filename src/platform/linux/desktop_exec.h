// The command line of a desktop entry (its Exec key, as the freedesktop.org desktop entry format
// defines it) made into the argument vector that opens one target (a folder, or a link), the way
// GLib makes it when the desktop starts the entry, so that a handler starts here as it starts
// from the file manager or any GIO program:
//
// 1. The field codes are expanded in the line's text, each value quoted for the shell (put in
//    single quotes, a "'" in it written '\''), so that a value never becomes more than one word
//    and is never read as a code again:
//      %f %F  the target's local path (its URI when it has none: a web link)
//      %u %U  the local path too, as GIO gives a local file (the URI when it has none)
//      %d %D  the folder that holds the target (retired; a link has none)
//      %n %N  the target's name in that folder (retired; a link has none)
//      %i     "--icon" and the entry's icon (nothing without an icon)
//      %c     the entry's name          %k     the desktop file's path
//      %%     a "%"                     any other code, the retired %v %m among them, stands for
//                                       nothing; a "%" that ends the line stays
//    The target goes where the first of %f %F %u %U %d %D %n %N stands; a later one stands for
//    nothing, and a line without any gets the target as its last word, as GIO and KDE give it. A
//    program registered for a link's scheme is given the link even where its line asks for a file
//    (%f %F, or none): it was registered to take it, and started without it would open nothing.
// 2. The text is split into arguments by GLib's shell rules (g_shell_parse_argv): blanks separate
//    words; single quotes keep everything in them as it stands; double quotes keep everything but
//    a backslash before "\"", "`", "$", "\" or a line break, which it escapes; outside quotes a
//    backslash keeps the next character; a "#" that begins a word comments out the rest of the
//    line. A code inside quotes is expanded all the same, as GLib does.
// The line as written must split by the same rules and name its program in its first word (GLib
// loads no entry whose line does not); the program is never a value the codes put in.
//
// Pure; any thread. Errors: "Exec: {what}" for a line that names no program, leaves a quote or an
// escape open (as written, or once its codes are expanded), holds a NUL byte, or names its
// program with a field code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::platform_linux {

// What the field codes of a command line stand for.
struct ExecValues {
    std::string path;          // the target's local path; empty: it has none (a web link)
    std::string uri;           // the target's URI
    std::string icon;          // empty: the entry has none
    std::string name;          // the entry's (translated) name; empty: it has none
    std::string desktop_file;  // the desktop file's path; empty: it has none
};

// The arguments of `exec` for `values`, the program's name or path first (never empty).
[[nodiscard]] Result<std::vector<std::string>> exec_arguments(std::string_view exec,
                                                              const ExecValues& values);

}  // namespace tavro::platform_linux
