#!/usr/bin/env bash
# The native build with warnings as errors, and the whole test suite.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

build_tree "$ORLO_ROOT/build-ci/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON
ctest --test-dir "$ORLO_ROOT/build-ci/native" -j "$ORLO_JOBS" --output-on-failure
