#!/usr/bin/env bash
# Runs scripts/check-awaited-results.sh on the two planted coroutines of awaited_results/: the one
# that drops an awaited [[nodiscard]] result must be refused for that warning, the one that keeps
# it must pass.
#   check_awaited_results.sh <source dir> <build dir>
set -uo pipefail
source_dir=$1
build_dir=$2
check="$source_dir/scripts/check-awaited-results.sh"
here="$source_dir/tests/build/awaited_results"
failures=0

output=$("$check" "$build_dir" "$here/dropped.cpp" 2>&1)
if [ $? -eq 0 ]; then
    echo "FAIL: a dropped awaited result passed the check"
    failures=$((failures + 1))
elif ! grep -q "dropped.cpp:15:.*error: ignoring return value.*-Werror,-Wunused-result" <<<"$output"; then
    echo "FAIL: the dropped awaited result was refused, but not for the drop:"
    echo "$output" | tail -20
    failures=$((failures + 1))
else
    echo "ok: a dropped awaited result is refused"
fi

output=$("$check" "$build_dir" "$here/kept.cpp" 2>&1)
if [ $? -ne 0 ]; then
    echo "FAIL: an awaited result that is looked at was refused:"
    echo "$output" | tail -20
    failures=$((failures + 1))
else
    echo "ok: an awaited result that is looked at passes"
fi
exit $((failures > 0))
