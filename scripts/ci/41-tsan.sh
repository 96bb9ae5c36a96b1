#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer (clang), the first report fatal.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages clang llvm
build=$ORLO_ROOT/build-ci/tsan
CC=clang CXX=clang++ build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORLO_SANITIZE=thread -DORLO_BUILD_BENCH=OFF

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# This TSan cannot map its shadow under the address randomisation of newer
# kernels; without randomisation it always can.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" ctest --test-dir "$build" -j "$ORLO_JOBS" --output-on-failure
# Every test's output, passing ones too.
log=$build/Testing/Temporary/LastTest.log
echo "tsan: $(grep -c 'WARNING: ThreadSanitizer' "$log" || true) reports (data races, lock-order inversions, misused mutexes)"
grep -ho '^stress: .*' "$log" || true
