#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), leaks checked, the first error fatal.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages clang llvm
build=$ORLO_ROOT/build-ci/asan
CC=clang CXX=clang++ build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORLO_SANITIZE=address,undefined -DORLO_BUILD_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" -j "$ORLO_JOBS" --output-on-failure
# Every test's output, passing ones too.
log=$build/Testing/Temporary/LastTest.log
for kind in 'ERROR: AddressSanitizer' 'ERROR: LeakSanitizer' 'runtime error:'; do
    echo "asan+ubsan: $(grep -c "$kind" "$log" || true) reports of \"$kind\""
done
