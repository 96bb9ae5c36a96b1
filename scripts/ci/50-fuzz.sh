#!/usr/bin/env bash
# The model-based fuzzer, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, run for a bounded time from the committed seed
# corpus. Any mismatch with the model, crash or leak fails the step. Then the
# corpus is replayed in a gcc --coverage build, and the fuzzer's line and
# branch coverage of module/, port/ and util/ is printed, counted as the
# coverage step counts the unit suite's.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages clang libclang-rt-14-dev cmake ninja-build g++ gcovr python3

seconds=${ORLO_FUZZ_SECONDS:-60}
build="$ORLO_ROOT/build-ci/fuzz"
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORLO_BUILD_FUZZ=ON -DORLO_SANITIZE=address,undefined \
    -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_TOOLS=OFF -DORLO_BUILD_BENCH=OFF

# The committed corpus holds every seed make_corpus.py writes (and may hold
# inputs kept from fuzzing besides).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$ORLO_ROOT/fuzz/make_corpus.py" "$work/seeds" >/dev/null
for seed in "$work"/seeds/*; do
    if ! cmp -s "$seed" "$ORLO_ROOT/fuzz/corpus/$(basename "$seed")"; then
        echo "fuzz/corpus/$(basename "$seed") is not what fuzz/make_corpus.py writes; run it" >&2
        exit 1
    fi
done

# New inputs go to a scratch directory; the committed corpus stays as it is.
mkdir -p "$work/new"
log="$work/fuzz.log"
status=0
(cd "$work" && "$build/bin/stage_fuzzer" -max_total_time="$seconds" -max_len=512 \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    "$work/new" "$ORLO_ROOT/fuzz/corpus") >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzzer failed (exit $status); the input is in the output above" >&2
    exit "$status"
fi
grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "fuzz executions: ${runs:-unknown} in ${seconds} s"

# Coverage of the committed corpus alone, so that the figure does not depend
# on what this run happened to find.
cov="$ORLO_ROOT/build-ci/fuzz-coverage"
flags="--coverage -fprofile-update=atomic"
build_tree "$cov" -DCMAKE_BUILD_TYPE=Debug -DORLO_BUILD_FUZZ_REPLAY=ON \
    -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_TOOLS=OFF -DORLO_BUILD_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage
find "$cov" -name '*.gcda' -delete
"$cov/bin/stage_fuzzer_replay" "$ORLO_ROOT/fuzz/corpus"
coverage_report "$cov/CMakeFiles/orlo_isp_template_objects.dir" "$cov"
cd "$ORLO_ROOT"
echo "fuzzer coverage of module/ port/ util/ from its corpus of $(ls fuzz/corpus | wc -l) inputs" \
    "(report: $cov/coverage.html):"
coverage_totals "$cov"
