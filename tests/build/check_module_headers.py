#!/usr/bin/env python3
"""Holds the sources of src/ against the module declarations the configure step recorded.

  check_module_headers.py <module records> <project dir> <kept public list> deps|private

deps     Each module names in DEPS exactly the modules whose headers it includes. The include
         folders alone cannot ensure it: a module sees its dependencies' dependencies too, so a
         module that lists more than it uses lets its dependents reach headers they never
         declared, and a dependent that includes such a header compiles without listing its
         module. Fails naming each include of a module not listed, and each module listed but
         not included.
private  A header is public only while another module includes it (its sources, or a public
         header that itself stays public). Fails naming every public header that nothing
         outside its module needs, unless the kept-public list gives it with a reason. Tests,
         fuzz targets and benchmarks are not modules: they reach a module's insides through
         tavro_module_insides (tests see all of src/), so they keep no header public.

A record is "name|sources|headers|private headers|dependencies", the lists comma-separated, the
sources rooted at the project's folder and the headers at src/ (cmake/TavroModules.cmake writes
them). Besides the modules, the build's programs and tools that use modules are recorded, their
own headers among their sources. Only quoted includes count; one that no module declares (a
tool's own header) is nobody's.
"""

import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
TARGET_PREFIX = "tavro_"


@dataclass
class Module:
    name: str
    sources: list[str]
    headers: list[str]
    private_headers: list[str]
    deps: list[str]  # the targets named, ours and outside libraries alike
    includes: dict[str, list[str]] = field(default_factory=dict)  # file -> quoted includes


def read_records(path):
    modules = {}
    for line in Path(path).read_text().splitlines():
        if not line.strip():
            continue
        name, sources, headers, private, deps = line.split("|")
        split = lambda text: [item for item in text.split(",") if item]
        modules[name] = Module(name, split(sources), split(headers), split(private), split(deps))
    return modules


def read_includes(modules, project_dir):
    project = Path(project_dir)
    for module in modules.values():
        files = [(source, project / source) for source in module.sources]
        files += [(header, project / "src" / header)
                  for header in module.headers + module.private_headers]
        for name, file in files:
            # A header the build generates is declared under its rooted name but not in src/.
            if file.exists():
                module.includes[name] = INCLUDE.findall(file.read_text(errors="replace"))


def owners(modules):
    owner = {}
    for module in modules.values():
        for header in module.headers + module.private_headers:
            owner[header] = module.name
    return owner


def dependency_faults(modules):
    """Every include of another module's header, whose module the includer does not list; every
    module listed that none of the includer's files includes."""
    owner = owners(modules)
    faults = []
    for module in modules.values():
        listed = {dep[len(TARGET_PREFIX):] for dep in module.deps if dep.startswith(TARGET_PREFIX)}
        listed &= modules.keys()  # targets that are not modules (a packed front end) are the build's
        used = set()
        for file, includes in sorted(module.includes.items()):
            for header in includes:
                other = owner.get(header)
                if other is None or other == module.name:
                    continue
                used.add(other)
                if other not in listed:
                    faults.append(f"{module.name}: {file} includes {header} of module {other}, "
                                  f"which {module.name} does not list among its dependencies")
        for unused in sorted(listed - used):
            faults.append(f"{module.name}: lists {TARGET_PREFIX}{unused} among its dependencies but includes none "
                          f"of its headers")
    return faults


def needed_public(modules, kept=()):
    """The headers that must stay public: those another module's files include and those kept
    public on purpose, and then, since a public header cannot include a private one, every header
    of the same module that one of them includes."""
    owner = owners(modules)
    needed = {header for header in kept if header in owner}
    for module in modules.values():
        for includes in module.includes.values():
            needed |= {h for h in includes if owner.get(h) not in (None, module.name)}
    pending = list(needed)
    while pending:
        header = pending.pop()
        module = modules[owner[header]]
        for included in module.includes.get(header, []):
            if owner.get(included) == module.name and included not in needed:
                needed.add(included)
                pending.append(included)
    return needed


def read_kept_public(path):
    """header -> reason, from lines "<header>  <reason>"; a line that starts with # is a comment."""
    kept = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        header, _, reason = line.partition(" ")
        if not reason.strip():
            raise SystemExit(f"{path}: {header} is kept public without a reason")
        kept[header] = reason.strip()
    return kept


def private_faults(modules, kept):
    needed = needed_public(modules, kept)
    used_outside = needed_public(modules)
    public = {h: m.name for m in modules.values() for h in m.headers}
    faults = []
    for header, module in sorted(public.items()):
        if header not in needed and header not in kept:
            faults.append(f"{module}: {header} is public, but no other module includes it; "
                          f"declare it in PRIVATE_HEADERS")
    for header in sorted(kept):
        if header not in public:
            faults.append(f"kept public: {header} is not a public header of any module")
        elif header in used_outside:
            faults.append(f"kept public: {header} has a user outside its module already; "
                          f"take it off the list")
    return faults


def main(argv):
    if len(argv) != 5 or argv[4] not in ("deps", "private"):
        raise SystemExit(__doc__)
    records, project_dir, kept_list, check = argv[1:]
    modules = read_records(records)
    read_includes(modules, project_dir)
    if check == "deps":
        faults = dependency_faults(modules)
        summary = f"{len(modules)} modules each list exactly the modules whose headers they include"
    else:
        faults = private_faults(modules, read_kept_public(kept_list))
        summary = "every public header has a user outside its module, or a reason to stay public"
    for fault in faults:
        print(f"FAIL: {fault}")
    if faults:
        return 1
    print(f"ok: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
