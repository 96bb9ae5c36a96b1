#!/usr/bin/env bash
# The built-in pavo-run scenario, and the stage's single-threaded test suites,
# under valgrind memcheck: no error, and not a byte left allocated at exit.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages valgrind
build=$ORLO_ROOT/build-ci/native
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON

memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all
    --errors-for-leak-kinds=all --error-exitcode=1
    --suppressions="$ORLO_ROOT/scripts/valgrind.supp")

# Runs one program under memcheck; its report goes to $2, the verdict to stdout.
run_memcheck() {
    local program=$1 report=$2
    shift 2
    if ! "${memcheck[@]}" --log-file="$report" "$program" "$@" >"$report.out" 2>&1; then
        cat "$report.out" "$report" >&2
        echo "valgrind: $(basename "$program") FAILED" >&2
        return 1
    fi
    # Leak kinds are errors, so a clean exit also means no byte still held.
    # A program that forks has a report for each process in the one file.
    if ! grep -q 'in use at exit: 0 bytes in 0 blocks' "$report" ||
        grep -q 'in use at exit: [1-9]' "$report"; then
        cat "$report" >&2
        echo "valgrind: $(basename "$program") left memory in use" >&2
        return 1
    fi
    local errors
    errors=$(awk '/ERROR SUMMARY:/ { for (i = 1; i < NF; ++i) if ($i == "SUMMARY:") n += $(i + 1) } END { print n + 0 }' "$report")
    echo "valgrind: $(basename "$program"): $errors errors, 0 bytes in use at exit"
}

reports=$build/valgrind
mkdir -p "$reports"
run_memcheck "$build/bin/pavo-run" "$reports/pavo-run.log"

# The threaded stress suite is left to TSan: valgrind runs threads one at a time.
status=0
for suite in module util port pipeline fault; do
    program=$build/bin/${suite}_tests
    [ -x "$program" ] || continue
    run_memcheck "$program" "$reports/${suite}_tests.log" &
done
for job in $(jobs -p); do
    wait "$job" || status=1
done
exit $status
