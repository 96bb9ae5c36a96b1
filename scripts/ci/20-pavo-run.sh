#!/usr/bin/env bash
# pavo-run as a person runs it: the built-in road of one stream, every
# example script, the options, and the exit statuses of bad input.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
build=$ORLO_ROOT/build-ci/native
cmake -S "$ORLO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON >/dev/null
# pavo-run and the stage it loads, not the whole tree: the native step builds that.
cmake --build "$build" -j "$ORLO_JOBS" --target pavo-run
run=$build/bin/pavo-run
out=$build/pavo-run
mkdir -p "$out"

# Runs pavo-run with the arguments after $1 and fails unless it exits with $1.
expect_status() {
    local want=$1 status=0
    shift
    "$run" "$@" >"$out/last.out" 2>"$out/last.err" || status=$?
    if [ "$status" -ne "$want" ]; then
        cat "$out/last.out" "$out/last.err" >&2
        echo "pavo-run $*: exit status $status, expected $want" >&2
        return 1
    fi
    echo "pavo-run $*: exit status $status ($(tail -n 1 "$out/last.out" "$out/last.err" 2>/dev/null | grep -v '^==>' | grep . | tail -n 1))"
}

expect_status 0
expect_status 0 --log --frames 100000 --dot "$out/road.dot"
for example in "$ORLO_ROOT"/examples/*.pavo; do
    expect_status 0 "$example"
done
expect_status 0 - <"$ORLO_ROOT/examples/road_of_one_stream.pavo"
expect_status 2 "$ORLO_ROOT/tests/tools/scripts/unknown_step.pavo"
expect_status 1 "$ORLO_ROOT/tests/tools/scripts/failed_expectation.pavo"
expect_status 2 --no-such-option
expect_status 2 --lib "$out/no_such_library.so"
