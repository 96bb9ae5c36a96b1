#!/usr/bin/env bash
# Formatting of every C and C++ file, and clang-tidy on the stage and the
# stand-in host (uses the native build's compile commands).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages clang-format clang-tidy
cd "$ORLO_ROOT"

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files clean"

build=build-ci/native
[ -f "$build/compile_commands.json" ] ||
    build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON
mapfile -t tidy < <(git ls-files 'module/*.cpp' 'port/*.cpp' 'util/*.cpp' 'standin/*.cpp')
if ! out=$(clang-tidy -p "$build" --quiet "${tidy[@]}" 2>&1); then
    printf '%s\n' "$out" | grep -v 'warnings generated'
    exit 1
fi
echo "clang-tidy: ${#tidy[@]} files clean"
