#!/usr/bin/env bash
# Builds each include case of tests/build/CMakeLists.txt and checks its outcome: a case marked
# "compiles" must build, and a case marked "refused" must fail because its header cannot be found.
#   check_include_direction.sh <build dir> <cases file>
set -uo pipefail
build_dir=$1
cases=$2
failures=0
while IFS='|' read -r target module header outcome; do
    [ -n "$target" ] || continue
    output=$(cmake --build "$build_dir" --target "$target" 2>&1)
    status=$?
    before=$failures
    case "$outcome" in
        compiles)
            if [ $status -ne 0 ]; then
                echo "FAIL: $module cannot include $header, which it depends on:"
                echo "$output" | tail -20
                failures=$((failures + 1))
            fi
            ;;
        refused)
            if [ $status -eq 0 ]; then
                echo "FAIL: $module includes $header, which it does not depend on, and it compiled"
                failures=$((failures + 1))
            elif ! grep -qF "$header: No such file or directory" <<<"$output"; then
                echo "FAIL: $module including $header failed, but not because the header is hidden:"
                echo "$output" | tail -20
                failures=$((failures + 1))
            fi
            ;;
    esac
    [ $failures -eq $before ] && echo "ok: $module -> $header ($outcome)"
done <"$cases"
exit $((failures > 0))
