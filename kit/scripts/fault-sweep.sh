#!/usr/bin/env bash
# The fault sweep of the GoogleTest suites that drive the stage: every test
# of the given programs, one program run per test, each run repeating the
# test once per failure point it reaches (tests/support/fault_sweep.cpp).
# Prints every unsound run and the figures; fails when a run was unsound,
# crashed or hung.
#
#   scripts/fault-sweep.sh BIN_DIR [PROGRAM...]      (default: the module,
#                                                     port, util and pipeline tests)
# ORLO_JOBS runs that many tests at once; ORLO_SWEEP_FILTER narrows the tests
# (a grep pattern on SUITE.NAME); ORLO_SWEEP_KEEP=DIR keeps the verdict files
# there.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

bin=${1:?usage: fault-sweep.sh BIN_DIR [PROGRAM...]}
shift
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(module_tests port_tests util_tests pipeline_tests)
# A program run that takes longer than this is stuck, whatever its own
# watchdog says.
program_timeout=${ORLO_SWEEP_TIMEOUT:-900}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per test: PROGRAM SUITE.NAME
for program in "${programs[@]}"; do
    "$bin/$program" --gtest_list_tests | awk -v program="$program" '
        /^[^ ]/ { suite = $1; next }
        /^  / { print program, suite $1 }'
done | grep -E -- "${ORLO_SWEEP_FILTER:-.}" >"$work/tests" || true

run_one() {
    local program=$1 test=$2 index=$3 status=0
    ORLO_FAULT_SWEEP="$work/$index.verdicts" timeout -s KILL "$program_timeout" \
        "$bin/$program" --gtest_filter="$test" --gtest_repeat=-1 \
        >"$work/$index.out" 2>&1 || status=$?
    echo "$status" >"$work/$index.status"
}
export -f run_one
export bin work program_timeout

start=$(date +%s)
awk '{ print $1, $2, NR }' "$work/tests" |
    xargs -P "$ORLO_JOBS" -n 3 bash -c 'run_one "$@"' _
seconds=$(($(date +%s) - start))

failed=0
index=0
while read -r program test; do
    index=$((index + 1))
    verdicts=$work/$index.verdicts
    status=$(cat "$work/$index.status")
    touch "$verdicts"
    grep -E '^(end .* UNSOUND|hang|crash|error)' "$verdicts" | sed "s|^|$program: |" || true
    [ "$status" -eq 0 ] || failed=1
    if ! grep -q "^done $test " "$verdicts"; then
        # Killed, or crashed or stuck past the handlers: the last run begun is the culprit.
        failed=1
        echo "$program: $test: ended with status $status in the run:" \
            "$(grep '^begin ' "$verdicts" | tail -n 1 | cut -d' ' -f3-)"
        tail -n 20 "$work/$index.out" | sed 's/^/  /'
    fi
done <"$work/tests"

cat "$work"/*.verdicts 2>/dev/null | awk -v tests="$(wc -l <"$work/tests")" -v seconds="$seconds" '
    /^end / { runs++; if ($0 !~ / fired=0 /) points++; if ($0 ~ / UNSOUND/) unsound++ }
    END {
        printf "fault sweep: %d tests, %d runs, %d failure points, %d unsound, %d s\n",
            tests, runs, points, unsound, seconds
        exit unsound > 0
    }' || failed=1
if [ -n "${ORLO_SWEEP_KEEP:-}" ]; then
    mkdir -p "$ORLO_SWEEP_KEEP"
    cp "$work"/tests "$work"/*.verdicts "$ORLO_SWEEP_KEEP"/
fi
exit "$failed"
