#!/usr/bin/env bash
# Builds the Debian package of a build into a temporary folder, runs lintian on it, installs it
# into a throwaway root and checks what it installed.
# Usage: check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^#define MOVARA_VERSION "\(.*\)"$/\1/p' "$build/generated/MovaraVersion.h")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
deb=$work/movara-tool_${version}_${arch}.deb
[ -f "$deb" ] || { echo "no $(basename "$deb"); cpack made: $(ls "$work")" >&2; exit 1; }

# Warnings fail too: each one is fixed or explained in packaging/debian/lintian-overrides.
status=0
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || { echo "lintian failed (status $status)" >&2; exit 1; }

dpkg-deb --field "$deb" Package Version Architecture Section Maintainer Depends Description |
    sed -n '1,8p'
[ "$(dpkg-deb --field "$deb" Section)" = electronics ] || { echo "section is not electronics" >&2; exit 1; }
dpkg-deb --field "$deb" Depends | grep -q libqt6widgets6 ||
    { echo "Depends lacks the Qt libraries shlibdeps finds" >&2; exit 1; }
dpkg-deb --field "$deb" Depends | grep -q libmosquitto1 ||
    { echo "Depends lacks libmosquitto1, which movara-cli loads to publish" >&2; exit 1; }

root=$work/root admin=$work/admin
mkdir -p "$root" "$admin/info" "$admin/updates"
touch "$admin/status"
# Dependencies are the system's own, outside the throwaway root.
dpkg --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
    --root="$root" --admindir="$admin" --install "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; exit 1; }

failures=0
expected=(
    /usr/bin/movara-tool /usr/bin/movara-cli /usr/bin/movara-sim
    /usr/share/applications/movara-tool.desktop
    /usr/share/metainfo/org.movara.movara_tool.metainfo.xml
    /usr/share/icons/hicolor/scalable/apps/movara-tool.svg
    /usr/share/man/man1/movara-tool.1.gz /usr/share/man/man1/movara-cli.1.gz
    /usr/share/man/man1/movara-sim.1.gz
    /usr/share/bash-completion/completions/movara-cli /usr/share/bash-completion/completions/movara-sim
    /usr/share/doc/movara-tool/copyright /usr/share/doc/movara-tool/changelog.gz
    /usr/share/lintian/overrides/movara-tool
)
for size in 16 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/movara-tool.png")
done
listed=$(dpkg --admindir="$admin" --listfiles movara-tool)
for file in "${expected[@]}"; do
    grep -qx "$file" <<<"$listed" || { echo "not in the package: $file" >&2; failures=$((failures + 1)); }
    [ -e "$root$file" ] || { echo "not installed: $file" >&2; failures=$((failures + 1)); }
done
outside=$(grep -v -e '^/usr$' -e '^/usr/' <<<"$listed" | grep -v '^/\.$' || true)
[ -z "$outside" ] || { echo "installed outside /usr: $outside" >&2; failures=$((failures + 1)); }
for program in movara-tool movara-cli movara-sim; do
    file -b "$root/usr/bin/$program" | grep -q ', stripped' ||
        { echo "$program is not stripped" >&2; failures=$((failures + 1)); }
done
# The installed companions run, and print the package's version.
for program in movara-cli movara-sim; do
    got=$("$root/usr/bin/$program" --version)
    [ "$got" = "$program $version" ] || { echo "$program --version: '$got'" >&2; failures=$((failures + 1)); }
done

[ "$failures" -eq 0 ] || exit 1
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes, $(wc -l <<<"$listed") paths), lintian clean"
