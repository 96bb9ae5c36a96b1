#!/usr/bin/env bash
# The build switches: every combination of ORLO_BUILD_TESTS, ORLO_BUILD_TOOLS
# and ORLO_BUILD_BENCH configures, and the ones no other step builds are
# built here (on, on, on is the native step's; tests and tools without the
# benchmark the sanitizer and coverage steps'; the benchmark alone the bench
# step's). Then ORLO_HOST_LIBRARY_DIR, with the stand-in's two libraries (a
# build's own, or the installed kit's) in the place of the device's.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
root=$ORLO_ROOT/build-ci/options

# Configures the combination tests/tools/bench given as ON or OFF; builds it
# when a fourth argument says so.
combination() {
    local tests=$1 tools=$2 bench=$3 build=${4:-}
    local dir=$root/tests-$tests.tools-$tools.bench-$bench
    cmake -S "$ORLO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON \
        -DORLO_BUILD_TESTS="$tests" -DORLO_BUILD_TOOLS="$tools" -DORLO_BUILD_BENCH="$bench" >/dev/null
    if [ -n "$build" ]; then
        cmake --build "$dir" -j "$ORLO_JOBS" >/dev/null
        echo "tests $tests, tools $tools, bench $bench: configured and built"
    else
        echo "tests $tests, tools $tools, bench $bench: configured"
    fi
}

combination ON ON ON
combination ON ON OFF
combination ON OFF ON
combination ON OFF OFF build
combination OFF ON ON build
combination OFF ON OFF
combination OFF OFF ON
combination OFF OFF OFF build

# Release (-O3) warns where RelWithDebInfo (-O2) does not (GCC's -Wrestrict
# in pavo-run); only pavo-run is built, to keep the step short.
release=$root/release
cmake -S "$ORLO_ROOT" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLO_WERROR=ON >/dev/null
cmake --build "$release" -j "$ORLO_JOBS" --target pavo-run >/dev/null
echo "Release with ORLO_WERROR: pavo-run built"

host=$root/host-library
cmake -S "$ORLO_ROOT" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON \
    -DORLO_HOST_LIBRARY_DIR="$(host_library_dir "$root/tests-OFF.tools-OFF.bench-OFF")" >/dev/null
cmake --build "$host" -j "$ORLO_JOBS" >/dev/null
[ -f "$host/lib/liborlo_isp_template.so" ] || { echo "no stage library in $host" >&2; exit 1; }
echo "ORLO_HOST_LIBRARY_DIR: configured and built"
