#!/usr/bin/env bash
# The shipped library's binary interface on the native build, and its recording build's: exports,
# dependencies and hardening, the C consumer, and the record layout for
# 32-bit ARM Android (clang for that target, no NDK).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages binutils clang
build=$ORLO_ROOT/build-ci/native
# Same arguments as the native step, so this reuses its tree.
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON
ctest --test-dir "$build" -R '^abi\.' --output-on-failure
bash "$ORLO_ROOT/scripts/abi-check.sh" "$build/lib"
bash "$ORLO_ROOT/scripts/abi-check.sh" "$build/lib/record"
