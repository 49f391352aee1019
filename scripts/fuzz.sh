#!/usr/bin/env bash
# Runs the fuzz targets for longer than the test command's replay does.
#
#   scripts/fuzz.sh [target[,target...]|all] [seconds]   (default: all targets, 600 seconds each)
#
# Builds the `fuzz` preset (clang 16, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each target as one libFuzzer process, one per core: at most FUZZ_CORES at a time (default:
# all cores), each pinned to a core of its own when FUZZ_PIN=1. Each starts from its committed seeds
# (fuzz/corpus/<target>/, read only) and its working corpus (build/fuzz/corpus/<target>/, kept
# between runs). A crash, leak, time-out or broken property is left in fuzz/findings/<target>/ (not
# tracked by git); the log of each run is build/fuzz/logs/<target>.log. Ends with one line per
# target (executions, cov, ft) and fails when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-600}
cores=${FUZZ_CORES:-$(nproc)}

scripts/install-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mapfile -t all_targets < <(sed -n 's/^tavro_fuzz_target(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
if [ "$target" = all ]; then
    targets=("${all_targets[@]}")
else
    IFS=, read -r -a targets <<<"$target"
    for name in "${targets[@]}"; do
        if ! printf '%s\n' "${all_targets[@]}" | grep -qx "$name"; then
            echo "fuzz: no target \"$name\"; the targets are: ${all_targets[*]}" >&2
            exit 2
        fi
    done
fi

mkdir -p build/fuzz/logs
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The leaks of libraries we do not own, as the test command's replay knows them (JavaScriptCore's
# blocks in the script message target).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan-suppressions.txt}
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
fi

run_one() {
    local name=$1 core=$2
    local work=build/fuzz/corpus/$name findings=fuzz/findings/$name
    mkdir -p "$work" "$findings"
    local pin=()
    if [ "${FUZZ_PIN:-0}" = 1 ]; then pin=(taskset -c "$core"); fi
    "${pin[@]}" "build/fuzz/fuzz/fuzz_$name" "$work" "fuzz/corpus/$name" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/" >"build/fuzz/logs/$name.log" 2>&1 || true
}

# One process per core; a finished process frees its core for the next target.
declare -A running=()  # pid -> core
free_cores=()
for ((c = 0; c < cores; c++)); do free_cores+=("$c"); done
for name in "${targets[@]}"; do
    while [ ${#free_cores[@]} -eq 0 ]; do
        wait -n || true
        for pid in "${!running[@]}"; do
            if ! kill -0 "$pid" 2>/dev/null; then
                free_cores+=("${running[$pid]}")
                unset "running[$pid]"
            fi
        done
    done
    core=${free_cores[0]}
    free_cores=("${free_cores[@]:1}")
    echo "fuzz: $name on core $core for ${seconds}s"
    run_one "$name" "$core" &
    running[$!]=$core
done
wait

found=0
for name in "${targets[@]}"; do
    log=build/fuzz/logs/$name.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    stats=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n 1 |
        grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    artifacts=$(find "fuzz/findings/$name" -type f | wc -l)
    echo "fuzz: $name: ${runs:-?} executions, ${stats:-no stats}, $artifacts findings"
    if [ "$artifacts" -gt 0 ]; then found=1; fi
done
if [ "$found" -ne 0 ]; then
    echo "fuzz: findings are in fuzz/findings/; keep each input in fuzz/corpus/<target>/, then fix" >&2
    exit 1
fi
