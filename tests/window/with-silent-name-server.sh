#!/bin/sh
# Runs a test where the system's name server is one the test provides on 127.0.0.1:53: in
# user, mount and network namespaces of its own (root inside them, any user outside), with
# loopback up and /etc/resolv.conf replaced for this test only. No other process sees either.
set -eu
exec unshare --user --map-root-user --mount --net -- sh -eu -c '
    PATH="$PATH:/usr/sbin:/sbin"
    ip link set lo up
    folder=$(mktemp -d)
    trap "rm -rf \"\$folder\"" EXIT
    printf "nameserver 127.0.0.1\noptions timeout:60 attempts:1\n" > "$folder/resolv.conf"
    mount --bind "$folder/resolv.conf" /etc/resolv.conf
    "$@"
' with-silent-name-server "$@"
