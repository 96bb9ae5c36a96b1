#!/usr/bin/env bash
# Checks the binary interface of a built stage library:
#   abi-check.sh LIBRARY VERSION_SCRIPT EXPORTS [TOOL_PREFIX]
# EXPORTS is the stage's list of exported names, one word each (a file, or
# - for standard input). TOOL_PREFIX selects the binutils for the library's
# target, e.g. arm-linux-gnueabi- for the 32-bit ARM build or llvm- for an
# NDK build.
#
# - the version script and the dynamic symbol table define the exported
#   names and nothing else;
# - the only dynamic dependencies are the host's two libraries and the C
#   library (no C++ runtime, no libgcc_s);
# - position-independent, no text relocations, stack protector,
#   _FORTIFY_SOURCE, RELRO with immediate binding, non-executable stack.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    echo "usage: $0 LIBRARY VERSION_SCRIPT EXPORTS [TOOL_PREFIX]" >&2
    exit 2
fi
lib=$1
map=$2
exports_file=$3
prefix=${4:-}
nm=${prefix}nm
readelf=${prefix}readelf

[ -f "$lib" ] || { echo "abi-check: no $lib" >&2; exit 2; }
[ -f "$map" ] || { echo "abi-check: no $map" >&2; exit 2; }
for tool in "$nm" "$readelf"; do
    command -v "$tool" >/dev/null || { echo "abi-check: $tool not found" >&2; exit 2; }
done
mapfile -t expected_exports < <(if [ "$exports_file" = - ]; then cat; else cat -- "$exports_file"; fi |
    tr -s ' \t' '\n' | sed '/^$/d')
[ ${#expected_exports[@]} -gt 0 ] || { echo "abi-check: no exports listed" >&2; exit 2; }

failed=0
pass() { echo "  ok   $*"; }
# A newline-separated list on one line.
words() { printf '%s' "$1" | tr '\n' ' '; }
fail() {
    echo "  FAIL $*"
    failed=1
}

expected=$(printf '%s\n' "${expected_exports[@]}" | sort)

echo "abi-check: $lib"

# The version script must name exactly the exports, so that a new global
# there fails here rather than slipping out.
version_node=$(sed -n '/^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*[[:space:]]*{/{s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p;q;}' "$map")
map_globals=$(sed -n '/global:/,/local:/p' "$map" | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' | sort)
if [ "$map_globals" = "$expected" ]; then
    pass "version script exports the ${#expected_exports[@]} names"
else
    fail "version script globals differ:"
    diff <(echo "$expected") <(echo "$map_globals") | sed 's/^/       /' || true
fi

# nm lists the version node itself as an absolute symbol; it is no export.
defined=$("$nm" -D --defined-only "$lib" | awk -v node="$version_node" '
    { name = $NF; sub(/@.*/, "", name) }
    $(NF - 1) == "A" && name == node { next }
    { print name }' | sort -u)
if [ "$defined" = "$expected" ]; then
    pass "dynamic symbol table defines exactly the exports"
else
    fail "dynamic symbol table differs (< expected, > defined):"
    diff <(echo "$expected") <(echo "$defined") | sed 's/^/       /' || true
fi
not_code=$("$nm" -D --defined-only "$lib" | awk -v node="$version_node" '
    { name = $NF; sub(/@.*/, "", name) }
    name != node && $(NF - 1) != "T" { print name }')
if [ -z "$not_code" ]; then
    pass "every export is a function"
else
    fail "exports that are not functions: $not_code"
fi

dynamic=$("$readelf" -dW "$lib")
program_headers=$("$readelf" -lW "$lib")

# On 32-bit ARM glibc the stack guard word lives in the dynamic loader, so
# the loader is needed by name there; it is part of the C library.
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
unexpected=$(echo "$needed" | grep -Ev '^(liborlo2_pavo\.so|liborlo_dbg\.so|libc\.so(\.[0-9]+)?|ld-linux(-[a-z0-9]+)?\.so\.[0-9]+)$' || true)
if [ -n "$unexpected" ]; then
    fail "unexpected dynamic dependencies: $(words "$unexpected")"
elif ! grep -qx 'liborlo2_pavo\.so' <<<"$needed" || ! grep -qx 'liborlo_dbg\.so' <<<"$needed" ||
    ! grep -Eqx 'libc\.so(\.[0-9]+)?' <<<"$needed"; then
    fail "dependencies lack a host library or the C library: $(words "$needed")"
else
    pass "dependencies: $(words "$needed")"
fi

undefined=$("$nm" -D --undefined-only "$lib" | awk '{ name = $NF; sub(/@.*/, "", name); print name }')
# __cxa_atexit and __cxa_finalize belong to the C library (glibc and bionic).
cxx_runtime=$(grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__aeabi_unwind_)' <<<"$undefined" |
    grep -Ev '^__cxa_(atexit|finalize)$' || true)
if [ -z "$cxx_runtime" ]; then
    pass "no C++ runtime or unwinder symbols imported"
else
    fail "C++ runtime symbols imported: $(words "$cxx_runtime")"
fi

if [ "$(echo "$program_headers" | sed -n 's/^Elf file type is \([A-Z]*\).*/\1/p')" = DYN ]; then
    pass "shared object (ET_DYN)"
else
    fail "not a shared object"
fi
if grep -Eq '\(TEXTREL\)|TEXTREL' <<<"$dynamic"; then
    fail "text relocations present"
else
    pass "no text relocations"
fi

if grep -qx '__stack_chk_fail' <<<"$undefined"; then
    pass "stack protector: __stack_chk_fail imported"
else
    fail "stack protector: __stack_chk_fail not imported"
fi
fortified=$(grep -E '^__.*_chk$' <<<"$undefined" | grep -v '^__stack_chk_fail$' || true)
if [ -n "$fortified" ]; then
    pass "_FORTIFY_SOURCE: $(words "$fortified")"
else
    fail "_FORTIFY_SOURCE: no fortified __*_chk call imported"
fi

# The compiler's recorded switches, where debug information is present,
# show the flags themselves rather than their traces.
producers=$("$readelf" --debug-dump=info "$lib" 2>/dev/null |
    sed -n 's/.*DW_AT_producer.*: \(GNU C.*\)$/\1/p' | sort -u || true)
if [ -n "$producers" ]; then
    for flag in -fPIC -fstack-protector-strong; do
        lacking=$(echo "$producers" | grep -Ev -- "$flag( |$)" || true)
        if [ -z "$lacking" ]; then
            pass "every unit compiled with $flag"
        else
            fail "units without $flag: $lacking"
        fi
    done
else
    echo "  --   no debug information: compile switches not inspected"
fi

if grep -q 'GNU_RELRO' <<<"$program_headers"; then
    pass "RELRO segment"
else
    fail "no RELRO segment"
fi
if grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"; then
    pass "immediate binding (BIND_NOW)"
else
    fail "lazy binding: BIND_NOW missing"
fi
if grep -Eq 'GNU_STACK.*RWE' <<<"$program_headers"; then
    fail "executable stack"
else
    pass "non-executable stack"
fi

if [ "$failed" -ne 0 ]; then
    echo "abi-check: FAILED"
    exit 1
fi
echo "abi-check: passed"
