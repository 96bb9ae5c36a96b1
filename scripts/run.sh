#!/usr/bin/env bash
# Builds the stage and the stand-in host, then drives the stage through the
# built-in road of one stream with pavo-run (arguments go to pavo-run).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need_base_packages
build_tree "$ORLO_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$ORLO_ROOT/build/bin/pavo-run" "$@"
