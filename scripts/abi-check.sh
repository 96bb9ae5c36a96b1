#!/usr/bin/env bash
# Checks the binary interface of a built liborlo_isp_template.so with the
# kit's abi-check.sh: its exports (ORLO_STAGE_EXPORTS in lib.sh) and version
# script, its dependencies and hardening.
#   scripts/abi-check.sh LIBDIR [TOOL_PREFIX]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 LIBDIR [TOOL_PREFIX]" >&2
    exit 2
fi
printf '%s\n' "${ORLO_STAGE_EXPORTS[@]}" |
    bash "$ORLO_KIT_SCRIPTS/abi-check.sh" "$1/liborlo_isp_template.so" \
        "$ORLO_ROOT/liborlo_isp_template.map.txt" - ${2:+"$2"}
