#!/usr/bin/env bash
# The fault sweep over the whole suite: every test of the module, port, util
# and pipeline suites run once per failure point it reaches, failing once, for
# good, and with every port removal refused (scripts/fault-sweep.sh); then
# every example script under pavo-run --fault-sweep. Prints the runs and
# failure points of each part and in all.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
build="$ORLO_ROOT/build-ci/native"
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON >/dev/null

status=0
suite=$(bash "$ORLO_ROOT/scripts/fault-sweep.sh" "$build/bin") || status=1
printf '%s\n' "$suite"

runs=0
points=0
cd "$ORLO_ROOT"
for example in examples/*.pavo; do
    if ! out=$("$build/bin/pavo-run" --fault-sweep "$example" 2>&1); then
        grep -v ' ok$' <<<"$out" || true
        status=1
    fi
    summary=$(grep '^fault sweep: ' <<<"$out" | tail -n 1)
    echo "pavo-run --fault-sweep ${summary#fault sweep: }"
    read -r p r < <(sed -E 's/.*: ([0-9]+) failure points?, ([0-9]+) runs?,.*/\1 \2/' <<<"$summary")
    points=$((points + p))
    runs=$((runs + r))
done
echo "pavo-run --fault-sweep: every example, $runs runs, $points failure points"

read -r sr sp < <(sed -nE 's/^fault sweep: [0-9]+ tests, ([0-9]+) runs, ([0-9]+) failure points.*/\1 \2/p' <<<"$suite")
echo "fault sweep in all: $((sr + runs)) runs, $((sp + points)) failure points"
exit "$status"
