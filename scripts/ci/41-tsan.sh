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
log=$build/ctest.out
"${norandom[@]}" ctest --test-dir "$build" -j "$ORLO_JOBS" --output-on-failure | tee "$log"
echo "tsan: $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log") tests run"
grep -ho '^stress: .*' "$build/Testing/Temporary/LastTest.log" || true
