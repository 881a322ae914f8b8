#!/usr/bin/env bash
# Builds the Debian packages of a build into a temporary folder: movara-cli (the CLI and the
# simulator, no Qt) and movara-tool (the window). Runs lintian on both, installs movara-cli alone
# into a throwaway root and checks that nothing it depends on, directly or further down, is Qt or
# another GUI library; then adds movara-tool and checks what each package installed.
# Usage: check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^#define MOVARA_VERSION "\(.*\)"$/\1/p' "$build/generated/MovaraVersion.h")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
cli=$work/movara-cli_${version}_${arch}.deb tool=$work/movara-tool_${version}_${arch}.deb
made=$(cd "$work" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')
[ "$made" = "$(basename "$cli") $(basename "$tool") " ] || { echo "cpack made: $made" >&2; exit 1; }

# Warnings fail too: each one is fixed or explained in packaging/debian/PACKAGE.lintian-overrides.
status=0
lintian --fail-on error,warning --tag-display-limit 0 "$cli" "$tool" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || { echo "lintian failed (status $status)" >&2; exit 1; }

for deb in "$cli" "$tool"; do
    dpkg-deb --field "$deb" Package Version Section Depends Recommends Breaks | sed 's/^/  /'
    [ "$(dpkg-deb --field "$deb" Section)" = electronics ] || fail "$(basename "$deb"): section is not electronics"
done
field_has() { dpkg-deb --field "$1" "$2" | grep -qF -- "$3" || fail "$(basename "$1"): $2 lacks $3"; }
field_has "$cli" Depends libmosquitto1
field_has "$tool" Depends libqt6widgets6
field_has "$tool" Depends "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei"
field_has "$tool" Recommends "movara-cli (= $version)"

root=$work/root admin=$work/admin
mkdir -p "$root" "$admin/info" "$admin/updates"
touch "$admin/status"
# Dependencies are the system's own, outside the throwaway root. dpkg insists on finding
# ldconfig and start-stop-daemon, which live in /usr/sbin and /sbin, outside a user's PATH.
install_deb() {
    PATH=$PATH:/usr/sbin:/sbin dpkg --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
        --root="$root" --admindir="$admin" --install "$1" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log" >&2; exit 1; }
}

# movara-cli alone. Its dependency closure: what its Depends name (every alternative, whatever
# the version), and what those depend on, down to the end, as apt knows the packages.
install_deb "$cli"
depends=$(dpkg-query --admindir="$admin" -W -f='${Depends}' movara-cli | tr ',|' '\n\n' |
    sed -e 's/(.*)//' -e 's/ //g' | grep . | sort -u)
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $depends 2>/dev/null | grep -v '^ ' | tr -d '<>' | sort -u)
[ -n "$closure" ] || fail "movara-cli: apt knows none of its dependencies: $(tr '\n' ' ' <<<"$depends")"
gui='^(libqt|qt6-|libx11|libxcb|libxkb|libgl($|[^i])|libegl|libopengl|libgbm|libdrm|libwayland|libvulkan|mesa|libfontconfig|libfreetype|fonts-)'
pulled=$(grep -E "$gui" <<<"$closure" || true)
[ -z "$pulled" ] || fail "movara-cli pulls in Qt or GUI libraries: $(tr '\n' ' ' <<<"$pulled")"
for program in movara-cli movara-sim; do
    needed=$(objdump -p "$root/usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }')
    linked=$(grep -iE '^lib(qt|x11|xcb|gl|egl|wayland)' <<<"$needed" || true)
    [ -z "$linked" ] || fail "$program links $(tr '\n' ' ' <<<"$linked")"
done

install_deb "$tool"

# expect PACKAGE FILE...: each FILE is in PACKAGE and was installed.
expect() {
    local package=$1 listed file
    shift
    listed=$(dpkg --admindir="$admin" --listfiles "$package")
    for file in "$@"; do
        grep -qx "$file" <<<"$listed" || fail "not in $package: $file"
        [ -e "$root$file" ] || fail "not installed: $file"
    done
    outside=$(grep -v -e '^/usr$' -e '^/usr/' <<<"$listed" | grep -v '^/\.$' || true)
    [ -z "$outside" ] || fail "$package installs outside /usr: $outside"
}
expect movara-cli /usr/bin/movara-cli /usr/bin/movara-sim \
    /usr/share/man/man1/movara-cli.1.gz /usr/share/man/man1/movara-sim.1.gz \
    /usr/share/bash-completion/completions/movara-cli /usr/share/bash-completion/completions/movara-sim \
    /usr/share/doc/movara-cli/copyright /usr/share/doc/movara-cli/changelog.gz \
    /usr/share/lintian/overrides/movara-cli
icons=()
for size in 16 32 48 64 128 256; do
    icons+=("/usr/share/icons/hicolor/${size}x${size}/apps/movara-tool.png")
done
expect movara-tool /usr/bin/movara-tool /usr/share/applications/movara-tool.desktop \
    /usr/share/metainfo/org.movara.movara_tool.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/movara-tool.svg "${icons[@]}" \
    /usr/share/man/man1/movara-tool.1.gz \
    /usr/share/doc/movara-tool/copyright /usr/share/doc/movara-tool/changelog.gz \
    /usr/share/lintian/overrides/movara-tool
# The trend chart comes with the window.
expect movara-tool /usr/bin/movara-trend /usr/share/applications/movara-trend.desktop \
    /usr/share/man/man1/movara-trend.1.gz /usr/share/bash-completion/completions/movara-trend
# The window's package holds none of the companions.
dpkg --admindir="$admin" --listfiles movara-tool | grep -E 'movara-(cli|sim)' && fail "movara-tool holds a companion's file"

for program in movara-tool movara-cli movara-sim movara-trend; do
    file -b "$root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
# The installed companions run, and print the package's version.
for program in movara-cli movara-sim movara-trend; do
    got=$("$root/usr/bin/$program" --version)
    [ "$got" = "$program $version" ] || fail "$program --version: '$got'"
done

[ "$failures" -eq 0 ] || exit 1
echo "packages: $(basename "$cli") ($(stat -c %s "$cli") bytes, $(wc -l <<<"$closure") packages in its" \
    "dependency closure, no Qt) and $(basename "$tool") ($(stat -c %s "$tool") bytes), lintian clean"
