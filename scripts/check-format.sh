#!/usr/bin/env bash
# Fails when a C++ file of the project is not laid out as .clang-format says. The formatter never
# reflows comments (ReflowComments: false), so a comment keeps the line breaks its author chose.
#   scripts/check-format.sh [file ...]   (default: every tracked .h and .cpp file)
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
echo "check-format: ${#files[@]} files laid out as .clang-format says"
