// The command line of a desktop entry (its Exec key, as the freedesktop.org desktop entry format
// defines it) made into the argument vector that opens one target: a folder, or a link.
//
// The value, already read as a key-file string, is split at spaces into arguments; an argument in
// double quotes may hold any character, a `"`, "`", "$" or "\" in it escaped by a backslash. The
// quoting is undone first, then the field codes of each argument are expanded, once:
//   %f %F  the target's local path (its URI when it has none: a web link)
//   %u %U  the local path too, as GIO gives a local file (the URI when it has none)
//   %i     "--icon" and the entry's icon, two arguments (none without an icon)
//   %c     the entry's name          %k     the desktop file's path
//   %%     a "%"                     %d %D %n %N %v %m  nothing (no longer used)
// The target goes where the first of %f %F %u %U stands; a later one stands for nothing, and a
// line without any gets the target as its last argument, as GIO and KDE give it. %F, %U and %i
// stand only as a whole argument; an argument that is one code standing for nothing is left out.
// A program registered for a link's scheme is given the link even where its line asks for a file:
// it was registered to take it, and started without it would open nothing.
//
// Pure; any thread. Errors: "Exec: {what}" for a line that is empty, has an unterminated quote, a
// "%" without a code, or a code the format does not know or puts where it may not stand.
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
    std::string name;          // the entry's (translated) name
    std::string desktop_file;  // the desktop file's path
};

// The arguments of `exec` for `values`, the program's name or path first (never empty).
[[nodiscard]] Result<std::vector<std::string>> exec_arguments(std::string_view exec,
                                                              const ExecValues& values);

}  // namespace tavro::platform_linux
