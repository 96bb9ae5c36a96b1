#!/usr/bin/env bash
# kit-version.sh and update-kit.sh on a kit of four files: a version's
# record, and an update's direction, refusals, modes and relative FROM.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orlo-kit-version.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Case LABEL ended with STATUS and OUTPUT; WANT_STATUS and a line holding
# WANT were wanted.
expect() {
    local label=$1 status=$2 want_status=$3 want=$4 out=$5
    [ "$status" -eq "$want_status" ] || fail "$label: status $status, not $want_status: $out"
    grep -qF -- "$want" <<<"$out" || fail "$label does not say '$want': $out"
}

# A project carrying kit 2.1.0, recorded as carried.
base=$scratch/base
mkdir -p "$base/scripts" "$base/kit/scripts" "$base/kit/host"
cp "$ORLO_ROOT/scripts/update-kit.sh" "$ORLO_ROOT/scripts/lib.sh" "$base/scripts/"
cp "$ORLO_KIT_SCRIPTS/lib.sh" "$ORLO_KIT_SCRIPTS/kit-version.sh" "$base/kit/scripts/"
echo 'project(PavoKit VERSION 2.1.0 LANGUAGES C)' >"$base/kit/CMakeLists.txt"
echo '#define A 1' >"$base/kit/host/a.h"
printf '#!/bin/sh\n' >"$base/kit/scripts/tool.sh"
chmod 755 "$base/kit/scripts/tool.sh"
bash "$base/kit/scripts/kit-version.sh" bump 2.1.0 >/dev/null
(cd "$base" && kit_record >scripts/kit.sha256)

# kit-NAME: a copy of the base kit changed by SETUP (run in it), then
# recorded afresh as VERSION, or left with the base's record when VERSION is
# "-".
make_kit() {
    local dir=$scratch/kit-$1 version=$2 setup=$3
    rm -rf "$dir"
    cp -a "$base/kit" "$dir"
    (cd "$dir" && eval "$setup")
    [ "$version" = - ] || {
        rm "$dir/version.sha256"
        bash "$dir/scripts/kit-version.sh" bump "$version" >/dev/null
    }
}
make_kit newer 2.2.0 'echo "#define B 2" >host/b.h; echo "#define A 2" >host/a.h; chmod 644 scripts/tool.sh'
make_kit older 2.0.5 ''
make_kit major 3.0.0 'echo "#define A 3" >host/a.h'
make_kit unbumped - 'echo "#define A 4" >host/a.h'
make_kit rerecorded 2.1.0 'echo "#define A 5" >host/a.h'
make_kit same - ''

# kit-version.sh: "SETUP|ARGS|STATUS|OUTPUT", each on a fresh copy of the
# base kit.
version_cases=(
    "|check|0|its 5 files are those its version recorded"
    "echo '#define A 9' >host/a.h|check|1|  changed host/a.h"
    "chmod 644 scripts/tool.sh|check|1|  mode scripts/tool.sh"
    "touch host/new.h; rm host/a.h|check|1|  new host/new.h"
    "sed -i s/2.1.0/2.1.1/ CMakeLists.txt|check|1|CMakeLists.txt says 2.1.1, version.sha256 records 2.1.0"
    "|bump minor|2|nothing to bump"
    "echo '#define A 9' >host/a.h|bump 2.0.9|2|2.0.9 is not after 2.1.0"
    "echo '#define A 9' >host/a.h|bump minor|0|kit 2.1.0 -> 2.2.0"
    "echo '#define A 9' >host/a.h; bash scripts/kit-version.sh bump patch|check|0|kit 2.1.1: its 5 files"
)
for case in "${version_cases[@]}"; do
    IFS='|' read -r setup args want_status want <<<"$case"
    dir=$scratch/version-case
    rm -rf "$dir"
    cp -a "$base/kit" "$dir"
    (cd "$dir" && eval "$setup" >/dev/null)
    status=0
    # shellcheck disable=SC2086 # the arguments are words
    out=$(bash "$dir/scripts/kit-version.sh" $args 2>&1) || status=$?
    expect "kit-version.sh $args after '$setup'" "$status" "$want_status" "$want" "$out"
done

# update-kit.sh: "SETUP|ARGS|STATUS|OUTPUT", run from $scratch on a fresh
# copy of the base project (SETUP runs in it); FROM is relative to $scratch.
update_cases=(
    "|kit-newer|0|update-kit: kit 2.1.0 -> 2.2.0 (newer), from"
    "|kit-newer|0|  changed: 4"
    "|kit-newer|0|    scripts/tool.sh (mode)"
    "|kit-newer|0|    host/b.h"
    "|kit-older|2|kit 2.0.5 of 'kit-older' is older than kit 2.1.0 carried here"
    "|--force kit-older|0|kit 2.1.0 -> 2.0.5 (older, forced)"
    "|kit-major|2|kit 3.0.0 is a new major version"
    "|--force kit-major|0|kit 2.1.0 -> 3.0.0 (newer, forced)"
    "|kit-unbumped|2|are not those its version 2.1.0 recorded"
    "|kit-rerecorded|2|is 2.1.0 too, but its files differ"
    "|kit-same|0|kit 2.1.0 is the kit of 'kit-same' already; nothing changed"
    "chmod 644 kit/scripts/tool.sh|kit-newer|2|  kit/scripts/tool.sh"
    "echo '#define A 0' >kit/host/a.h|kit-newer|2|  kit/host/a.h"
    "touch kit/host/mine.h|kit-newer|2|  kit/host/mine.h"
    "sed -Ei 's/^([0-9a-f]+) [0-9]+  /\\1  /' scripts/kit.sha256|kit-newer|0|kit 2.1.0 -> 2.2.0 (newer)"
    "|no-such-kit|2|'no-such-kit' holds no kit"
)
for case in "${update_cases[@]}"; do
    IFS='|' read -r setup args want_status want <<<"$case"
    project=$scratch/project
    rm -rf "$project"
    cp -a "$base" "$project"
    (cd "$project" && eval "$setup")
    before=$(cd "$project" && kit_record)
    status=0
    # shellcheck disable=SC2086 # the arguments are words
    out=$(cd "$scratch" && bash "$project/scripts/update-kit.sh" $args 2>&1) || status=$?
    expect "update-kit.sh $args after '$setup'" "$status" "$want_status" "$want" "$out"
    if [ "$status" -ne 0 ]; then
        [ "$(cd "$project" && kit_record)" = "$before" ] || fail "update-kit.sh $args refused but changed kit/"
    elif [ "${args##* }" != kit-same ]; then
        # What it carries now, modes too, is the kit it took, and recorded so.
        from=$scratch/${args##* }
        [ "$(kit_manifest "$project/kit")" = "$(kit_manifest "$from")" ] ||
            fail "update-kit.sh $args: kit/ is not the kit of $from"
        [ "$(cd "$project" && kit_record)" = "$(cat "$project/scripts/kit.sha256")" ] ||
            fail "update-kit.sh $args: scripts/kit.sha256 does not record the new kit"
    fi
done

total=$((${#version_cases[@]} + ${#update_cases[@]}))
[ "$failures" -eq 0 ] || { echo "kit version: $failures of $total cases failed" >&2; exit 1; }
echo "kit version: $total cases of kit-version.sh and update-kit.sh passed"
