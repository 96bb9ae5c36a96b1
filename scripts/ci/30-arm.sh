#!/usr/bin/env bash
# The 32-bit ARM build (ARMv7-A, Thumb-2, soft-float calls, as on the
# device): stage, stand-in host and tests cross-compiled, the whole suite run
# under qemu-arm, then the ABI checks on the ARM library. Against an
# installed kit, the kit is cross-built first (build-ci/arm-kit).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user libgtest-dev clang
build=$ORLO_ROOT/build-ci/arm
toolchain=$ORLO_ROOT/cmake/toolchain-armv7-linux-gnueabi.cmake
kit=()
if [ -n "$ORLO_KIT_PREFIX" ]; then
    # An installed kit is built for this machine. The ARM build takes a kit
    # of its own, cross-built from the sources the kit installs beside
    # itself into a second prefix.
    arm_kit=$ORLO_ROOT/build-ci/arm-kit
    cmake -S "$ORLO_KIT_PREFIX/share/pavokit/source" -B "$arm_kit/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON >/dev/null
    cmake --build "$arm_kit/build" -j "$ORLO_JOBS"
    cmake --install "$arm_kit/build" --prefix "$arm_kit/prefix" >/dev/null
    echo "ARM kit: built from $ORLO_KIT_PREFIX/share/pavokit/source, installed in $arm_kit/prefix"
    kit=(-DORLO_KIT_PREFIX="$arm_kit/prefix")
fi
build_tree "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON -DORLO_BUILD_BENCH=OFF "${kit[@]}"
# pavo-run's two whole sweeps make some 3700 runs of the scenario, each
# under the emulator (20 s of a core). The native step runs them; the ARM
# step keeps the sweep's refusals and its crash and leak verdicts.
ctest --test-dir "$build" -j "$ORLO_JOBS" --output-on-failure \
    -E '^pavo_run\.fault_sweep(_row)?$'
bash "$ORLO_ROOT/scripts/abi-check.sh" "$build/lib" arm-linux-gnueabi-
bash "$ORLO_ROOT/scripts/abi-check.sh" "$build/lib/record" arm-linux-gnueabi-

# A recording made on the device's architecture replays on the desk: the ARM
# pavo-run under qemu with the ARM recording build, then the native step's
# pavo-run against the native library, every result and line matching.
build_native_targets pavo-run
native=$ORLO_ROOT/build-ci/native/bin/pavo-run
recordings=$build/arm-recordings
rm -rf "$recordings" && mkdir -p "$recordings"
for script in "$ORLO_ROOT/examples/refusing_neighbour.pavo" \
    "$ORLO_ROOT/tests/tools/scripts/recorded_failures.pavo"; do
    file=$recordings/$(basename "$script" .pavo).rec
    PAVO_RECORD=$file PAVO_RECORD_MAX=1M qemu-arm -L /usr/arm-linux-gnueabi "$build/bin/pavo-run" \
        --lib "$build/lib/record/liborlo_isp_template.so" "$script" >"$file.log"
    out=$("$native" --replay "$file")
    if ! grep -qE '^replay: .*: all [0-9]+ calls matched' <<<"$out"; then
        printf '%s\n' "$out"
        echo "the ARM recording $file does not replay on the desk" >&2
        exit 1
    fi
    sed -n 's/^replay: /ARM recording replayed natively: /p' <<<"$out"
done
