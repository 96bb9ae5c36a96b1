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

# The sweep tells the stage's service calls from others by their return
# address, which a tail call would take from the stage's own caller: there
# must be none.
services='pavo_module_create|pavo_port_create|pavo_module_add_port|pavo_module_remove_port'
services+='|pavo_list_append|pavo_port_send_event_to_peer'
tail_calls=$(objdump -d --no-show-raw-insn "$build/lib/liborlo_isp_template_testing.so" |
    grep -E "jmp +[0-9a-f]+ <($services)@plt>" || true)
if [ -n "$tail_calls" ]; then
    printf '%s\n' "$tail_calls"
    echo "fault sweep: the stage makes these host calls as tail calls, which the sweep cannot count" >&2
    exit 1
fi

status=0
suite=$(bash "$ORLO_KIT_SCRIPTS/fault-sweep.sh" "$build/bin") || status=1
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
