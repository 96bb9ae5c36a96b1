#!/usr/bin/env bash
# The fault sweep over the whole suite: every test of the module, port, util
# and pipeline suites run once per failure point it reaches, each failing once
# and for good (scripts/fault-sweep.sh). Prints the runs and failure points.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
build="$ORLO_ROOT/build-ci/native"
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON >/dev/null
bash "$ORLO_ROOT/scripts/fault-sweep.sh" "$build/bin"
