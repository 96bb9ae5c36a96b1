#!/usr/bin/env bash
# Replaces this project's kit/ with a newer kit and says what changed:
#   scripts/update-kit.sh FROM
# FROM is a checkout of the template (its kit/), a kit's own folder, or the
# prefix of an installed kit (cmake --install of kit/). scripts/kit.sha256
# records the kit as it was carried here; a file under kit/ edited, added or
# removed since then is this project's own change, which a new kit would
# lose: the update is refused (exit status 2) and the files are listed.
# Changes to the kit belong in the template, from where every stage gets them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

me=update-kit
refuse() {
    echo "$me: $*; nothing changed" >&2
    exit 2
}
[ $# -eq 1 ] || { echo "usage: $0 FROM" >&2; exit 2; }
from=$1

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
[ -n "$source_dir" ] || refuse "'$from' holds no kit (kit/, share/pavokit/source or a kit's own folder)"
[ "$source_dir" != "$(pwd -P)/kit" ] || refuse "'$from' is this project's own kit"

# Edits since the kit was carried: changed or removed files, then files added.
edited=$(sha256sum --check --quiet scripts/kit.sha256 2>/dev/null | sed -n 's/: FAILED.*$//p' || true)
added=$(comm -13 <(sed 's/^[0-9a-f]*  //' scripts/kit.sha256 | LC_ALL=C sort) \
    <(find kit -type f | LC_ALL=C sort))
if [ -n "$edited$added" ]; then
    echo "$me: files under kit/ differ from the kit as it was carried:" >&2
    printf '%s\n' $edited $added | sed 's/^/  /' >&2
    refuse "make these changes in the kit every stage takes its own from, or undo them"
fi

version() {
    sed -n 's/^project(PavoKit VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}
old_version=$(version kit)
new_version=$(version "$source_dir")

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

# diff names a folder found on one side only, not each file in it.
differences=$(diff -rq kit "$work/kit" || true)
changed=$(sed -n "s|^Files kit/\(.*\) and .* differ$|\1|p" <<<"$differences" | LC_ALL=C sort)
removed=$(sed -n 's|^Only in kit\(/.*\)\{0,1\}: \(.*\)$|\1/\2|p' <<<"$differences" | sed 's|^/||' |
    LC_ALL=C sort)
new=$(sed -n "s|^Only in $work/kit\(/.*\)\{0,1\}: \(.*\)\$|\1/\2|p" <<<"$differences" | sed 's|^/||' |
    LC_ALL=C sort)
if [ -z "$changed$removed$new" ]; then
    echo "$me: kit $old_version is the kit of '$from' already; nothing changed"
    exit 0
fi

rm -rf kit
mv "$work/kit" kit
kit_record >scripts/kit.sha256
echo "$me: kit $old_version -> $new_version, from $source_dir"
for kind in changed new removed; do
    list=${!kind}
    [ -n "$list" ] || continue
    echo "  $kind: $(wc -l <<<"$list")"
    sed 's/^/    /' <<<"$list"
done
echo "$me: scripts/kit.sha256 records the new kit; build and run the suite: bash scripts/test.sh"
