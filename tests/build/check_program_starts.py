#!/usr/bin/env python3
# Every program the shell starts is started by one starter, platform_linux::start_program
# (src/platform/linux/program_start.cpp): posix_spawn, no copy of this large process, only the
# standard descriptors, reaped when it ends. A source under src/ that starts a program any other
# way (fork, GIO's or GLib's launch and spawn functions, a shell through system or popen, an exec
# of its own, fexecve included, a raw clone system call, Boost.Process, posix_spawn outside the
# starter) is printed with the road it takes, and the check exits 1; with --planted, checks that
# planted twins of the roads that were taken before and of the others are caught and that the
# starter itself passes, so the check cannot pass by finding nothing.
#   check_program_starts.py <source root> [--planted]
import pathlib
import re
import sys

STARTER = pathlib.Path("platform/linux/program_start.cpp")
# A call of one of these names (not a longer name that ends in one: `start_program(` is fine).
CALLS = re.compile(
    r"(?<![\w.>:])(?:std::|::)?(fork|vfork|system|popen|execv\w*|execl\w*|fexecve|posix_spawnp?"
    r"|clone3?|g_app_info_launch\w*|g_spawn_\w+|g_subprocess_\w+|gtk_show_uri\w*"
    r"|g_desktop_app_info_launch\w*)\s*\(")
# The system call itself, through syscall(): its number, whatever wraps it.
RAW_CLONE = re.compile(r"\b(?:SYS|__NR)_(clone3?|fork|vfork|execve\w*)\b")
# Boost.Process, by its header or its namespace (its child, system, spawn...).
BOOST_PROCESS = re.compile(r"boost/process\b|\bboost::process\b")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def starts(relative, text):
    if relative == STARTER:
        return []
    # Include lines keep their header name: the strings are taken out after them.
    uncommented = COMMENT.sub("", text)
    code = STRING.sub('""', uncommented)
    found = {match.group(1) + "()" for match in CALLS.finditer(code)}
    found |= {"syscall(SYS_" + match.group(1) + ")" for match in RAW_CLONE.finditer(code)}
    if BOOST_PROCESS.search(uncommented):
        found.add("Boost.Process")
    return sorted(found)


def main():
    root = pathlib.Path(sys.argv[1])
    if "--planted" in sys.argv[2:]:
        link = starts(pathlib.Path("platform/gtk/planted.cpp"),
                      "g_app_info_launch_default_for_uri(uri, nullptr, &error);\n")
        restart = starts(pathlib.Path("platform/linux/relaunch.cpp"),
                         "::posix_spawn(&pid, path, nullptr, nullptr, argv, environ);\n")
        copy = starts(pathlib.Path("shell/planted.cpp"), "const pid_t child = ::fork();\n")
        shell = starts(pathlib.Path("shell/planted.cpp"), "std::system(command.c_str());\n")
        kept = starts(pathlib.Path("platform/gtk/kept.cpp"),
                      "// g_app_info_launch_uris forks\nauto pid = start_program(p);\n"
                      'fail("posix_spawn(");\n')
        starter = starts(STARTER, "::posix_spawnp(&pid, program, &a, &b, argv, environ);\n")
        by_descriptor = starts(pathlib.Path("platform/linux/planted.cpp"),
                               "::fexecve(program.get(), argv, environ);\n")
        raw_clone = starts(pathlib.Path("platform/linux/planted.cpp"),
                           "const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);\n")
        clone_call = starts(pathlib.Path("platform/linux/planted.cpp"),
                            "const pid_t child = clone(&run, stack, SIGCHLD, nullptr);\n")
        boost_process = starts(pathlib.Path("shell/planted.cpp"),
                               "#include <boost/process/child.hpp>\n"
                               "boost::process::child browser(\"firefox\", url);\n")
        not_clones = starts(pathlib.Path("platform/gtk/kept.cpp"),
                            "auto copy = url.clone();\nGObject* twin = g_object_clone(x);\n"
                            "// syscall(SYS_clone) forks\n")
        planted = [link, restart, copy, shell, by_descriptor, raw_clone, clone_call,
                   boost_process]
        if not all(planted) or kept or starter or not_clones:
            print("the program start check misjudges its planted cases")
            return 1
        return 0
    failures = 0
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(root / "src")
        for road in starts(relative, path.read_text(encoding="utf-8")):
            print(f"src/{relative}: starts a program with {road}, not platform_linux::start_program")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
