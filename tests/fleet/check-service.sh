#!/usr/bin/env bash
# The gateway's service unit as the package installs it: systemd-analyze verify in a throwaway
# root that holds the system's units, the unit at its packaged path and movara-cli in /usr/bin;
# its exposure under systemd's own security review; and every option of its command line one
# that monitor takes. Runs as any user. Usage: check-service.sh UNIT_FILE MOVARA_CLI
set -euo pipefail
unit=$1 cli=$2
instance=movara-gateway@ttyUSB0.service
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd"
cp -r /lib/systemd/system "$root/usr/lib/systemd/"
cp "$unit" "$root/usr/lib/systemd/system/movara-gateway@.service"
cp "$cli" "$root/usr/bin/movara-cli"
failures=0

# Any line verify prints is a fault (an unknown key, a missing program), whatever its status.
status=0
systemd-analyze verify --man=no --root="$root" "$instance" >"$work/verify.log" 2>&1 || status=$?
if [[ $status -ne 0 || -s $work/verify.log ]]; then
    echo "systemd-analyze verify (status $status):" >&2
    cat "$work/verify.log" >&2
    failures=$((failures + 1))
fi

# 2.0 on systemd's scale of 0 (locked down) to 10; the unit is at 1.5.
if ! systemd-analyze security --offline=true --threshold=20 --root="$root" "$instance" >"$work/security.log" 2>&1; then
    echo "systemd-analyze security: exposure above 2.0:" >&2
    grep -E '✗|Overall' "$work/security.log" >&2
    failures=$((failures + 1))
fi

# The options of ExecStart (continuation lines joined), checked against monitor's --help.
help=$("$cli" monitor --help)
exec_start=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$unit" | sed -n 's/^ExecStart=//p')
[[ $exec_start == /usr/bin/movara-cli\ monitor\ * ]] || { echo "ExecStart is not /usr/bin/movara-cli monitor: $exec_start" >&2; failures=$((failures + 1)); }
for option in $(grep -oE -- '--[a-z-]+' <<<"$exec_start"); do
    grep -qE -- "(^|[ [])$option( |=|$)" <<<"$help" || { echo "monitor does not take $option" >&2; failures=$((failures + 1)); }
done

[[ $failures -eq 0 ]] && echo "service unit: verified, exposure $(grep -oE 'level for [^:]+: [0-9.]+' "$work/security.log" | grep -oE '[0-9.]+$')"
exit $((failures > 0))
