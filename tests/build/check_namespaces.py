#!/usr/bin/env python3
# A file's folder says its namespace: every namespace a source under src/ opens is
# tavro::<top folder> (one nested below it is the module's own business), except
#   - base/ and runtime/, the vocabulary every layer speaks: tavro itself, or a namespace per
#     component (tavro::json, tavro::files, tavro::platform...);
#   - platform/<backend>/: tavro::platform_<backend> (the interface is runtime's tavro::platform).
# A block that only declares another module's types ahead of their use is not counted.
# Prints each file that opens another namespace and exits 1; with --planted, checks that a
# planted wrong namespace is caught, so the check cannot pass by finding nothing.
#   check_namespaces.py <source root> [--planted]
import pathlib
import re
import sys

OPENS = re.compile(r"^\s*namespace\s+(tavro(?:::\w+)*)\s*\{([^{}]*)(\}?)", re.M)
# A block that only names another module's types ahead of use is not that module's code.
FORWARD = re.compile(r"^(?:\s*(?:template\s*<[^>]*>\s*)?(?:class|struct|enum class|enum)\s+\w+\s*;)*\s*$")
VOCABULARY = {"base", "runtime"}


def expected(relative):
    parts = relative.parts
    if parts[0] == "platform" and len(parts) > 2:
        return f"tavro::platform_{parts[1]}"
    return f"tavro::{parts[0]}"


def wrong_namespaces(relative, text):
    if len(relative.parts) < 2:
        return ["a source beside the modules' folders"]
    wanted = expected(relative)
    wrong = []
    for name, body, closed in OPENS.findall(text):
        if relative.parts[0] in VOCABULARY or (closed and FORWARD.match(body)):
            continue
        if name != wanted and not name.startswith(wanted + "::"):
            wrong.append(f"{name} (want {wanted})")
    return wrong


def main():
    root = pathlib.Path(sys.argv[1])
    if "--planted" in sys.argv[2:]:
        planted = wrong_namespaces(pathlib.Path("shell/planted.cpp"), "namespace tavro::app {\n")
        kept = wrong_namespaces(pathlib.Path("shell/badge/kept.cpp"),
                                "namespace tavro::net {\nclass Client;\n}\nnamespace tavro::shell {\n")
        backend = wrong_namespaces(pathlib.Path("platform/gtk/kept.cpp"),
                                   "namespace tavro::platform_gtk {\n")
        if not planted or kept or backend:
            print("the namespace check misjudges its planted cases")
            return 1
        return 0
    failures = 0
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(root / "src")
        for wrong in wrong_namespaces(relative, path.read_text(encoding="utf-8")):
            print(f"src/{relative}: {wrong}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
