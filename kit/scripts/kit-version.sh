#!/usr/bin/env bash
# The kit's version and the files it stands for:
#   kit-version.sh check                 the kit's files are its version's
#   kit-version.sh bump major|minor|patch|X.Y.Z
#   kit-version.sh version               prints the version
# version.sha256 beside CMakeLists.txt records, for the version of
# project(PavoKit VERSION ...), the checksum and mode of every other file of
# the kit. A stage tells kits apart by version alone (find_package,
# update-kit.sh), so a file changed, added, removed or given another mode
# under the same version fails the check (exit status 1). Bump rather than
# record again:
#   major  a stage must change for it: a header, target, function, file or
#          behaviour a stage uses is renamed, removed or changed
#   minor  a stage may use something new; nothing it uses changed
#   patch  nothing a stage can tell: a fix inside, the kit's own tests, prose
# bump sets the version in CMakeLists.txt and records the files; it refuses
# (exit status 2) when the files are the recorded version's already.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

me=kit-version
usage() {
    echo "usage: $0 check | bump major|minor|patch|X.Y.Z | version" >&2
    exit 2
}
[ $# -ge 1 ] || usage

# The kit's own folder, or the copy of it an installed kit keeps.
kit=$(cd "$ORLO_KIT_SCRIPTS/.." && pwd)
[ -f "$kit/CMakeLists.txt" ] || kit=$(cd "$ORLO_KIT_SCRIPTS/../source" 2>/dev/null && pwd) ||
    { echo "$me: no kit beside $ORLO_KIT_SCRIPTS" >&2; exit 2; }
record=$kit/version.sha256
version=$(sed -n 's/^project(PavoKit VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$kit/CMakeLists.txt")
[ -n "$version" ] || { echo "$me: $kit/CMakeLists.txt names no PavoKit VERSION X.Y.Z" >&2; exit 2; }
recorded=$(sed -n '1s/^# PavoKit \([0-9.]*\).*/\1/p' "$record" 2>/dev/null || true)
bump_help="a new version for them: bash $0 bump major|minor|patch
  major: a stage must change for them; minor: a stage may use something new;
  patch: no stage can tell (kit/README.md, \"Versions\")"

manifest() {
    kit_manifest "$kit" | grep -v '  version\.sha256$' || true
}

case $1 in
version)
    echo "$version"
    ;;
check)
    [ $# -eq 1 ] || usage
    [ -f "$record" ] || { echo "$me: no $record; $bump_help" >&2; exit 1; }
    if [ "$recorded" != "$version" ]; then
        echo "$me: CMakeLists.txt says $version, version.sha256 records ${recorded:-nothing}:" \
            "a version is set by bump, which records its files: bash $0 bump $version" >&2
        exit 1
    fi
    differences=$(kit_manifest_diff "$record" <(manifest))
    if [ -n "$differences" ]; then
        echo "$me: the kit's files differ from those of its version $version:" >&2
        sed 's/^/  /' <<<"$differences" >&2
        echo "$me: $bump_help" >&2
        exit 1
    fi
    echo "$me: kit $version: its $(manifest | wc -l) files are those its version recorded"
    ;;
bump)
    [ $# -eq 2 ] || usage
    if [ -f "$record" ] && [ "$recorded" = "$version" ] &&
        [ -z "$(kit_manifest_diff "$record" <(manifest))" ]; then
        echo "$me: the kit's files are those of $version already; nothing to bump" >&2
        exit 2
    fi
    # A file no commit will hold would fail the check on every clone.
    if git -C "$kit" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        untracked=$(git -C "$kit" ls-files --others -- . | grep -Ev '(^|/)build(/|$)' || true)
        if [ -n "$untracked" ]; then
            echo "$me: files under the kit that git does not track (add or remove them first):" >&2
            sed 's/^/  /' <<<"$untracked" >&2
            exit 2
        fi
    fi
    # From the last recorded version, so that a hand-set one is not skipped past.
    IFS=. read -r major minor patch <<<"${recorded:-$version}"
    case $2 in
    major) next=$((major + 1)).0.0 ;;
    minor) next=$major.$((minor + 1)).0 ;;
    patch) next=$major.$minor.$((patch + 1)) ;;
    *)
        [[ $2 =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || usage
        next=$2
        if [ -n "$recorded" ] && { [ "$next" = "$recorded" ] ||
            [ "$(printf '%s\n' "$recorded" "$next" | sort -V | tail -n 1)" = "$recorded" ]; }; then
            echo "$me: $next is not after $recorded, the version last recorded" >&2
            exit 2
        fi
        ;;
    esac
    sed -i "s/^project(PavoKit VERSION [0-9.]*/project(PavoKit VERSION $next/" "$kit/CMakeLists.txt"
    {
        echo "# PavoKit $next: the kit's files as this version holds them (scripts/kit-version.sh)"
        manifest
    } >"$record"
    echo "$me: kit ${recorded:-$version} -> $next; $(($(wc -l <"$record") - 1)) files recorded in $record"
    [ "${next%%.*}" = "${recorded%%.*}" ] ||
        echo "$me: a new major version: raise the stages' find_package(PavoKit ${next%%.*}.0 ...) with it"
    ;;
*)
    usage
    ;;
esac
