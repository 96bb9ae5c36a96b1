#!/usr/bin/env bash
# The kit on its own (its build and tests, installed into a scratch prefix,
# its stub stages run from there) and a stage of one's own, as
# scripts/new-stage.sh writes it into a scratch folder: the generator's
# refusals, an edited kit/ among them; the derived project's kit made one of
# the major version before, a planted edit under its kit/ and the new major
# version refused by update-kit.sh, then the forced update to this kit, from
# this checkout and from the installed kit; the derived project's native
# build and whole suite on it, its pavo-run (on the installed library too),
# its exports (the 11 names renamed, nothing else), no
# name of the template left in its library's symbols and strings or in its
# file names; the template and the derived stage in one pipeline, with every
# event delivered once and unchanged at the far end; and a derived project
# that carries no kit, built and tested against the installed one.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_packages cmake ninja-build g++ gcc libgtest-dev binutils git perl clang-format

# The template's pavo-run and library, from the native step's tree.
native=$ORLO_ROOT/build-ci/native
build_native_targets pavo-run

name=stats
id=7
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orlo-derived.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
dest=$scratch/$name
generator=$ORLO_ROOT/scripts/new-stage.sh

fail() {
    echo "derived stage: $*" >&2
    exit 1
}

# Runs steps of derived project $1's own test command there, as the command
# does, each said with its time; a failure shows the end of its output. The
# mutation step takes a small sample: the stage is the template's.
derived_steps() {
    local dir=$1 step started log
    shift
    for step in "$@"; do
        started=$(date +%s)
        log=$scratch/$(basename "$dir").$step.log
        if ! (cd "$dir" && ORLO_MUTATION_SAMPLE=$derived_sample bash "scripts/ci/$step.sh") >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            fail "$(basename "$dir"): step $step failed"
        fi
        echo "$(basename "$dir"): $step passed in $(($(date +%s) - started)) s"
    done
}
derived_sample=40

# Every relative link of the Markdown of derived project $1 leads to a file
# (and to a heading, for #anchor), and every section named in quotes is a
# heading.
check_links() {
    (cd "$1" && git ls-files -z '*.md' | xargs -0 perl -e '
use strict;
use warnings;
use File::Basename qw(dirname);

# The anchor GitHub gives a heading.
sub slug {
    my $text = lc shift;
    $text =~ s/[`*_]//g;
    $text =~ s/[^a-z0-9 \-]//g;
    $text =~ s/ /-/g;
    return $text;
}
my (%anchors, %headings, %text);
for my $file (@ARGV) {
    open my $in, "<", $file or die "$file: $!\n";
    local $/;
    $text{$file} = <$in>;
    my $fence = 0;
    for my $line (split /\n/, $text{$file}) {
        $fence = !$fence if $line =~ /^```/;
        next if $fence || $line !~ /^#+\s+(.*?)\s*$/;
        $anchors{$file}{ slug($1) } = 1;
        $headings{$1} = 1;
    }
}
my $bad = 0;
for my $file (@ARGV) {
    (my $body = $text{$file}) =~ s/^```.*?^```//gms;
    $body =~ s/`[^`\n]*`//g;
    while ($body =~ /\]\(([^)\s]+)\)/g) {
        my $link = $1;
        next if $link =~ m{^[a-z]+:};
        my ($path, $anchor) = split /#/, $link, 2;
        my $to = $path eq "" ? $file : dirname($file) . "/$path";
        $to =~ s{(^|/)\./}{$1}g;
        1 while $to =~ s{[^/]+/\.\./}{};
        if (!-e $to) {
            print STDERR "$file: link to $link: no such file\n";
            $bad++;
        } elsif (defined $anchor && $to =~ /\.md$/ && !$anchors{$to}{$anchor}) {
            print STDERR "$file: link to $link: no such heading\n";
            $bad++;
        }
    }
    while ($body =~ /"([^"\n]+)" section/g) {
        next if $headings{$1};
        print STDERR "$file: no section \"$1\"\n";
        $bad++;
    }
}
exit($bad ? 1 : 0);
') || fail "the Markdown of $1 points at what is not there"
    echo "Markdown: every link and named section of $(basename "$1") is there"
}

# Each refusal exits 2 and writes nothing.
mkdir "$scratch/taken"
touch "$scratch/file"
refusals=(
    "Stats 7 $scratch/new|not lower-case"
    "st__ats 7 $scratch/new|not lower-case"
    "abcdefghijklmnopqrstuvwxyz1 7 $scratch/new|longer than 26"
    "template 7 $scratch/new|contains 'template'"
    "pavo 7 $scratch/new|clashes with 'pavo'"
    "cam_stats 7 $scratch/new|clashes with 'cam'"
    "expect 7 $scratch/new|new-stage: TEMPLATE_LOG would become EXPECT_LOG"
    "stats 07 $scratch/new|ID '07' has a leading zero (write 7)"
    "stats seven $scratch/new|not a decimal number"
    "stats 7 $scratch/taken|exists"
    "stats 7 $scratch/no/new|does not exist"
    "stats 7 $scratch/file/new|'$scratch/file', is a file"
    "stats 7 $scratch/file/no/new|lies under '$scratch/file', which is a file"
    "stats 7 $ORLO_ROOT/build-derived|inside this project"
    "--kit $scratch/taken stats 7 $scratch/new|holds no installed kit"
)
before=$(ls -A "$scratch")
for case in "${refusals[@]}"; do
    args=${case%%|*}
    want=${case#*|}
    status=0
    # shellcheck disable=SC2086 # the arguments are words
    out=$(bash "$generator" $args 2>&1) || status=$?
    [ "$status" -eq 2 ] || fail "new-stage.sh $args: exit status $status, expected 2: $out"
    grep -qF -- "$want" <<<"$out" || fail "new-stage.sh $args: '$out' does not say '$want'"
    [ "$(ls -A "$scratch")" = "$before" ] || fail "new-stage.sh $args wrote into $scratch"
    [ ! -e "$ORLO_ROOT/build-derived" ] || fail "new-stage.sh $args wrote into the project"
done
echo "generator: ${#refusals[@]} refusals, nothing written"

# The kit on its own, then installed.
kit_build=$ORLO_ROOT/build-ci/kit
kit_prefix=$scratch/kit-prefix
cmake -S "$ORLO_ROOT/kit" -B "$kit_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORLO_WERROR=ON >/dev/null
cmake --build "$kit_build" -j "$ORLO_JOBS"
ctest --test-dir "$kit_build" -j "$ORLO_JOBS" --output-on-failure | grep -E '^[0-9]+% tests passed'
cmake --install "$kit_build" --prefix "$kit_prefix" >/dev/null
# Run from the prefix, the stub stage with an inspector finds it beside it;
# every inspector the kit built is installed.
stubs=$kit_prefix/lib/pavokit/stubs
built=$(cd "$kit_build/lib" && ls -- *.inspect.so)
[ "$built" = "$(cd "$stubs" && ls -- *.inspect.so)" ] ||
    fail "the kit built the inspectors $(echo $built) but installed $(cd "$stubs" && echo *.inspect.so)"
"$kit_prefix/bin/pavo-run" --lib "stub_7=$stubs/libpavo_run_stub_inspected.so" \
    "$ORLO_ROOT/kit/tests/scripts/sessions.pavo" >/dev/null ||
    fail "the installed pavo-run and inspected stub stage do not pass sessions.pavo"
status=0
out=$("$kit_prefix/bin/pavo-run" --lib "stub_7=$stubs/libpavo_run_stub_bad_inspector.so" \
    "$ORLO_ROOT/kit/tests/scripts/sessions.pavo" 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -q "is no inspector of version" <<<"$out" ||
    fail "the installed bad_inspector stub: exit status $status, not 2 for its inspector: $out"
echo "kit: its own tests passed; installed, its stub stages with their inspectors"

out=$(bash "$generator" "$name" "$id" "$dest")
echo "$out"
# Of a work tree as HEAD has it the output says nothing more; of one that
# differs, it names the files.
if git -C "$ORLO_ROOT" diff --quiet HEAD; then
    ! grep -q "differs from HEAD" <<<"$out" || fail "a clean work tree said to differ from HEAD"
fi
clone=$scratch/clone
git clone -q --no-hardlinks "$ORLO_ROOT" "$clone"
echo "an edit" >>"$clone/README.md"
echo "a new file" >"$clone/NOTES.md"
git -C "$clone" add NOTES.md
git -C "$clone" rm -q Android.bp
out=$(bash "$clone/scripts/new-stage.sh" "$name" "$id" "$scratch/from-clone")
for line in "    M README.md" "    A NOTES.md" "    D Android.bp"; do
    grep -qxF -- "$line" <<<"$out" || fail "new-stage.sh of an edited tree does not name '$line': $out"
done
grep -q "differs from HEAD in these files (uncommitted edits included)" <<<"$out" ||
    fail "new-stage.sh of an edited tree does not say it differs from HEAD: $out"
grep -q "an edit" "$scratch/from-clone/README.md" || fail "the edit was not copied"
rm -rf -- "$scratch/from-clone"
# An edit under kit/ is refused; an untracked file there is left out, named.
echo "// an edit" >>"$clone/kit/host/pavo.h"
status=0
out=$(bash "$clone/scripts/new-stage.sh" "$name" "$id" "$scratch/from-clone" 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -qxF "    M kit/host/pavo.h" <<<"$out" && [ ! -e "$scratch/from-clone" ] ||
    fail "new-stage.sh of an edited kit/: exit status $status, not 2 naming the file: $out"
git -C "$clone" checkout -q -- kit
echo "left" >"$clone/kit/untracked.txt"
out=$(bash "$clone/scripts/new-stage.sh" "$name" "$id" "$scratch/from-clone")
grep -qxF "    kit/untracked.txt" <<<"$out" && [ ! -e "$scratch/from-clone/kit/untracked.txt" ] ||
    fail "new-stage.sh does not name the untracked kit/untracked.txt it leaves out: $out"
rm -rf -- "$clone" "$scratch/from-clone"
echo "generator: an edited work tree is copied as it stands and its changes named, but for kit/"

check_links "$dest"
[ -f "$dest/scripts/kit.sha256" ] || fail "the derived project has no record of its kit"

# An older kit, recorded as carried: of the major version before, a file
# fewer, one changed, one of another mode.
kit_version=$(bash "$ORLO_ROOT/kit/scripts/kit-version.sh" version)
older=$((${kit_version%%.*} - 1)).9.0
make_older() {
    (cd "$dest" && sed -i "s/^project(PavoKit VERSION [0-9.]*/project(PavoKit VERSION $older/" kit/CMakeLists.txt &&
        source scripts/lib.sh && kit_record >scripts/kit.sha256)
}
(cd "$dest" && rm kit/tests/scripts/sessions.pavo && echo '// older' >>kit/host/cam_debug.h &&
    chmod -x kit/scripts/fault-sweep.sh)
make_older
# An edit of the derived project's own under kit/ is refused and named.
echo '// edited here' >>"$dest/kit/testing/race.h"
status=0
out=$(bash "$dest/scripts/update-kit.sh" "$ORLO_ROOT" 2>&1) || status=$?
[ "$status" -eq 2 ] || fail "update-kit.sh over an edited kit: exit status $status, expected 2: $out"
grep -qx '  kit/testing/race.h' <<<"$out" || fail "update-kit.sh does not name the edited file: $out"
grep -q '// older' "$dest/kit/host/cam_debug.h" || fail "update-kit.sh changed the kit it refused"
sed -i '$d' "$dest/kit/testing/race.h"
echo "update-kit: an edit under kit/ refused and named"
status=0
out=$(bash "$dest/scripts/update-kit.sh" "$ORLO_ROOT" 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -qF "is a new major version" <<<"$out" ||
    fail "update-kit.sh to a new major version: exit status $status, not 2: $out"
out=$(bash "$dest/scripts/update-kit.sh" --force "$ORLO_ROOT") || fail "update-kit.sh --force failed: $out"
for line in "update-kit: kit $older -> $kit_version (newer, forced), from $ORLO_ROOT/kit" "    CMakeLists.txt" \
    "    host/cam_debug.h" "    scripts/fault-sweep.sh (mode)" "    tests/scripts/sessions.pavo"; do
    grep -qxF -- "$line" <<<"$out" || fail "update-kit.sh does not say '$line': $out"
done
# Modes included: the record holds them.
[ "$(cd "$dest" && kit_record)" = "$(cd "$ORLO_ROOT" && kit_record)" ] ||
    fail "the updated kit differs from this one"
echo "update-kit: a new major version refused, then forced from an older kit to this one"
# From the installed kit, named from another folder: the same files and modes.
make_older
out=$(cd "$scratch" && bash "$dest/scripts/update-kit.sh" --force kit-prefix) ||
    fail "update-kit.sh --force kit-prefix failed: $out"
grep -qxF "update-kit: kit $older -> $kit_version (newer, forced), from $kit_prefix/share/pavokit/source" \
    <<<"$out" || fail "update-kit.sh from the installed kit: $out"
[ "$(cd "$dest" && kit_record)" = "$(cd "$ORLO_ROOT" && kit_record)" ] ||
    fail "the kit updated from the installed one differs from this one (modes included)"
echo "update-kit: from the installed kit, by a path relative to the current folder, modes kept"

# Back at this kit, the project is as the generator wrote it. Its own test
# command there, before any commit: the native build and suite, pavo-run's
# entries, and the mutation step, which reads git state.
changed=$(git -C "$dest" diff --name-status && git -C "$dest" ls-files --others --exclude-standard)
[ -z "$changed" ] || fail "the updated project differs from what the generator wrote: $changed"
derived_steps "$dest" 10-native 20-pavo-run 65-mutation
build=$dest/build-ci/native

# A field of the stage's own, added in the stage's own files only (its
# inspector): the streaming mode of each session's first stream. The
# inspector is built again with it.
cat >>"$dest/records/stage_records.c" <<EOF

static uint32_t first_modes(const pavo_module *module, int64_t *values, uint32_t capacity)
{
    const ${name}_priv *priv = (const ${name}_priv *)module->module_private;
    if (priv == NULL)
        return 0;
    uint32_t count = 0;
    for (const pavo_list *node = priv->l_session_params; node != NULL; node = node->next) {
        const session_param *session = (const session_param *)node->data;
        if (session == NULL)
            continue;
        if (count < capacity) {
            const pavo_list *first = session->l_stream_info;
            const pavo_stream_info *info
                = first != NULL ? (const pavo_stream_info *)first->data : NULL;
            values[count] = info != NULL ? (int64_t)info->streaming_mode : -1;
        }
        ++count;
    }
    return count;
}

static const char *const session_field_names[] = {"first_mode"};
static const pavo_run_fields fields = {.version = PAVO_RUN_FIELDS_VERSION,
    .session_count = 1,
    .session_names = session_field_names,
    .session_values = first_modes};

const pavo_run_fields *pavo_run_inspect_fields(void)
{
    return &fields;
}
EOF
printf '%s\n' "start_session 1" "expect session 1 first_mode -1" \
    "reserve sink identity 0x00010001 mode 5" "expect session 1 first_mode 5" \
    "unreserve sink identity 0x00010001" "expect session 1 first_mode -1" >"$scratch/own-field.pavo"
cmake --build "$build" -j "$ORLO_JOBS" >/dev/null
"$build/bin/pavo-run" >"$scratch/pavo-run.out" || { cat "$scratch/pavo-run.out"; fail "pavo-run failed"; }
tail -n 1 "$scratch/pavo-run.out"
grep -q "stage ${name}_$id between" "$scratch/pavo-run.out" || fail "pavo-run did not run ${name}_$id"
"$build/bin/pavo-run" "$scratch/own-field.pavo" >"$scratch/own-field.out" ||
    { cat "$scratch/own-field.out"; fail "pavo-run does not expect the stage's own field"; }
grep -qF "session 1: streams 0->1, first_mode -1->5" "$scratch/own-field.out" ||
    fail "pavo-run does not show the stage's own field: $(cat "$scratch/own-field.out")"
echo "a field of the stage's own: shown and expected by pavo-run"
# Installed, the stage has its inspector beside it: every expectation holds.
cmake --install "$build" --prefix "$scratch/stage-prefix" >/dev/null
"$build/bin/pavo-run" --lib "${name}_$id=$scratch/stage-prefix/lib/liborlo_isp_$name.so" \
    >"$scratch/pavo-run-installed.out" 2>&1 || { cat "$scratch/pavo-run-installed.out"; fail "pavo-run against the installed stage failed"; }
echo "installed stage: $(tail -n 1 "$scratch/pavo-run-installed.out")"

(cd "$dest" && git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror)
echo "clang-format: the derived sources are clean"

lib=$build/lib/liborlo_isp_$name.so
[ -f "$lib" ] || fail "no $lib"
expected=$(sed -n '/global:/,/local:/{s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p}' \
    "$ORLO_ROOT/liborlo_isp_template.map.txt" | sed "s/template/$name/g" | sort)
[ "$(wc -l <<<"$expected")" -eq 11 ] || fail "the template's version script lists no 11 names"
exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
if [ "$exported" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$exported") >&2 || true
    fail "$lib does not export exactly the 11 renamed names (< expected, > exported)"
fi
echo "exports: the 11 names, renamed"
bash "$dest/scripts/abi-check.sh" "$build/lib" | tail -n 1

left=$( (nm -a "$lib" 2>/dev/null; nm -D "$lib"; strings -a "$lib") | grep -i template | sort -u || true)
[ -z "$left" ] || fail "names of the template in $lib: $(head -n 20 <<<"$left")"
files=$(cd "$dest" && find . -path ./build-ci -prune -o -path ./.git -prune -o -print | grep -i template || true)
[ -z "$files" ] || fail "file names of the template: $files"
echo "no name of the template in the library's symbols and strings, nor in file names"

# Both stages in one process, in either order, each from its own pavo-run:
# the road of one stream through the row, every event at the far end once
# and the very one sent (each pavo-run neighbour checks every arrival).
template_lib=$native/lib/liborlo_isp_template.so
row_run() {
    local out=$1 run=$2
    shift 2
    "$run" "$@" >"$out" 2>&1 || { cat "$out"; fail "pavo-run $*: exit status not 0"; }
    # received, refused, then the frames of --frames
    for line in "upstream +300 +0 +0" "downstream +302 +0 +[0-9]+"; do
        grep -qxE -- "  $line" "$out" || { cat "$out"; fail "pavo-run $*: no '$line'"; }
    done
    echo "$(head -n 1 "$out" | sed 's/^pavo-run: <built-in>: //'): $(tail -n 1 "$out")"
}
row_run "$scratch/row.out" "$native/bin/pavo-run" --lib "$template_lib" \
    --lib "${name}_$id=$lib" --frames 1000 --dot "$scratch/row.dot"
grep -q "1000 arrived, 0 failed" "$scratch/row.out" || fail "frames lost or refused in the row"
grep -q "cluster_stage2 { label=\"${name}_$id\"" "$scratch/row.dot" || fail "the graph lacks ${name}_$id"
row_run "$scratch/row-back.out" "$build/bin/pavo-run" --lib "$lib" \
    --lib "template_40=$template_lib"

# A derived project that carries no kit: its Markdown points at nothing it
# lacks, and its own test command passes, before any commit, against the
# installed kit in every step that depends on where the kit is or on git
# state. Its stage links the installed kit's host.
installed=$scratch/$name-installed
bash "$generator" --kit "$kit_prefix" "$name" "$id" "$installed" >/dev/null
[ ! -e "$installed/kit" ] || fail "new-stage.sh --kit: the project carries a kit"
check_links "$installed"
rows=$(cd "$installed" && git grep -nE '^\| `(kit/|scripts/`.*new-stage\.sh)' -- '*.md' || true)
[ -z "$rows" ] || fail "table rows of what the project made with --kit lacks: $rows"
derived_steps "$installed" 05-kit-version 10-native 12-lint 13-options 16-android-bp 20-pavo-run \
    21-pavo-run-hostile 25-abi 30-arm 46-fault-sweep 65-mutation
installed_lib=$installed/build-ci/native/lib/liborlo_isp_$name.so
linked=$(ldd "$installed_lib")
grep -qF "$kit_prefix/lib/liborlo2_pavo.so" <<<"$linked" ||
    fail "the derived stage does not link the installed kit's host"
echo "installed kit: the derived stage built and passed its steps against it"

# Another prefix named in cmake/installed-kit.cmake: the next build of a tree
# configured for the first one follows it.
moved=$scratch/kit-prefix-moved
cmake --install "$kit_build" --prefix "$moved" >/dev/null
printf '%s\n' "set(ORLO_KIT_PREFIX \"$moved\")" >"$installed/cmake/installed-kit.cmake"
cmake --build "$installed/build-ci/native" -j "$ORLO_JOBS" --target "orlo_isp_$name" >/dev/null
linked=$(ldd "$installed_lib")
grep -qF "$moved/lib/liborlo2_pavo.so" <<<"$linked" ||
    fail "cmake/installed-kit.cmake names $moved, and the next build still links: $linked"
echo "installed kit: another prefix named, the next build links its host"
