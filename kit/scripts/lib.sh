# Shared by the project's scripts: package installation and step reporting.
# Sourced, not run.

ORLO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ORLO_JOBS=${ORLO_JOBS:-$(nproc)}

# Installs the Debian packages given that are not installed yet.
need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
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

# Configures the native step's tree (build-ci/native, with its arguments, so
# that it is reused) and builds only the targets given.
build_native_targets() {
    local dir=$ORLO_ROOT/build-ci/native
    cmake -S "$ORLO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_WERROR=ON >/dev/null
    cmake --build "$dir" -j "$ORLO_JOBS" --target "$@"
}

step() {
    echo
    echo "=== $* ==="
}

# Line and branch coverage of the stage (module/, port/, util/) from the
# counts its objects in $1 gathered, reports in folder $2: HTML, the totals
# in coverage-summary.txt, and a line for each file that misses something.
coverage_report() {
    local objects=$1 out=$2 table
    (cd "$ORLO_ROOT" &&
        gcovr --root "$ORLO_ROOT" --object-directory "$objects" "$objects" \
            --filter 'module/' --filter 'port/' --filter 'util/' \
            --exclude-unreachable-branches --exclude-throw-branches \
            --json "$out/coverage.json" --html-details "$out/coverage.html" \
            --txt "$out/coverage-lines.txt" --print-summary >"$out/coverage-summary.txt" &&
        gcovr --add-tracefile "$out/coverage.json" --branches --txt "$out/coverage-branches.txt")
    for table in lines branches; do
        awk -v kind="$table" '$4 ~ /[0-9]%$/ && $4 != "100%" && $1 != "TOTAL" { print "  " kind " missed: " $0 }' \
            "$out/coverage-$table.txt"
    done
}

# The totals of coverage_report's folder $1, indented.
coverage_totals() {
    sed -n 's/^\(lines\|branches\): /  \1: /p' "$1/coverage-summary.txt"
}
