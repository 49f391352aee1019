#!/usr/bin/env bash
# Fails when a C++ file of the project is not laid out as .clang-format says, or when a file in src/
# includes a header of ours by a path not rooted at src/. The formatter never reflows comments
# (ReflowComments: false), so a comment keeps the line breaks its author chose.
#   scripts/check-format.sh [file ...]   (default: every tracked .h and .cpp file)
#
# Why includes are rooted: a quoted include is looked up first in the including file's own folder,
# so `#include "badge.h"` next to badge.h compiles whatever the module graph says, while the rooted
# "shell/badge/badge.h" is found only through the include folders of the modules the file may use.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.h' '*.cpp')
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "check-format: run clang-format -i on the files above" >&2
    exit 1
fi

# Headers the build writes (rooted at its generated folders), which are not in src/.
generated_headers=(
    config/service_hosts.h             # src/config/embed_config.cmake, from service_hosts.h.in
    platform/gtk/bridge_script_data.h  # src/platform/gtk/CMakeLists.txt, from bridge.js
)
src_files=()
for file in "${files[@]}"; do
    [[ $file == src/* ]] && src_files+=("$file")
done
# One grep over every file, then bash's own pattern matching: a process per include is minutes on
# a busy machine.
include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
unrooted=0
if [ ${#src_files[@]} -gt 0 ]; then
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        text=${rest#*:}
        [[ $text =~ $include_pattern ]] || continue
        header=${BASH_REMATCH[1]}
        [ -f "src/$header" ] && continue
        [[ " ${generated_headers[*]} " == *" $header "* ]] && continue
        echo "$file:$line: #include \"$header\" is not rooted at src/ (no src/$header)" >&2
        unrooted=$((unrooted + 1))
    done < <(grep -nHE "$include_pattern" "${src_files[@]}" || true)
fi
if [ $unrooted -gt 0 ]; then
    echo "check-format: write each quoted include from src/, e.g. \"shell/badge/badge.h\"" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files laid out as .clang-format says, their includes rooted at src/"
