#!/usr/bin/env python3
# WebKit is asked for a scheme request's body in one place only: read_request_body_async in
# src/platform/gtk/scheme_bridge.cpp, which takes a BodyPermit. WebKit's
# webkit_uri_scheme_request_get_http_body dies on a body that holds a Blob, and it was once called
# straight from both scheme handlers, so every other call of it in the tree is a fault. Prints each such call and exits 1; with
# --planted, checks that a call planted outside the door is caught and that the door's own passes,
# so the check cannot pass by finding nothing.
#   check_body_door.py <source root> [--planted]
import pathlib
import re
import sys

CALL = re.compile(r"\bwebkit_uri_scheme_request_get_http_body\s*\(")
DOOR = pathlib.Path("src/platform/gtk/scheme_bridge.cpp")
FOLDERS = ("src", "tests", "bench", "fuzz", "tools")
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def code_of(text):
    """The text without its // comments, where the door's reasons may name the call."""
    return "\n".join(line.split("//", 1)[0] for line in text.splitlines())


def stray_calls(files):
    """files: (relative path, text) pairs. Each call outside the door, and the door's own
    calls beyond its one."""
    faults = []
    door_calls = 0
    for relative, text in files:
        count = len(CALL.findall(code_of(text)))
        if relative == DOOR:
            door_calls += count
        elif count:
            faults.append(f"{relative}: asks WebKit for a request's body outside the door")
    if door_calls != 1:
        faults.append(f"{DOOR}: {door_calls} calls where the door makes one")
    return faults


def main():
    root = pathlib.Path(sys.argv[1])
    if "--planted" in sys.argv[2:]:
        door = (DOOR, "GObjectPtr<GInputStream> s(webkit_uri_scheme_request_get_http_body(r));\n")
        planted = (pathlib.Path("src/platform/gtk/invoke_bridge.cpp"),
                   "auto* s = webkit_uri_scheme_request_get_http_body (request);\n")
        named = (pathlib.Path("src/platform/gtk/gtk_window_manager.cpp"),
                 "// never webkit_uri_scheme_request_get_http_body() here\n")
        if stray_calls([door, named]) or len(stray_calls([door, planted])) != 1:
            print("the body door check misjudges its planted cases")
            return 1
        return 0
    files = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                files.append((path.relative_to(root), path.read_text(encoding="utf-8",
                                                                      errors="replace")))
    faults = stray_calls(files)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
