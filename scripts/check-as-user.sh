#!/usr/bin/env bash
# ./test.sh as a normal user, as the README offers: a throwaway user (no sudo, a login PATH
# without /usr/sbin and /sbin) builds and tests a copy of this tree in a folder of its own, since
# the build folder of root's run is not theirs to write. The user and the folder are removed
# afterwards. Run as root by .ci/run, after ./test.sh has installed the packages.
# Usage: scripts/check-as-user.sh   (JOBS as for test.sh)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/test-progress.sh"
[ "$(id -u)" -eq 0 ] || { echo "check-as-user: run this as root (it adds a user)" >&2; exit 2; }

user=movara-ci-$$
work=$(mktemp -d)
cleanup() {
    local pid
    # Whatever the user left running is ours: end it by its PID before the user goes.
    for pid in $(pgrep -u "$user" 2>/dev/null || true); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    userdel --remove "$user" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
useradd --create-home --shell /bin/bash "$user"

# The tree as it is (tracked and new files), without build folders.
mkdir "$work/src"
git -C "$repo" ls-files -z --cached --others --exclude-standard |
    tar -C "$repo" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$work/src" -xf -
chown -R "$user:" "$work"

echo "check-as-user: ./test.sh as $user ($(runuser -l "$user" -c 'echo PATH=$PATH'))"
status=0
runuser -l "$user" -c "cd '$work/src' && JOBS='${JOBS:-}' ./test.sh" >"$work/test.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    movara_ctest_failures "$work/test.log" >&2
    echo "check-as-user: FAILED: ./test.sh as a normal user (exit status $status)" >&2
    exit 1
fi
echo "check-as-user: $(grep -E 'tests passed' "$work/test.log" | tail -n 1)"
