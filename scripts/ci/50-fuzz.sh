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

# fuzz TARGET SECONDS MAX_LEN CORPUS [OPTION...]: runs the fuzzer bin/TARGET
# from CORPUS for SECONDS, new inputs to a scratch directory (the corpus
# stays as it is), and says how many runs it made; a failure ends the step
# with the input in the output.
fuzz() {
    local target=$1 time=$2 max_len=$3 corpus=$4 status=0
    shift 4
    local log="$work/$target.log"
    mkdir -p "$work/$target-new"
    (cd "$work" && "$build/bin/$target" -max_total_time="$time" -max_len="$max_len" \
        -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$@" \
        "$work/$target-new" "$corpus") >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log"
        echo "$target failed (exit $status); the input is in the output above" >&2
        exit "$status"
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target executions: ${runs:-unknown} in ${time} s"
}
fuzz stage_fuzzer "$seconds" 512 "$ORLO_ROOT/fuzz/corpus"

# pavo-run's script reader and runner, from seeds made of the examples: each
# as the stage alone, and with every option through a row of the stage and
# the stub stage (the first byte picks them; pavo_run_fuzzer.cpp).
mkdir -p "$work/pavo-run-seeds"
for example in "$ORLO_ROOT"/examples/*.pavo; do
    name=$(basename "$example" .pavo)
    { printf '\000'; cat "$example"; } >"$work/pavo-run-seeds/$name"
    { printf '\036'; cat "$example"; } >"$work/pavo-run-seeds/${name}_row"
done
# The script language's words, which bytes alone take the fuzzer long to find.
fuzz pavo_run_fuzzer "${ORLO_PAVO_RUN_FUZZ_SECONDS:-20}" 4096 "$work/pavo-run-seeds" \
    -dict="$ORLO_ROOT/fuzz/pavo_run.dict"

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
