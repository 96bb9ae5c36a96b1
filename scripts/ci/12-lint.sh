#!/usr/bin/env bash
# Formatting of every C and C++ file, clang-tidy on the stage, the stand-in
# host and the tools (uses the native build's compile commands), the stage's
# printf formats as clang's pedantic check reads them (a %p takes a void *),
# every file the build compiles under clang's warnings, and no pipe into a
# reader that may leave early in the shell scripts.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages clang clang-format clang-tidy
cd "$ORLO_ROOT"

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files clean"

build=build-ci/native
[ -f "$build/compile_commands.json" ] ||
    build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON
mapfile -t tidy < <(git ls-files 'module/*.cpp' 'port/*.cpp' 'util/*.cpp' 'kit/standin/*.cpp' 'kit/tools/*.cpp' 'kit/record/*.cpp')
# One file a run, several at once: the tools' standard-library headers make it slow.
if ! out=$(printf '%s\n' "${tidy[@]}" | xargs -P "$ORLO_JOBS" -n 1 clang-tidy -p "$build" --quiet 2>&1); then
    printf '%s\n' "$out" | grep -v 'warnings generated'
    exit 1
fi
echo "clang-tidy: ${#tidy[@]} files clean"

mapfile -t stage < <(git ls-files 'module/*.cpp' 'port/*.cpp' 'util/*.cpp')
for src in "${stage[@]}"; do
    clang++ -std=c++20 -fsyntax-only -Iinclude -I"$ORLO_HOST_INCLUDE_DIR" -I. \
        -Wformat=2 -Wformat-pedantic -Werror "$src"
done
echo "clang -Wformat-pedantic: ${#stage[@]} files clean"

python3 "$ORLO_ROOT/scripts/clang-warnings.py" "$build/compile_commands.json" "$ORLO_ROOT" "$ORLO_JOBS"

# Under pipefail, `cmd | grep -q` fails when grep leaves at its first match
# and cmd dies of SIGPIPE; the same for grep -m, grep -l and head. Capture
# the output first (grep -q PATTERN <<<"$out").
mapfile -t shell < <(git ls-files '*.sh' .ci/run)
early_reader='\|[[:space:]]*(grep([[:space:]]+-[^[:space:]]+)*[[:space:]]+(-[A-Za-z]*[qlm][A-Za-z0-9]*|--quiet|--max-count|--files-with)|head)([[:space:]]|=|$)'
if early=$(grep -nE "$early_reader" "${shell[@]}"); then
    printf '%s\n' "$early"
    echo "a pipe into a reader that may leave early fails under pipefail: capture the output first" >&2
    exit 1
fi
echo "pipes: ${#shell[@]} shell scripts without a reader that may leave early"
