#!/usr/bin/env bash
# The native build with warnings as errors, and the whole test suite but
# pavo-run's command-line entries, which scripts/ci/20-pavo-run.sh runs.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

build_tree "$ORLO_ROOT/build-ci/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON
# pavo-run's entries (label pavo_run) are the pavo-run step's.
ctest --test-dir "$ORLO_ROOT/build-ci/native" -j "$ORLO_JOBS" -LE pavo_run --output-on-failure
