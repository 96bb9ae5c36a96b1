#!/usr/bin/env bash
# Builds the event benchmark and runs a few of its configurations very
# briefly: it must run, deliver every event unchanged and allocate nothing per
# event; the recording build's benchmark likewise. Then pavo-run's cost
# benchmark at its small sizes: every run must end well. No timing is
# checked here.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
need_packages python3

build=$ORLO_ROOT/build-ci/bench
build_tree "$build" -DCMAKE_BUILD_TYPE=Release -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_TOOLS=OFF
bench=$build/bin/orlo-event-bench
[ -x "$bench" ] || { echo "orlo-event-bench was not built" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bench" --benchmark_filter='/sessions:(1|8)/streams:(1|8)/manual_time/threads:(1|2)$' \
    --benchmark_min_time=0.01 --benchmark_out="$out/results.json" --benchmark_out_format=json

python3 - "$out/results.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["name"] for r in runs if r.get("error_occurred") or r["stage_allocs_per_event"] != 0
       or r.get("heap_allocs_per_event", 0) != 0 or r["copies_per_event"] != 0 or r["lost"] != 0]
if not runs or bad:
    sys.exit("allocation, copy, loss or refusal in: " + ", ".join(bad or ["(no results)"]))
print(f"{len(runs)} configurations: no allocation, copy or loss per event")
PY
python3 "$ORLO_ROOT/bench/plot.py" "$out/results.json" "$out/plot.svg" >/dev/null

# The recording build beside the stage: every variant runs its hooks to the
# end, the recording stays under its cap, and recording allocates nothing
# the stage does not.
record_bench=$build/bin/orlo-record-bench
[ -x "$record_bench" ] || { echo "orlo-record-bench was not built" >&2; exit 1; }
"$record_bench" --benchmark_min_time=0.01 --benchmark_out="$out/record.json" --benchmark_out_format=json
python3 - "$out/record.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
bad = [r["name"] for r in runs if r.get("error_occurred")
       or r.get("set_heap_allocs_per_call", 0) != r.get("stage_heap_allocs_per_call", 0)]
if len(runs) < 4 or bad:
    sys.exit("a refusal, the cap or an allocation of the recording in: " + ", ".join(bad or ["(no results)"]))
print(f"{len(runs)} recording benchmarks: no refusal, cap or allocation of the recording's")
PY

# pavo-run's cost per step, from the native step's tree.
build_native_targets pavo-run pavo_run_bench_stage orlo_isp_template
native=$ORLO_ROOT/build-ci/native
python3 "$ORLO_ROOT/kit/tools/pavo-run/bench/run_cost.py" "$native/bin/pavo-run" \
    "$native/lib/libpavo_run_bench_stage.so" "$native/lib/liborlo_isp_template.so" --small
