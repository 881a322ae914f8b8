# Sourced by run.sh and test.sh. Installs the Debian packages a command needs, or, when not run
# as root, prints the one apt-get line to run and stops.

MOVARA_BUILD_PACKAGES="cmake ninja-build g++ qt6-base-dev qt6-serialport-dev libmosquitto-dev fonts-noto-cjk"
MOVARA_TEST_PACKAGES="$MOVARA_BUILD_PACKAGES mosquitto mosquitto-clients openssl libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev mbpoll clang libclang-rt-14-dev"

movara_missing_packages() {
    local missing="" p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    echo "${missing# }"
}

movara_ensure_packages() {
    local missing
    missing=$(movara_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing:$missing"
        apt-get update -qq &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null ||
            { echo "apt-get failed" >&2; return 1; }
    else
        echo "Missing Debian packages. Run this, then try again:" >&2
        echo "  sudo apt-get install -y $missing" >&2
        return 1
    fi
}
