#!/usr/bin/env bash
# The main job: builds what it runs (the stage, the stand-in host and
# pavo-run) and drives the stage through the built-in road of one stream
# (arguments go to pavo-run). The test command builds everything else.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need_packages cmake ninja-build g++
cmake -S "$ORLO_ROOT" -B "$ORLO_ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$ORLO_ROOT/build" -j "$ORLO_JOBS" --target pavo-run
exec "$ORLO_ROOT/build/bin/pavo-run" "$@"
