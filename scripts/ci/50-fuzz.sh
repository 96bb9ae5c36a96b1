#!/usr/bin/env bash
# The model-based fuzzer, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, run for a bounded time from the committed seed
# corpus. Any mismatch with the model, crash or leak fails the step.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages clang libclang-rt-14-dev cmake ninja-build

seconds=${ORLO_FUZZ_SECONDS:-60}
build="$ORLO_ROOT/build-ci/fuzz"
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORLO_BUILD_FUZZ=ON -DORLO_SANITIZE=address,undefined \
    -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_TOOLS=OFF -DORLO_BUILD_BENCH=OFF

# New inputs go to a scratch directory; the committed corpus stays as it is.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/fuzz.log"
status=0
(cd "$work" && "$build/bin/stage_fuzzer" -max_total_time="$seconds" -max_len=512 \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    "$work" "$ORLO_ROOT/fuzz/corpus") >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzzer failed (exit $status); the input is in the output above" >&2
    exit "$status"
fi
grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "fuzz executions: ${runs:-unknown} in ${seconds} s"
