#!/usr/bin/env bash
# The kit's files are those its version recorded (kit/version.sha256), the
# version this stage asks for (find_package in CMakeLists.txt) is one the kit
# satisfies, and kit-version.sh and update-kit.sh do so on a small kit.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

bash "$ORLO_KIT_SCRIPTS/kit-version.sh" check
kit=$(bash "$ORLO_KIT_SCRIPTS/kit-version.sh" version)
wanted=$(sed -n 's/.*find_package(PavoKit \([0-9][0-9.]*\) .*/\1/p' "$ORLO_ROOT/CMakeLists.txt")
[ -n "$wanted" ] || { echo "CMakeLists.txt asks for no PavoKit version" >&2; exit 1; }
if [ "${wanted%%.*}" != "${kit%%.*}" ] ||
    [ "$(printf '%s\n' "$wanted" "$kit" | sort -V | tail -n 1)" != "$kit" ]; then
    echo "CMakeLists.txt asks for PavoKit $wanted, which kit $kit is not (the same major version, no older)" >&2
    exit 1
fi
echo "kit $kit: what CMakeLists.txt asks for ($wanted)"
bash "$ORLO_ROOT/tests/scripts/kit_version_test.sh"
