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
