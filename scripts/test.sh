#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the sanitizer build with warnings as errors,
# has clang look for dropped awaited results (which g++ lets through), and runs every test (labels unit, integration, e2e, and fuzz: the replay of every fuzz corpus)
# inside a private display and session bus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
scripts/check-format.sh
cmake --preset debug -DTAVRO_WERROR=ON
cmake --build --preset debug
scripts/check-awaited-results.sh build/debug
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan-suppressions.txt}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scripts/with-desktop-session.sh ctest --preset debug -j "$(nproc)" "$@"
