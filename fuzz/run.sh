#!/bin/sh
# Runs every fuzz target for a bounded time, each from its checked-in seeds.
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
# New inputs the fuzzer finds go to BUILD_DIR/fuzz-corpus/<target>, so the
# checked-in seeds stay as they are. A crash, a sanitizer report or a broken
# invariant is saved as BUILD_DIR/fuzz-artifacts/<target>-crash-* and makes
# the script exit non-zero. Prints the executions each target ran.
set -eu

build=$(cd "${1:?build folder}" && pwd)
seconds=${2:?seconds per target}
here=$(cd "$(dirname "$0")" && pwd)
failed=0

for target in fuzz_datagrams fuzz_cmdline fuzz_config fuzz_record; do
    binary="$build/fuzz/$target"
    seeds="$here/corpus/${target#fuzz_}"
    work="$build/fuzz-corpus/$target"
    artifacts="$build/fuzz-artifacts"
    log="$build/fuzz-$target.log"
    mkdir -p "$work" "$artifacts"
    echo "== $target: ${seconds}s from $seeds"
    status=0
    ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
        "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
        "$work" "$seeds" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "   $target: ${runs:-?} executions, exit status $status"
    if [ "$status" -ne 0 ]; then
        failed=1
        # What went wrong, and which input did it.
        grep -E "ERROR|invariant broken|SUMMARY|Test unit written|runtime error" "$log" | head -n 20 || true
        tail -n 40 "$log"
    fi
done

exit "$failed"
