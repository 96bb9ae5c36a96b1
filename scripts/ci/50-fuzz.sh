#!/usr/bin/env bash
# The model-based fuzzer, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, run for a bounded time from the committed seed
# corpus, and pavo-run's fuzzer from seeds made of the examples. Any mismatch
# with the model, crash, leak or unescaped output fails the step. Then the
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

# pavo-run's script reader and runner, from seeds made of the examples: each
# as the stage alone, and with every option through a row of the stage and
# the stub stage (the first byte picks them; pavo_run_fuzzer.cpp).
pavo_seconds=${ORLO_PAVO_RUN_FUZZ_SECONDS:-20}
mkdir -p "$work/pavo-run-seeds" "$work/pavo-run-new"
for example in "$ORLO_ROOT"/examples/*.pavo; do
    name=$(basename "$example" .pavo)
    { printf '\000'; cat "$example"; } >"$work/pavo-run-seeds/$name"
    { printf '\036'; cat "$example"; } >"$work/pavo-run-seeds/${name}_row"
done
pavo_log="$work/pavo-run-fuzz.log"
status=0
(cd "$work" && "$build/bin/pavo_run_fuzzer" -max_total_time="$pavo_seconds" -max_len=4096 \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    "$work/pavo-run-new" "$work/pavo-run-seeds") >"$pavo_log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 60 "$pavo_log"
    echo "pavo-run's fuzzer failed (exit $status); the input is in the output above" >&2
    exit "$status"
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$pavo_log")
echo "pavo-run fuzz executions: ${runs:-unknown} in ${pavo_seconds} s"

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
