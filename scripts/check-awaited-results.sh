#!/usr/bin/env bash
# Refuses a dropped awaited result: `co_await f();` where f's result is [[nodiscard]] (a `Result`).
# g++ 12 says nothing about it; clang 16 does, so this runs clang's front end (syntax only, no
# object) over the translation units with their own compile flags, that one warning an error.
#
#   check-awaited-results.sh [build dir] [source...]
#
# The build dir (default build/debug) must have been configured (its compile_commands.json) and
# built (generated headers). Without sources it checks every .cpp under src/ that contains
# `co_await`: only those can drop an awaited result, and g++ already refuses every other dropped
# [[nodiscard]] result, so the rest of src/ would cost minutes and find nothing. A header's own
# coroutines are checked through the sources that include them. The units run in parallel
# (CHECK_JOBS at a time, default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build/debug}
shift || true
jobs=${CHECK_JOBS:-$(nproc)}
clang=${CLANGXX:-clang++-16}

database="$build_dir/compile_commands.json"
if [ ! -f "$database" ]; then
    echo "check-awaited-results: no $database; configure and build first" >&2
    exit 2
fi
if [ $# -gt 0 ]; then
    sources=("$@")
else
    mapfile -t sources < <(grep -rl --include='*.cpp' 'co_await' src | sort)
fi

# One line per source: the clang command, quoted for the shell. g++'s command becomes clang's: the
# standard spelled as clang 16 knows it, libstdc++ 12's <expected> made visible (it asks for
# __cpp_concepts >= 202002L, which clang 16 does not yet announce), no sanitizers, no object, no
# warnings but the one.
commands=$(mktemp)
trap 'rm -f "$commands"' EXIT
python3 - "$database" "$clang" "${sources[@]}" >"$commands" <<'EOF'
import json, os, shlex, sys

database, clang, *sources = sys.argv[1:]
entries = {os.path.realpath(e["file"]): e for e in json.load(open(database))}
for source in sources:
    entry = entries.get(os.path.realpath(source))
    if entry is None:
        sys.exit(f"check-awaited-results: {source} is not in {database}")
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang, "-fsyntax-only", "-Werror=unused-result",
           "-U__cpp_concepts", "-D__cpp_concepts=202002L"]
    rest = iter(args[1:])
    for arg in rest:
        if arg == "-o":
            next(rest, None)
        elif arg in ("-c", "-g", entry["file"]) or arg.startswith(("-W", "-fsanitize", "-fno-sanitize")):
            pass
        elif arg in ("-std=c++23", "-std=gnu++23"):
            out.append("-std=c++2b")
        else:
            out.append(arg)
    out.append(entry["file"])
    print(shlex.join(out))
EOF

echo "check-awaited-results: ${#sources[@]} translation units, $jobs at a time"
failed=0
xargs -d '\n' -P "$jobs" -I{} bash -c '
    eval "set -- $1"
    if ! output=$("$@" 2>&1); then
        printf "FAIL: %s\n%s\n" "${@: -1}" "$output"
        exit 1
    fi' _ {} <"$commands" || failed=1
if [ $failed -ne 0 ]; then
    echo "check-awaited-results: an awaited [[nodiscard]] result is dropped, or a unit did not compile (see above)" >&2
    exit 1
fi
echo "check-awaited-results: no dropped awaited result"
