# Shared by every stage's scripts: package installation, building a tree,
# step reporting. Sourced, not run, by a stage's scripts/lib.sh, which sets
# ORLO_ROOT to the stage's project first; sourced alone, the project is the
# kit's own.

ORLO_KIT_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ORLO_ROOT=${ORLO_ROOT:-$(cd "$ORLO_KIT_SCRIPTS/.." && pwd)}
ORLO_JOBS=${ORLO_JOBS:-$(nproc)}

# Installs the Debian packages given that are not installed yet.
need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" = 'install ok installed' ] ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "need root to install: ${missing[*]}" >&2; return 1; }
        sudo=sudo
    fi
    echo "installing: ${missing[*]}"
    if [ ! -f /tmp/.orlo-apt-updated ]; then
        $sudo apt-get update -qq && touch /tmp/.orlo-apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# The packages every build needs.
need_base_packages() {
    need_packages cmake ninja-build g++ gcc libgtest-dev libbenchmark-dev binutils
}

# Configures and builds the project into build directory $1, with further
# cmake arguments after it.
build_tree() {
    local dir=$1
    shift
    cmake -S "$ORLO_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$ORLO_JOBS"
}

step() {
    echo
    echo "=== $* ==="
}

# The manifest of the kit in folder $1: "SHA256 MODE  PATH" for each file,
# PATH after prefix $2, sorted. MODE is git's (100755, 100644, 120000 for a
# link): a clone's umask must not count as a change, an execute bit must.
# Build trees and .git are left out, as the kit's install leaves them.
kit_manifest() {
    local dir=$1 prefix=${2:-}
    (
        cd "$dir" || exit 1
        find . \( -name .git -o -name build \) -prune -o \( -type f -o -type l \) -print |
            sed 's|^\./||' | LC_ALL=C sort |
            while IFS= read -r file; do
                local sum mode=100644
                if [ -L "$file" ]; then
                    mode=120000
                    sum=$(readlink -- "$file" | sha256sum)
                else
                    [ -x "$file" ] && mode=100755
                    sum=$(sha256sum <"$file")
                fi
                printf '%s %s  %s%s\n' "${sum%% *}" "$mode" "$prefix" "$file"
            done
    )
}

# How manifest $2 differs from manifest $1: "changed PATH", "mode PATH" (the
# mode alone), "new PATH" and "removed PATH", by path. Lines starting with
# "#" are comments; a MODE of "-" (a record that kept none) matches any.
kit_manifest_diff() {
    awk '
        /^#/ { next }
        { path = $0; sub(/^[^ ]+ [^ ]+  /, "", path) }
        FILENAME == ARGV[1] { sum[path] = $1; mode[path] = $2; next }
        !(path in sum) { print "new " path; next }
        { seen[path] = 1 }
        sum[path] != $1 { print "changed " path; next }
        mode[path] != "-" && mode[path] != $2 { print "mode " path }
        END { for (p in sum) if (!(p in seen)) print "removed " p }
    ' "$1" "$2" | LC_ALL=C sort -k2
}
