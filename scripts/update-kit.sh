#!/usr/bin/env bash
# Replaces this project's kit/ with another kit and says what changed:
#   scripts/update-kit.sh [--force] FROM
# FROM (a path from the current folder) is a checkout of the template (its
# kit/), a kit's own folder, or the prefix of an installed kit (cmake
# --install of kit/). scripts/kit.sha256 records the kit as it was carried
# here, each file's checksum and mode; a file under kit/ edited, added,
# removed or given another mode since then is this project's own change,
# which another kit would lose: the update is refused (exit status 2) and
# the files are listed. Changes to the kit belong in the template, from
# where every stage gets them.
#
# The output says whether FROM's kit is newer, older or the same version.
# Refused unless --force, as a stage cannot build on them unchanged (or
# cannot tell what it gets): an older kit, a new major version, the same
# version with other files, and a kit whose files are not those its own
# version recorded (kit/version.sha256).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

me=update-kit
refuse() {
    echo "$me: $*; nothing changed" >&2
    exit 2
}
usage() {
    echo "usage: $0 [--force] FROM" >&2
    exit 2
}
force=0
if [ "${1:-}" = --force ]; then
    force=1
    shift
fi
[ $# -eq 1 ] || usage
from=$1
shown=$1
[ -n "$from" ] || usage
case $from in
/*) ;;
*) from=$PWD/$from ;;
esac

cd "$ORLO_ROOT"
[ -f kit/CMakeLists.txt ] ||
    refuse "this project carries no kit/ (it builds against an installed kit: cmake/installed-kit.cmake)"
[ -f scripts/kit.sha256 ] || refuse "no scripts/kit.sha256: which kit this project carries is not known"

source_dir=
for candidate in "$from/kit" "$from/share/pavokit/source" "$from"; do
    if [ -f "$candidate/CMakeLists.txt" ] && grep -q '^project(PavoKit ' "$candidate/CMakeLists.txt"; then
        source_dir=$(cd -- "$candidate" && pwd -P)
        break
    fi
done
[ -n "$source_dir" ] || refuse "'$shown' holds no kit (kit/, share/pavokit/source or a kit's own folder)"
[ "$source_dir" != "$(pwd -P)/kit" ] || refuse "'$shown' is this project's own kit"

# Edits since the kit was carried. A record of before modes were kept
# ("SHA256  PATH") is read as one of any mode.
edited=$(kit_manifest_diff <(sed -E 's/^([0-9a-f]{64})  /\1 -  /' scripts/kit.sha256) <(kit_record) |
    sed 's/^[a-z]* //')
if [ -n "$edited" ]; then
    echo "$me: files under kit/ differ from the kit as it was carried:" >&2
    sed 's/^/  /' <<<"$edited" >&2
    refuse "make these changes in the kit every stage takes its own from, or undo them"
fi

version() {
    sed -n 's/^project(PavoKit VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$1/CMakeLists.txt"
}
old_version=$(version kit)
new_version=$(version "$source_dir")
[ -n "$old_version" ] || refuse "kit/CMakeLists.txt names no version X.Y.Z"
[ -n "$new_version" ] || refuse "the kit of '$shown' names no version X.Y.Z in its CMakeLists.txt"

# The new kit's files as the template tracks them; an installed copy holds
# no other.
list_kit() {
    if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$1" ls-files --cached -- . | LC_ALL=C sort
    else
        (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    fi
}
work=$(mktemp -d "$ORLO_ROOT/.$me.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/kit"
list_kit "$source_dir" | while IFS= read -r file; do
    [ -e "$source_dir/$file" ] || continue
    mkdir -p "$work/kit/$(dirname -- "$file")"
    cp -P --preserve=mode -- "$source_dir/$file" "$work/kit/$file"
done

# Which way it goes, and what a stage cannot take unchanged.
if [ "$old_version" = "$new_version" ]; then
    direction=same
elif [ "$(printf '%s\n' "$old_version" "$new_version" | sort -V | tail -n 1)" = "$new_version" ]; then
    direction=newer
else
    direction=older
fi
differences=$(kit_manifest_diff <(kit_manifest kit) <(kit_manifest "$work/kit"))
if [ -z "$differences" ]; then
    echo "$me: kit $old_version is the kit of '$shown' already; nothing changed"
    exit 0
fi
objections=()
case $direction in
older) objections+=("kit $new_version of '$shown' is older than kit $old_version carried here") ;;
same) objections+=("the kit of '$shown' is $new_version too, but its files differ: one of the two changed without a new version") ;;
newer)
    [ "${new_version%%.*}" = "${old_version%%.*}" ] ||
        objections+=("kit $new_version is a new major version: this stage may have to change for it (its kit/README.md)")
    ;;
esac
# A kit older than its version records cannot say.
if [ -f "$work/kit/scripts/kit-version.sh" ] && ! bash "$work/kit/scripts/kit-version.sh" check >/dev/null 2>&1; then
    objections+=("the files of the kit of '$shown' are not those its version $new_version recorded (kit/scripts/kit-version.sh check there names them)")
fi
if [ ${#objections[@]} -gt 0 ] && [ $force -eq 0 ]; then
    printf '%s\n' "${objections[@]/#/$me: }" >&2
    refuse "--force takes it all the same"
fi

rm -rf kit
mv "$work/kit" kit
kit_record >scripts/kit.sha256
forced=
[ ${#objections[@]} -eq 0 ] || forced=", forced"
echo "$me: kit $old_version -> $new_version ($direction$forced), from $source_dir"
[ ${#objections[@]} -eq 0 ] || printf '%s\n' "${objections[@]/#/$me: }"
changed=$(sed -n 's/^changed //p; s/^mode \(.*\)$/\1 (mode)/p' <<<"$differences" | LC_ALL=C sort)
new=$(sed -n 's/^new //p' <<<"$differences")
removed=$(sed -n 's/^removed //p' <<<"$differences")
for kind in changed new removed; do
    list=${!kind}
    [ -n "$list" ] || continue
    echo "  $kind: $(wc -l <<<"$list")"
    sed 's/^/    /' <<<"$list"
done
echo "$me: scripts/kit.sha256 records the new kit; build and run the suite: bash scripts/test.sh"
