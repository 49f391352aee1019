#!/usr/bin/env python3
"""Holds the module table of docs/ARCHITECTURE.md ("## Modules") to the modules the build declares.

  check_module_table.py <module records> <architecture document> [--planted]

Each row of the table names, in its first column, the modules it describes (a module's name as the
build records it, `base_json`; the program `tavro` may stand beside the assembly), and in its
second the parts it describes: a header's or a source's file name without its extension (`url`
for base/url.h). The check fails, naming each fault, when
  - a row names a module the build does not declare, or a part that is no file of its modules;
  - a public header of a module is described in no row, or in more than one;
  - a private header is described in more than one row.
The records are those the configure step wrote (cmake/TavroModules.cmake; see
check_module_headers.py); a record with headers is a module, one without is a program or tool.
With --planted, runs the check on a small planted table and records and checks that it names
exactly their faults, so that the check cannot pass by finding nothing.
"""

import re
import sys
from pathlib import Path

TICKED = re.compile(r"`([^`]+)`")


def read_records(lines):
    records = {}
    for line in lines:
        if not line.strip():
            continue
        name, sources, headers, private, _deps = line.split("|")
        split = lambda text: [item for item in text.split(",") if item]
        records[name] = (split(sources), split(headers), split(private))
    return records


def stem(path):
    return Path(path).stem


def table_rows(document):
    """The rows of the table under "## Modules", as (line number, first cell, second cell)."""
    rows = []
    inside = False
    in_table = False
    for number, line in enumerate(document.splitlines(), start=1):
        if line.startswith("## "):
            inside = line.strip() == "## Modules"
            continue
        if not inside:
            continue
        if not line.startswith("|"):
            # The first table of the section is the module table.
            if in_table:
                inside = False
            continue
        in_table = True
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 3 or set(cells[0]) <= {"-", " "} or cells[0] == "module":
            continue
        rows.append((number, cells[0], cells[1]))
    return rows


def faults(records, document):
    found = []
    described = {}  # (module, header) -> the lines of the rows that describe it
    rows = table_rows(document)
    if not rows:
        return ["the document has no module table under \"## Modules\""]
    for number, first, second in rows:
        named = TICKED.findall(first)
        if not named:
            found.append(f"line {number}: the row names no module")
        unknown = [name for name in named if name not in records]
        for name in unknown:
            found.append(f"line {number}: `{name}` is no module of the build")
        known = [name for name in named if name in records]
        for part in TICKED.findall(second):
            owners = []
            for name in known:
                sources, headers, private = records[name]
                for header in headers + private:
                    if stem(header) == part:
                        owners.append((name, header))
                if any(stem(source) == part for source in sources):
                    owners.append((name, None))
            if not owners and known:
                found.append(f"line {number}: `{part}` is no header or source of "
                             + ", ".join(f"`{name}`" for name in known))
            for name, header in owners:
                if header is not None:
                    described.setdefault((name, header), []).append(number)
    for name, (_sources, headers, private) in sorted(records.items()):
        for header in headers:
            lines = described.get((name, header), [])
            if not lines:
                found.append(f"{header} (module `{name}`) is described in no row")
        for header in headers + private:
            lines = described.get((name, header), [])
            if len(lines) > 1:
                found.append(f"{header} (module `{name}`) is described in the rows of lines "
                             + ", ".join(str(line) for line in lines))
    return found


PLANTED_RECORDS = [
    "base_text|src/base/text.cpp|base/text.h||",
    "net_http_client|src/net/http_client.cpp,src/net/guard.cpp|net/http_client.h|net/engine.h|",
    "platform_linux|src/platform/linux/one.cpp|platform/linux/one.h,platform/linux/two.h||",
    "tavro|src/app/main.cpp|||",
]
PLANTED_DOCUMENT = """\
## Modules

| module | parts | what it gives |
| --- | --- | --- |
| `base_text` | `text` | text |
| `net_http_client`, `tavro` | `http_client`, `guard`, `main` | a source is a part too |
| `platform_linux` | `one` | the first |
| `platform_linux` | `one`, `three` | the first again, and no part |
| `net_gone` | `gone` | no module |

| `base_text` | `text` | another table |

## Next
| `base_text` | `text` | not in the table |
"""
PLANTED_FAULTS = [
    "line 8: `three` is no header or source of `platform_linux`",
    "line 9: `net_gone` is no module of the build",
    "platform/linux/two.h (module `platform_linux`) is described in no row",
    "platform/linux/one.h (module `platform_linux`) is described in the rows of lines 7, 8",
]


def main():
    if "--planted" in sys.argv[1:]:
        got = faults(read_records(PLANTED_RECORDS), PLANTED_DOCUMENT)
        if got != PLANTED_FAULTS:
            print("the module-table check misjudges its planted table:")
            print("\n".join(got))
            return 1
        return 0
    records = read_records(Path(sys.argv[1]).read_text().splitlines())
    found = faults(records, Path(sys.argv[2]).read_text(encoding="utf-8"))
    for fault in found:
        print(f"docs/ARCHITECTURE.md: {fault}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
