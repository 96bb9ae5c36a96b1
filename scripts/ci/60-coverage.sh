#!/usr/bin/env bash
# Line and branch coverage of the stage's own code (module/, port/, util/)
# over the whole test suite, from a gcc --coverage build; prints the figures
# and the lines and branches no test reaches.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages gcovr
build=$ORLO_ROOT/build-ci/coverage
# Atomic counter updates: the stress suite runs the stage on many threads.
flags="--coverage -fprofile-update=atomic"
build_tree "$build" -DCMAKE_BUILD_TYPE=Debug -DORLO_BUILD_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage

# Counts from an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" -j "$ORLO_JOBS" --output-on-failure | tail -n 3

# The stage's objects are compiled once for both of its libraries; what
# no test reaches is listed file by file.
coverage_report "$build/CMakeFiles/orlo_isp_template_objects.dir" "$build"
cd "$ORLO_ROOT"
# Guards that no caller can reach are marked in the code and left out.
excluded=$(grep -rh 'GCOVR_EXCL_\(BR_\)\?START' module port util | wc -l)
echo "coverage of module/ port/ util/, $excluded unreachable guards left out" \
    "(report: $build/coverage.html):"
coverage_totals "$build"
