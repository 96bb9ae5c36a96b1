#!/usr/bin/env bash
# Systematic fault injection: the road of one stream with each of the stage's
# heap allocations and host service calls failing in turn. Prints how many
# failure points were exercised.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
build="$ORLO_ROOT/build-ci/native"
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON >/dev/null
status=0
out=$("$build/bin/fault_tests" 2>&1) || status=$?
if [ "$status" -ne 0 ] || ! grep -E '^fault injection: [0-9]+ failure points$' <<<"$out"; then
    printf '%s\n' "$out"
    exit 1
fi
