#!/usr/bin/env bash
# pavo-run as a person runs it: its CTest entries (labelled pavo_run), the
# built-in road of one stream with every output, every other example script,
# and the exit statuses of bad input. The native step leaves them to this one.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
build=$ORLO_ROOT/build-ci/native
# What its entries load or run (the target pavo_run_tests, which names them
# beside the entries), not the whole tree: the native step builds that.
build_native_targets pavo_run_tests
ctest --test-dir "$build" -L pavo_run -j "$ORLO_JOBS" --output-on-failure
