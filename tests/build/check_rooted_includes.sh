#!/usr/bin/env bash
# The format check refuses a quoted include in src/ that is not rooted at src/, even where the
# compiler would find it next to the including file. Runs the project's own check in a small tree:
# a toast source that includes its neighbour "badge.h" is refused; rooted, it passes.
#   check_rooted_includes.sh <source dir>
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/src/shell/badge" "$tree/src/shell/toast"
cp "$source_dir/scripts/check-format.sh" "$tree/scripts/"
cp "$source_dir/.clang-format" "$tree/"
printf '#pragma once\n' >"$tree/src/shell/badge/badge.h"
cp "$tree/src/shell/badge/badge.h" "$tree/src/shell/toast/badge.h"

printf '#include "badge.h"\n' >"$tree/src/shell/toast/toast.cpp"
if output=$(cd "$tree" && scripts/check-format.sh src/shell/toast/toast.cpp 2>&1); then
    echo "an unrooted include passed the check:" >&2
    echo "$output" >&2
    exit 1
fi
grep -qF 'src/shell/toast/toast.cpp:1: #include "badge.h" is not rooted at src/' <<<"$output" || {
    echo "refused, but not for the unrooted include:" >&2
    echo "$output" >&2
    exit 1
}

printf '#include "shell/badge/badge.h"\n' >"$tree/src/shell/toast/toast.cpp"
(cd "$tree" && scripts/check-format.sh src/shell/toast/toast.cpp >/dev/null)
echo "check_rooted_includes: the unrooted include is refused, the rooted one passes"
