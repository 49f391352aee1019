#!/usr/bin/env python3
"""Runs check_module_headers.py on a small planted tree whose faults are known, and checks that it
names exactly those: a module that includes a header of a module it reaches only through another,
a module that lists one it never includes, a public header nobody outside needs, and the kept-public
list's own mistakes. The same tree mended passes.

  check_module_headers_planted.py <check_module_headers.py>
"""

import subprocess
import sys
import tempfile
from pathlib import Path

# name|sources|headers|private headers|dependencies
RECORDS = """\
low|src/low/a.cpp|low/a.h,low/b.h,low/c.h||
mid|src/mid/m.cpp|mid/m.h|mid/inner.h|tavro_low,tavro_extra,Outside::lib
extra|src/extra/x.cpp|extra/x.h||
top|src/top/t.cpp|top/t.h||tavro_mid
tool|tools/tool.cpp,tools/tool.h|||tavro_top,tavro_extra
"""

FILES = {
    "src/low/a.cpp": '#include "low/a.h"\n#include "low/b.h"\n',
    "src/low/a.h": "#pragma once\n",
    "src/low/b.h": "#pragma once\n",
    # Included by nobody outside low: it should be private.
    "src/low/c.h": "#pragma once\n",
    # mid lists extra but includes none of it.
    "src/mid/m.cpp": '#include "mid/m.h"\n#include "mid/inner.h"\n#include <vector>\n',
    "src/mid/m.h": '#pragma once\n#include "low/a.h"\n',
    "src/mid/inner.h": "#pragma once\n",
    # top sees low through mid, and includes it without listing it.
    "src/top/t.cpp": '#include "top/t.h"\n#include "low/b.h"\n',
    "src/top/t.h": '#pragma once\n#include "mid/m.h"\n',
    "src/extra/x.cpp": '#include "extra/x.h"\n',
    "src/extra/x.h": "#pragma once\n",
    # A user that is no module, with a header of its own among its sources.
    "tools/tool.cpp": '#include "tool.h"\n',
    "tools/tool.h": '#pragma once\n#include "top/t.h"\n#include "extra/x.h"\n',
}

KEPT = """\
# header  reason
low/missing.h  a header no module offers
mid/m.h  used outside already
"""

EXPECTED = {
    "deps": [
        "FAIL: mid: lists tavro_extra among its dependencies but includes none of its headers",
        "FAIL: top: src/top/t.cpp includes low/b.h of module low, which top does not list among "
        "its dependencies",
    ],
    "private": [
        "FAIL: low: low/c.h is public, but no other module includes it; declare it in "
        "PRIVATE_HEADERS",
        "FAIL: kept public: low/missing.h is not a public header of any module",
        "FAIL: kept public: mid/m.h has a user outside its module already; take it off the list",
    ],
}


def run(checker, tree, check):
    result = subprocess.run(
        [sys.executable, checker, str(tree / "records.txt"), str(tree), str(tree / "kept.txt"),
         check], capture_output=True, text=True)
    return result.returncode, result.stdout.splitlines()


def plant(tree, records, kept):
    (tree / "records.txt").write_text(records)
    (tree / "kept.txt").write_text(kept)
    for path, text in FILES.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)


def main(argv):
    checker = argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        tree = Path(folder)
        plant(tree, RECORDS, KEPT)
        for check, expected in EXPECTED.items():
            status, lines = run(checker, tree, check)
            if status != 1 or sorted(lines) != sorted(expected):
                print(f"FAIL: the planted faults of {check}: exit {status}, reported:")
                print("\n".join(lines) or "(nothing)")
                failures += 1
            else:
                print(f"ok: {check} names the planted faults")

        # Mended: mid drops extra, top lists low, and c.h is kept public with a reason.
        mended = RECORDS.replace("tavro_low,tavro_extra,", "tavro_low,").replace(
            "|tavro_mid\n", "|tavro_mid,tavro_low\n")
        plant(tree, mended, "low/c.h  kept for a reason\n")
        for check in EXPECTED:
            status, lines = run(checker, tree, check)
            if status != 0:
                print(f"FAIL: the mended tree fails {check}:")
                print("\n".join(lines))
                failures += 1
            else:
                print(f"ok: the mended tree passes {check}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
