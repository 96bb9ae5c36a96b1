#!/usr/bin/env bash
# The shipped library exports exactly the names of its version script, which
# are the library's public operations, and still holds every hook the host
# reaches through the entry table and the hook slots, as local symbols; its
# recording build (lib/record/) the same.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages cmake ninja-build g++ gcc binutils

build="$ORLO_ROOT/build-ci/exports"
cmake -S "$ORLO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON \
    -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_TOOLS=OFF -DORLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$ORLO_JOBS" --target orlo_isp_template orlo_isp_template_record

public=(
    module_open
    port_template_create
    port_template_delete_ports
    template_util_create_session_param
    template_util_get_session_param
    template_util_remove_session_param
    template_util_append_stream_info
    template_util_get_stream_info
    template_util_remove_stream_info
    template_util_get_port_from_module
    template_util_append_cfg
)
hooks=(
    module_template_init
    module_template_deinit
    module_template_set_mod
    module_template_query_mod
    module_template_start_session
    module_template_stop_session
    port_template_event
    port_template_ext_link
    port_template_unlink
    port_template_check_caps_reserve
    port_template_check_caps_unreserve
)

expected=$(printf '%s\n' "${public[@]}" | sort)
# The global names of the version script, between "global:" and "local:".
mapped=$(sed -n '/global:/,/local:/{s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p}' \
    "$ORLO_ROOT/liborlo_isp_template.map.txt" | sort)

status=0
if [ "$mapped" != "$expected" ]; then
    echo "liborlo_isp_template.map.txt does not list exactly the public operations:"
    diff <(echo "$expected") <(echo "$mapped") || true
    status=1
fi

check_library() {
    local lib=$1
    local exported defined not_functions hook
    # Defined dynamic symbols without their version; the version node itself
    # shows as an absolute symbol and is no export.
    exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
    if [ "$exported" != "$expected" ]; then
        echo "$lib exports other names than the public operations:"
        diff <(echo "$expected") <(echo "$exported") || true
        status=1
    fi
    not_functions=$(nm -D --defined-only "$lib" | awk '$2 != "A" && $2 != "T" { print $3 }')
    if [ -n "$not_functions" ]; then
        echo "exported but not functions: $not_functions"
        status=1
    fi

    # Every symbol the library defines, demangled to its bare name; the hooks
    # are not exported (checked above), so they must be among the local ones.
    defined=$(nm -C --defined-only "$lib" | awk '{ sub(/\(.*/, "", $3); print $3 }' | sort -u)
    for hook in "${hooks[@]}"; do
        if ! grep -qx "$hook" <<<"$defined"; then
            echo "missing from $lib: $hook"
            status=1
        fi
    done
    if [ $status -eq 0 ]; then
        echo "exports of $lib: ${#public[@]} names exactly, ${#hooks[@]} hooks present"
    fi
}
check_library "$build/lib/liborlo_isp_template.so"
check_library "$build/lib/record/liborlo_isp_template.so"
exit $status
