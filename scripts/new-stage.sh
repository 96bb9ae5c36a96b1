#!/usr/bin/env bash
# Writes the project of a stage of one's own, derived from this one:
#   scripts/new-stage.sh [--kit PREFIX] NAME ID DEST
#
# DEST receives every file git tracks here as it stands in the work tree,
# uncommitted edits included (the output names every file that differs from
# HEAD), with the stage's names made from NAME and ID: module "NAME_ID", ports
# "NAME_sink" / "NAME_src", liborlo_isp_NAME.so, include/orlo_isp_NAME.h,
# module_NAME_*, port_NAME_*, NAME_util_*, NAME_priv, NAME_LOG and so on.
# The C++ keyword and the word in prose stay as they are. The C and C++
# files are put through clang-format (names of another length move line
# breaks; installed when missing, if it can be), and DEST becomes a git
# repository with every file staged.
#
# The kit (kit/) is the same for every stage: DEST carries it verbatim, and
# scripts/kit.sha256 records it as carried, so that scripts/update-kit.sh
# can tell a newer kit from local edits. With --kit PREFIX, DEST carries no
# kit and builds against the one installed in PREFIX (cmake --install of
# kit/), which cmake/installed-kit.cmake names; its Markdown then links
# nothing under kit/ (a link there names the installed kit's copy) and its
# Android.bp takes the host's headers from the vendor tree.
#
# Refused, with nothing written (exit status 2):
# - NAME other than 1 to 26 lower-case letters, digits and single
#   underscores, starting with a letter and not ending in an underscore
#   (26, so that "NAME_sink" fits the host's 32-byte port name);
# - NAME containing "template", or equal to or starting with a name the host
#   or this project's units own: pavo, orlo, orlo2, dbg, cam, module, port,
#   util (followed by "_" when it starts NAME);
# - NAME for which a renamed identifier or file would be one that exists
#   here already (in the code, strings and comments left out);
# - ID other than a decimal number of 1 to 9 digits without leading zeros
#   (a leading zero is named as such);
# - DEST that exists, whose parent folder does not or is a file (or lies
#   under one), or that lies inside this project;
# - without --kit, a kit/ that differs from HEAD: the record would call an
#   edit no version holds pristine (untracked files under kit/ are left
#   out and named).
# Exit status 1 when writing fails; DEST is then not left behind either.
set -euo pipefail

me=new-stage
usage() {
    echo "usage: $0 [--kit PREFIX] NAME ID DEST" >&2
    exit 2
}
refuse() {
    echo "$me: $*; nothing written" >&2
    exit 2
}

kit_prefix=
if [ "${1:-}" = --kit ]; then
    [ $# -ge 2 ] || usage
    kit_prefix=$2
    shift 2
fi
[ $# -eq 3 ] || usage
name=$1
id=$2
dest=$3
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$ORLO_ROOT

# Files of the template alone: the generator and its CI step.
template_only=(scripts/new-stage.sh scripts/ci/80-derived-stage.sh)
reserved=(pavo orlo orlo2 dbg cam module port util)
max_name=26

[[ $name =~ ^[a-z][a-z0-9]*(_[a-z0-9]+)*$ ]] ||
    refuse "NAME '$name' is not lower-case letters, digits and single underscores starting with a letter"
[ ${#name} -le $max_name ] || refuse "NAME '$name' is longer than $max_name characters"
[[ $name != *template* ]] || refuse "NAME '$name' contains 'template', the name it replaces"
for word in "${reserved[@]}"; do
    if [ "$name" = "$word" ] || [[ $name == "${word}_"* ]]; then
        refuse "NAME '$name' clashes with '$word', a name the host or this project owns"
    fi
done
if [[ $id =~ ^0[0-9]+$ ]]; then
    bare=${id#"${id%%[!0]*}"}
    refuse "ID '$id' has a leading zero (write ${bare:-0})"
fi
[[ $id =~ ^(0|[1-9][0-9]{0,8})$ ]] || refuse "ID '$id' is not a decimal number of at most 9 digits"

if [ -n "$kit_prefix" ]; then
    [ -f "$kit_prefix/lib/cmake/PavoKit/PavoKitConfig.cmake" ] ||
        refuse "PREFIX '$kit_prefix' holds no installed kit (lib/cmake/PavoKit/PavoKitConfig.cmake)"
    kit_prefix=$(cd -- "$kit_prefix" && pwd -P)
fi
[ -n "$dest" ] || refuse "DEST is empty"
{ [ -e "$dest" ] || [ -L "$dest" ]; } && refuse "DEST '$dest' exists"
parent=$(dirname -- "$dest")
if [ ! -d "$parent" ]; then
    # The nearest part of the path that exists says why.
    up=$parent
    while [ ! -e "$up" ] && [ ! -L "$up" ] && [ "$up" != "$(dirname -- "$up")" ]; do
        up=$(dirname -- "$up")
    done
    [ "$up" = "$parent" ] && [ -e "$up" ] && refuse "the folder of DEST, '$parent', is a file"
    { [ -e "$up" ] && [ ! -d "$up" ]; } &&
        refuse "the folder of DEST, '$parent', lies under '$up', which is a file"
    refuse "the folder of DEST, '$parent', does not exist"
fi
parent=$(cd -- "$parent" && pwd -P)
dest_abs=$parent/$(basename -- "$dest")
case "$dest_abs/" in
"$(cd "$root" && pwd -P)"/*) refuse "DEST '$dest' lies inside this project" ;;
esac
command -v git >/dev/null || refuse "git is needed to list the project's files"
command -v perl >/dev/null || refuse "perl is needed to rename"
git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    refuse "$root is not a git work tree"

# Tracked files that differ from HEAD (staged or not), but for the two the
# derived project does not get: M changed, A added, D deleted.
changed=$(git -C "$root" diff --no-renames --name-status HEAD -- . \
    "${template_only[@]/#/:(exclude)}" | tr '\t' ' ') ||
    refuse "git cannot tell how the work tree differs from HEAD"

# The kit is carried as a version of it, which update-kit.sh later takes as
# pristine: an edit no commit holds would pass for that version (and be
# lost at the next update), so it is refused rather than carried. Untracked
# files under kit/ are left out, and named.
kit_untracked=
if [ -z "$kit_prefix" ]; then
    kit_edits=$(grep -E '^[A-Z]+ kit/' <<<"$changed" || true)
    [ -z "$kit_edits" ] || refuse "kit/ differs from HEAD (M changed, A added, D deleted):
$(sed 's/^/    /' <<<"$kit_edits")
  commit the kit's change (with a new kit version: kit/scripts/kit-version.sh) or undo it"
    kit_untracked=$(git -C "$root" ls-files --others --exclude-standard -- kit)
fi

# Written beside DEST and moved into place whole, so that a refusal found
# while renaming, or a failure, leaves no DEST behind.
work=$(mktemp -d "$parent/.$me.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

status=0
git -C "$root" ls-files -z --cached |
    perl -0 -e '
use strict;
use warnings;

my ($root, $out, $name, $id, $kit_prefix, @template_only) = @ARGV;
my $carry_kit = $kit_prefix eq "";
my %skip = map { $_ => 1 } @template_only;
my %verbatim = (".clang-format" => 1);    # its option names hold the word
my $upper = uc $name;
my $capital = ucfirst $name;
my $camel = join "", map { ucfirst } split /_/, $name;
my $lower_camel = lcfirst $camel;

# The names of the stage hold "template" joined to a neighbour by "_" (in
# any case), or begin a CamelCase word; the module name holds the ID as well.
# Inside double quotes the bare word names a record in a log line. The
# keyword is never joined, and is followed by "<".
sub rename_text {
    local $_ = shift;
    s/(?<![A-Za-z0-9_])template_40(?![0-9])/${name}_$id/g;
    s/(?<![A-Za-z0-9_])TEMPLATE_40(?![0-9])/${upper}_$id/g;
    s/(?<![A-Za-z0-9_])Template_40(?![0-9])/${capital}_$id/g;
    s/template(?=_)|(?<=_)template/$name/g;
    s/TEMPLATE(?=_)|(?<=_)TEMPLATE/$upper/g;
    s/Template(?=_)/$capital/g;
    s/Template(?=[A-Z0-9])/$camel/g;
    s/(?<![A-Za-z0-9_])template(?=[A-Z])/$lower_camel/g;
    s{"((?:[^"\\\n]|\\.)*)"}{
        my $inner = $1;
        $inner =~ s/\btemplate\b(?!\s*<)/$name/g;
        "\"$inner\""
    }ge;
    return $_;
}

# Markdown: a line ending in <!-- new-stage: WHO -->, the lines from
# <!-- new-stage: WHO begin --> to <!-- new-stage: WHO end -->, and the
# lines between <!-- new-stage: WHO and --> (which the template shows no
# one) are kept only for WHO: "drop" for none but the template, "derived"
# for a derived project, "carried kit" for a project with kit/ (and the
# template), "installed kit" for one made with --kit.
my %keep = (drop => 0, derived => 1, "carried kit" => $carry_kit, "installed kit" => !$carry_kit);
sub markdown {
    my @kept;
    my ($who, $end);
    my $whom = qr/(drop|derived|carried kit|installed kit)/;
    for my $line (split /^/, shift) {
        if (defined $end) {
            if ($line =~ $end) { undef $who; undef $end; next; }
            push @kept, $line if $keep{$who};
            next;
        }
        if ($line =~ /^<!-- new-stage: $whom begin -->\s*$/) {
            ($who, $end) = ($1, qr/^<!-- new-stage: \Q$1\E end -->\s*$/);
            next;
        }
        if ($line =~ /^<!-- new-stage: $whom\s*$/) { ($who, $end) = ($1, qr/^-->\s*$/); next; }
        die "unknown new-stage mark: $line" if $line =~ /<!-- new-stage:/ && $line !~ /<!-- new-stage: $whom -->\s*$/;
        if ($line =~ s/\s*<!-- new-stage: $whom -->(\s*)$/$2/) {
            next unless $keep{$1};
        }
        push @kept, $line;
    }
    die "unterminated new-stage block\n" if defined $end;
    return join "", @kept;
}

# Markdown file $2 without kit/: a link into kit/ names the copy the
# installed kit keeps of the file.
sub installed_kit_links {
    my ($text, $path) = @_;
    (my $dir = $path) =~ s{[^/]*$}{};
    $text =~ s{\[([^\]\n]*)\]\(([^)\s#]+)(?:#[^)\s]*)?\)}{
        my ($label, $to) = ($1, "$dir$2");
        $to =~ s{(^|/)\./}{$1}g;
        1 while $to =~ s{[^/]+/\.\./}{};
        if ($to =~ m{^kit/(.*)$}) {
            my $copy = "`$kit_prefix/share/pavokit/source/$1`";
            $label eq "$1" || $label eq "kit/$1" ? $copy : "$label ($copy)";
        } else {
            $&;
        }
    }ge;
    return $text;
}

# Android.bp without kit/: the vendor tree gives the headers of the host.
sub android_bp {
    local $_ = shift;
    s{^    //[^\n]*\n(?:    //[^\n]*\n)*    local_include_dirs: \[\n        "\.",\n        "kit/host",\n    \],\n}{    // The headers of the host come from the vendor tree, exported by the
    // library modules of the host below (this project carries no kit/host;
    // CI takes them from the installed kit). The recording layer under
    // kit/record/ is the installed kit copy (share/pavokit/source/record/),
    // put there in the vendor tree, as CI does.
    local_include_dirs: ["."],
}m or die "Android.bp: no kit/host in local_include_dirs to replace\n";
    return $_;
}

my (%before, %renamed, %written);
my $words = qr/[A-Za-z_][A-Za-z0-9_]*/;
local $/ = "\0";
while (my $path = <STDIN>) {
    chomp $path;
    next if $skip{$path};
    my $kit = $path =~ m{^kit/};
    next if $kit && !$carry_kit;
    my $from = "$root/$path";
    next unless -e $from || -l $from;    # deleted in the work tree
    # The kit names no stage: carried as it is.
    if ($kit) {
        my $to = "$out/$path";
        (my $dir = $to) =~ s{/[^/]*$}{};
        system("mkdir", "-p", $dir) == 0 or die "mkdir $dir failed\n";
        system("cp", "-P", "--preserve=mode", $from, $to) == 0 or die "cp $to failed\n";
        $written{$path}++;
        next;
    }
    my $to_path = rename_text($path);
    die "two files would be $to_path\n" if $written{$to_path}++;
    my $to = "$out/$to_path";
    (my $dir = $to) =~ s{/[^/]*$}{};
    system("mkdir", "-p", $dir) == 0 or die "mkdir $dir failed\n";
    if (-l $from) {
        symlink(rename_text(readlink $from), $to) or die "symlink $to: $!\n";
        next;
    }
    open my $in, "<:raw", $from or die "$from: $!\n";
    my $text = do { local $/; <$in> };
    close $in;
    unless ($verbatim{$path} || $text =~ /\0/) {
        # Prose, strings and comments may name a derived stage by way of
        # example; only the code can clash.
        unless ($path =~ /\.md$/) {
            (my $code = $text) =~ s{"(?:[^"\\\n]|\\.)*"}{""}g;
            $code =~ s{/\*.*?\*/}{ }gs;
            $code =~ s{//[^\n]*}{}g;
            $before{$_} = 1 for grep { !/template/i } $code =~ /$words/g;
            $renamed{$_} = 1 for grep { /template/i } $text =~ /$words/g;
        }
        $text = markdown($text) if $path =~ /\.md$/;
        $text = installed_kit_links($text, $path) if $path =~ /\.md$/ && !$carry_kit;
        $text = android_bp($text) if $path eq "Android.bp" && !$carry_kit;
        $text = rename_text($text);
    }
    open my $o, ">:raw", $to or die "$to: $!\n";
    print $o $text or die "$to: $!\n";
    close $o or die "$to: $!\n";
    chmod((stat $from)[2] & 07777, $to) or die "chmod $to: $!\n";
}

# A renamed identifier that is already another one would change what the
# code means; the bare keyword and log word do not count.
my @clashes = sort grep { $_ ne "template" && $before{ rename_text($_) } } keys %renamed;
if (@clashes) {
    print STDERR "new-stage: $_ would become ", rename_text($_), ", which exists already\n"
        for @clashes;
    exit 3;
}
' "$root" "$work/stage" "$name" "$id" "$kit_prefix" \
    "${template_only[@]}" || status=$?
if [ $status -eq 3 ]; then
    refuse "NAME '$name' clashes with the names above"
elif [ $status -ne 0 ]; then
    echo "$me: writing failed" >&2
    exit 1
fi

cd "$work/stage"
# Names of another length move line breaks; the lint step wants them where
# clang-format puts them.
command -v clang-format >/dev/null || need_packages clang-format || true
if command -v clang-format >/dev/null; then
    find . -path ./kit -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 -r clang-format -i --style=file
else
    echo "$me: clang-format not found: run clang-format -i on the C and C++ files before the lint step" >&2
fi
if [ -n "$kit_prefix" ]; then
    printf '%s\n' "# The installed kit this stage builds against (new-stage.sh --kit)." \
        "set(ORLO_KIT_PREFIX \"$kit_prefix\")" >cmake/installed-kit.cmake
else
    kit_record >scripts/kit.sha256
fi
git init -q
git add -A

mv -T -- "$work/stage" "$dest_abs"
echo "$me: stage '$name' (module ${name}_$id, liborlo_isp_$name.so) written to $dest_abs"
if [ -n "$kit_prefix" ]; then
    echo "$me: it builds against the kit installed in $kit_prefix"
else
    echo "$me: it carries the kit in kit/; scripts/update-kit.sh FROM brings a newer one"
fi
# What was copied is the work tree, which may hold what no commit has yet.
if [ -n "$changed" ]; then
    echo "$me: copied from the work tree, which differs from HEAD in these files (uncommitted edits included):"
    printf '%s\n' "$changed" | sed 's/^/    /'
fi
if [ -n "$kit_untracked" ]; then
    echo "$me: left out, untracked under kit/ (not part of the kit):"
    printf '%s\n' "$kit_untracked" | sed 's/^/    /'
fi
echo "$me: every file is staged in a new git repository; commit when ready"
echo "$me: next: cd $dest_abs && bash scripts/run.sh; where your work goes: scripts/stage-guide.md"
