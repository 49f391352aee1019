#!/usr/bin/env python3
# WebKit is never asked for a scheme request's body: webkit_uri_scheme_request_get_http_body dies on
# a body that holds a Blob, which no page script can be kept from sending, and it was once called
# from both scheme handlers, then from a door that took a permit whose key lived in page memory.
# Raw bodies of calls travel the bridge's message road instead. Prints each call in the tree and
# exits 1; with --planted, checks that a planted call is caught wherever it stands and that a
# comment naming the call is not, so the check cannot pass by finding nothing.
#   check_body_door.py <source root> [--planted]
import pathlib
import re
import sys

CALL = re.compile(r"\bwebkit_uri_scheme_request_get_http_body\s*\(")
FOLDERS = ("src", "tests", "bench", "fuzz", "tools")
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def code_of(text):
    """The text without its // comments, where reasons may name the call."""
    return "\n".join(line.split("//", 1)[0] for line in text.splitlines())


def calls(files):
    """files: (relative path, text) pairs. Each file that asks WebKit for a request's body."""
    return [f"{relative}: asks WebKit for a request's body" for relative, text in files
            if CALL.search(code_of(text))]


def main():
    root = pathlib.Path(sys.argv[1])
    if "--planted" in sys.argv[2:]:
        planted = [
            (pathlib.Path("src/platform/gtk/scheme_bridge.cpp"),
             "GObjectPtr<GInputStream> s(webkit_uri_scheme_request_get_http_body(r));\n"),
            (pathlib.Path("src/platform/gtk/invoke_bridge.cpp"),
             "auto* s = webkit_uri_scheme_request_get_http_body (request);\n"),
        ]
        named = (pathlib.Path("src/platform/gtk/gtk_window_manager.cpp"),
                 "// never webkit_uri_scheme_request_get_http_body() here\n")
        if calls([named]) or len(calls(planted + [named])) != 2:
            print("the body door check misjudges its planted cases")
            return 1
        return 0
    files = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                files.append((path.relative_to(root), path.read_text(encoding="utf-8",
                                                                      errors="replace")))
    faults = calls(files)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
