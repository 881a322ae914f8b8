# Sourced by run.sh, test.sh and the CI scripts. Installs the Debian packages a command needs,
# or, when not run as root, prints the line to run as root and stops.

MOVARA_BUILD_PACKAGES="cmake ninja-build pkgconf g++ qt6-base-dev libmosquitto-dev fonts-noto-cjk help2man qt6-svg-dev"
MOVARA_TEST_PACKAGES="$MOVARA_BUILD_PACKAGES libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev mbpoll clang libclang-rt-14-dev
    mosquitto mosquitto-clients openssl lintian appstream desktop-file-utils dpkg-dev file man-db bash-completion"
# The network tests run Debian's ser2net and socat as the real serial servers in front of a line.
MOVARA_TEST_PACKAGES="$MOVARA_TEST_PACKAGES ser2net socat"
# The window's pending name lookup runs in namespaces of its own (unshare), with loopback up (ip).
MOVARA_TEST_PACKAGES="$MOVARA_TEST_PACKAGES util-linux iproute2"
# The gateway's metrics are scraped by a real Prometheus; its service unit is checked by systemd.
MOVARA_TEST_PACKAGES="$MOVARA_TEST_PACKAGES prometheus systemd"
# scripts/check-windows.sh: the MinGW-w64 cross-build and wine (wine runs the 64-bit programs
# through wine64; googletest holds the sources to build GoogleTest for Windows; libmosquitto-dev
# the MQTT header that both builds of movara-cli need).
MOVARA_WINDOWS_PACKAGES="cmake ninja-build pkgconf g++ libgtest-dev googletest g++-mingw-w64-x86-64-posix wine wine64 libmosquitto-dev"
# The window's languages: lupdate, lrelease and their CMake package, Qt's own translations, and
# the font the fitting test measures the English in.
MOVARA_I18N_PACKAGES="qt6-tools-dev qt6-l10n-tools qt6-translations-l10n fonts-dejavu-core"
MOVARA_BUILD_PACKAGES="$MOVARA_BUILD_PACKAGES $MOVARA_I18N_PACKAGES"
MOVARA_TEST_PACKAGES="$MOVARA_TEST_PACKAGES $MOVARA_I18N_PACKAGES"

movara_missing_packages() {
    local missing="" p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    echo "${missing# }"
}

# movara_ensure_packages PACKAGE...
movara_ensure_packages() {
    local missing
    missing=$(movara_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        movara_install_packages $missing
        return
    fi
    # One line for everything the set-up commands need, so that whoever runs ./run.sh first
    # is not stopped again by ./test.sh.
    local all extra="" p
    all=$(movara_missing_packages $(printf '%s\n' "$@" $MOVARA_TEST_PACKAGES | awk '!seen[$0]++'))
    for p in $all; do
        [[ " $missing " == *" $p "* ]] || extra="$extra $p"
    done
    {
        echo "Missing Debian packages: $missing"
        [ -n "$extra" ] && echo "(./test.sh needs these too:$extra)"
        echo "Install them as root, then try again:"
        echo "  su -c 'apt-get update && apt-get install -y $all'"
        echo "or, where sudo is set up:"
        echo "  sudo apt-get update && sudo apt-get install -y $all"
    } >&2
    return 1
}

# Says how much is coming, then lets apt show its own progress.
movara_install_packages() {
    echo "Updating the package lists"
    apt-get update -q || { echo "apt-get update failed" >&2; return 1; }
    local plan count size
    plan=$(LANG=C apt-get install --assume-no "$@" 2>/dev/null || true)
    count=$(grep -oE '[0-9]+ newly installed' <<<"$plan" | grep -oE '^[0-9]+' || echo "$#")
    size=$(grep -oE 'Need to get [0-9.,]+ [kMG]?B' <<<"$plan" | sed 's/Need to get //')
    echo "Installing $count packages (for: $*)${size:+, about $size to download}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" || { echo "apt-get install failed" >&2; return 1; }
}

# movara_check_build_dir DIR: a build folder left by another user (an earlier "sudo ./run.sh")
# would fail deep inside CMake; say so plainly instead.
movara_check_build_dir() {
    local dir=$1 blocked
    [ -e "$dir" ] || return 0
    blocked=$(find "$dir" -maxdepth 2 ! -writable -print -quit 2>/dev/null)
    [ -z "$blocked" ] && return 0
    {
        echo "The build folder '$dir' belongs to $(stat -c %U "$blocked") (an earlier run as root?), so you"
        echo "($(id -un)) cannot build in it. Remove it as root (rm -rf '$(cd "$dir" && pwd)'),"
        echo "or build in another folder: MOVARA_BUILD_DIR=build-$(id -un) $0"
    } >&2
    return 1
}
