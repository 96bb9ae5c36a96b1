# Shared by this stage's scripts: the kit's shared library (its own kit/, or
# the installed kit that cmake/installed-kit.cmake names) and what is about
# this stage. Sourced, not run.

ORLO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ORLO_KIT_PREFIX is the installed kit's prefix, empty for a carried kit;
# ORLO_HOST_INCLUDE_DIR holds the host's headers either way.
if [ -f "$ORLO_ROOT/kit/scripts/lib.sh" ]; then
    source "$ORLO_ROOT/kit/scripts/lib.sh"
    ORLO_KIT_PREFIX=
    ORLO_HOST_INCLUDE_DIR=$ORLO_ROOT/kit/host
else
    ORLO_KIT_PREFIX=$(sed -n 's/^set(ORLO_KIT_PREFIX "\(.*\)")$/\1/p' "$ORLO_ROOT/cmake/installed-kit.cmake" 2>/dev/null || true)
    if [ ! -f "$ORLO_KIT_PREFIX/share/pavokit/scripts/lib.sh" ]; then
        echo "no kit: neither $ORLO_ROOT/kit/ nor an installed kit named in cmake/installed-kit.cmake" >&2
        exit 2
    fi
    source "$ORLO_KIT_PREFIX/share/pavokit/scripts/lib.sh"
    ORLO_HOST_INCLUDE_DIR=$ORLO_KIT_PREFIX/include/pavokit
fi

# The record of a carried kit (scripts/kit.sha256): the checksum and mode of
# each file under kit/ of the project in the current folder.
kit_record() {
    kit_manifest kit kit/
}

# The stage's exports, as its version script must list them.
ORLO_STAGE_EXPORTS=(
    module_open
    port_template_create
    port_template_delete_ports
    template_util_append_cfg
    template_util_append_stream_info
    template_util_create_session_param
    template_util_get_port_from_module
    template_util_get_session_param
    template_util_get_stream_info
    template_util_remove_session_param
    template_util_remove_stream_info
)

# The kit's targets that a build against an installed kit imports, built.
ORLO_KIT_TARGETS=(orlo2_pavo orlo_dbg orlo_alloc_fault pavo_run_stubs)

# Configures the native step's tree (build-ci/native, with its arguments, so
# that it is reused) and builds only the targets given; of the kit's, only
# those of a carried kit.
build_native_targets() {
    local dir=$ORLO_ROOT/build-ci/native targets=() target
    for target in "$@"; do
        if [ -z "$ORLO_KIT_PREFIX" ] || [[ " ${ORLO_KIT_TARGETS[*]} " != *" $target "* ]]; then
            targets+=("$target")
        fi
    done
    cmake -S "$ORLO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON >/dev/null
    [ ${#targets[@]} -eq 0 ] || cmake --build "$dir" -j "$ORLO_JOBS" --target "${targets[@]}"
}

# The folder of the stand-in host's libraries for build tree $1: its lib/,
# or the installed kit's.
host_library_dir() {
    if [ -n "$ORLO_KIT_PREFIX" ]; then
        echo "$ORLO_KIT_PREFIX/lib"
    else
        echo "$1/lib"
    fi
}

# Line and branch coverage of the stage (module/, port/, util/) from the
# counts its objects in $1 gathered, reports in folder $2: HTML, the totals
# in coverage-summary.txt, and a line for each file that misses something.
coverage_report() {
    local objects=$1 out=$2 table
    (cd "$ORLO_ROOT" &&
        gcovr --root "$ORLO_ROOT" --object-directory "$objects" "$objects" \
            --filter 'module/' --filter 'port/' --filter 'util/' \
            --exclude-unreachable-branches --exclude-throw-branches \
            --json "$out/coverage.json" --html-details "$out/coverage.html" \
            --txt "$out/coverage-lines.txt" --print-summary >"$out/coverage-summary.txt" &&
        gcovr --add-tracefile "$out/coverage.json" --branches --txt "$out/coverage-branches.txt")
    for table in lines branches; do
        awk -v kind="$table" '$4 ~ /[0-9]%$/ && $4 != "100%" && $1 != "TOTAL" { print "  " kind " missed: " $0 }' \
            "$out/coverage-$table.txt"
    done
}

# The totals of coverage_report's folder $1, indented.
coverage_totals() {
    sed -n 's/^\(lines\|branches\): /  \1: /p' "$1/coverage-summary.txt"
}
