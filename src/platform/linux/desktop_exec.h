// The command line of a desktop entry (its Exec key, as the freedesktop.org desktop entry format
// defines it) made into the argument vector that opens one folder.
//
// The value, already read as a key-file string, is split at spaces into arguments; an argument in
// double quotes may hold any character, a `"`, "`", "$" or "\" in it escaped by a backslash. The
// quoting is undone first, then the field codes of each argument are expanded, once:
//   %f %F  the folder's path
//   %u %U  the folder's path too, as GIO gives a local file (its URI only when it has none)
//   %i     "--icon" and the entry's icon, two arguments (none without an icon)
//   %c     the entry's name          %k     the desktop file's path
//   %%     a "%"                     %d %D %n %N %v %m  nothing (no longer used)
// The folder goes where the first of %f %F %u %U stands; a later one stands for nothing, and a
// line without any gets the folder's path as its last argument, as GIO and KDE give it. %F, %U and
// %i stand only as a whole argument; an argument that is one code standing for nothing is left
// out.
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
    std::string folder_path;
    std::string folder_uri;
    std::string icon;          // empty: the entry has none
    std::string name;          // the entry's (translated) name
    std::string desktop_file;  // the desktop file's path
};

// The arguments of `exec` for `values`, the program's name or path first (never empty).
[[nodiscard]] Result<std::vector<std::string>> exec_arguments(std::string_view exec,
                                                              const ExecValues& values);

}  // namespace tavro::platform_linux
