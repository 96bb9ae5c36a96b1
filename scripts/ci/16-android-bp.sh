#!/usr/bin/env bash
# Android.bp as a vendor tree reads it: formatted as bpfmt wants, of the
# public header's version, and built off the device by mini-soong against the
# stand-in host; the library it makes passes the ABI checks and runs
# pavo-run's built-in scenario, and so does its recording build, whose
# recording replays.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
need_packages blueprint-tools mini-soong make dpkg-dev

bp=$ORLO_ROOT/Android.bp
# bpfmt exits 0 with a difference shown; only a parse error fails it.
formatted=$(bpfmt -d "$bp")
if [ -n "$formatted" ]; then
    echo "$formatted"
    echo "Android.bp is not as bpfmt formats it: bpfmt -w Android.bp" >&2
    exit 1
fi
echo "bpfmt: Android.bp formatted"

# Its version is the public header's, as CMakeLists.txt's project version is
# (checked when CMake configures).
header=$(sed -nE 's/^#define ORLO_ISP_TEMPLATE_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$/\2/p' \
    "$ORLO_ROOT/include/orlo_isp_template.h" | paste -sd.)
declared=$(sed -nE 's/^orlo_isp_template_version = "(.*)"$/\1/p' "$bp")
if [ -z "$header" ] || [ "$declared" != "$header" ]; then
    echo "Android.bp's orlo_isp_template_version is '$declared', the public header's '$header'" >&2
    exit 1
fi
echo "version: $header in the public header and Android.bp"

# The stand-in host and pavo-run come from CMake, in the native step's tree.
native=$ORLO_ROOT/build-ci/native
build_native_targets orlo2_pavo orlo_dbg pavo-run orlo_isp_template_inspect

# mini-soong writes its output beside Android.bp and resolves flags against
# the directory make runs in, so it works in a tree of links to the sources.
out=$ORLO_ROOT/build-ci/android-bp
rm -rf "$out"
mkdir -p "$out"
git -C "$ORLO_ROOT" ls-files --cached --others --exclude-standard | cut -d/ -f1 | sort -u |
    while read -r entry; do
        [ -e "$ORLO_ROOT/$entry" ] && ln -s "$ORLO_ROOT/$entry" "$out/$entry"
    done
# Without kit/, the recording layer that Android.bp names under kit/record/
# is the installed kit's copy, as a vendor tree would take it.
if [ -n "$ORLO_KIT_PREFIX" ]; then
    ln -s "$ORLO_KIT_PREFIX/share/pavokit/source" "$out/kit"
fi
cd "$out"
mini-soong Android.bp Makefile
# Debian's own hardening flags are left out, so that the ABI checks see
# Android.bp's alone; -Werror is what mini-soong drops from cflags, and
# -nostdinc++ is what stl: "none" means to Soong (no C++ library headers).
# The host's libraries are found through VPATH (prerequisites) and -L. A
# vendor tree gives a stage without kit/host the host's headers through the
# host's modules; here they are the installed kit's.
host_lib=$(host_library_dir "$native")
host_headers=
[ -n "$ORLO_KIT_PREFIX" ] && host_headers=" -I$ORLO_HOST_INCLUDE_DIR"
soong_make() {
    DEB_BUILD_MAINT_OPTIONS=hardening=-all,+pie DEB_CXXFLAGS_MAINT_APPEND="-Werror -nostdinc++$host_headers" \
        DEB_LDFLAGS_MAINT_APPEND="-L$host_lib" \
        make -j "$ORLO_JOBS" VPATH="$host_lib" "$@"
}
# The recording build's static part first: mini-soong's Makefile does not
# order a whole static library before the library that takes it in.
soong_make liborlo_isp_template_record_stage.a
soong_make build

lib=$out/liborlo_isp_template.so
bash "$ORLO_ROOT/scripts/abi-check.sh" "$out"
# What the ABI cannot show: the language and that no unit has RTTI. The
# recorded switches say it, one producer line per unit.
cxx20_without_rtti() {
    local producers lacking
    producers=$(readelf --debug-dump=info "$1" | sed -n 's/.*DW_AT_producer.*: \(GNU C.*\)$/\1/p' | sort -u)
    lacking=$(echo "$producers" | grep -Ev -- '^GNU C\+\+20 .*-fno-rtti( |$)' || true)
    if [ -z "$producers" ] || [ -n "$lacking" ]; then
        echo "units of $1 not compiled as C++20 without RTTI: ${lacking:-no debug information}" >&2
        exit 1
    fi
    echo "  ok   every unit compiled as C++20 with -fno-rtti"
}
cxx20_without_rtti "$lib"

# The loader's own record shows that the library run is this one and not
# the CMake build's. The stage's inspector, which reads the records through
# the public header, goes beside it.
cp "$native/lib/liborlo_isp_template.inspect.so" "$out/"
status=0
LD_DEBUG=files LD_DEBUG_OUTPUT=$out/ld "$native/bin/pavo-run" --lib "$lib" >"$out/pavo-run.out" 2>&1 ||
    status=$?
if [ "$status" -ne 0 ]; then
    cat "$out/pavo-run.out"
    echo "pavo-run --lib $lib: exit status $status" >&2
    exit 1
fi
if ! grep -Fq "file=$lib [0];  dynamically loaded" "$out"/ld.*; then
    echo "pavo-run --lib $lib loaded another stage" >&2
    exit 1
fi
echo "pavo-run --lib $lib: $(tail -n 1 "$out/pavo-run.out")"

# The recording build, under the name it takes on the device (Soong's stem
# and relative_install_path; mini-soong names it after the module): the
# same ABI checks, and a run that records.
mkdir -p "$out/record"
cp -L "$out/liborlo_isp_template_record.so" "$out/record/liborlo_isp_template.so"
cp "$native/lib/liborlo_isp_template.inspect.so" "$out/record/"
bash "$ORLO_ROOT/scripts/abi-check.sh" "$out/record"
cxx20_without_rtti "$out/record/liborlo_isp_template.so"
PAVO_RECORD=$out/record/run.rec PAVO_RECORD_MAX=1M "$native/bin/pavo-run" \
    --lib "$out/record/liborlo_isp_template.so" >"$out/record/pavo-run.out" 2>&1 ||
    { cat "$out/record/pavo-run.out"; echo "pavo-run with the recording build failed" >&2; exit 1; }
replayed=$("$native/bin/pavo-run" --replay "$out/record/run.rec" 2>&1) ||
    { printf '%s\n' "$replayed"; echo "the recording build's recording does not replay" >&2; exit 1; }
echo "recording build: $(grep '^replay: ' <<<"$replayed" | tail -n 1)"
