# Sourced by run.sh: what the window needs from the desktop session, checked before anything is
# built or started.

# movara_check_display: a display to open the window on (X11, Wayland, or a Qt platform such as
# offscreen), or a one-line reason and status 1.
movara_check_display() {
    [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ] && return 0
    echo "No display: run this from a desktop session (or set DISPLAY)." >&2
    return 1
}

# movara_runtime_dir: keeps XDG_RUNTIME_DIR if it is this user's own folder of mode 700, as Qt
# wants it (Qt warns on every start otherwise); if not (unset, or another user's under su), it
# exports a private one and names it in movara_private_runtime_dir for the caller to remove, and
# keeps a Wayland display reachable by its full path.
movara_private_runtime_dir=""
movara_runtime_dir() {
    local dir=${XDG_RUNTIME_DIR:-}
    if [ -n "$dir" ] && [ -d "$dir" ] && [ "$(stat -c '%u %a' "$dir")" = "$(id -u) 700" ]; then
        return 0
    fi
    if [ -n "${WAYLAND_DISPLAY:-}" ] && [ -n "$dir" ] && [[ $WAYLAND_DISPLAY != /* ]]; then
        export WAYLAND_DISPLAY=$dir/$WAYLAND_DISPLAY
    fi
    movara_private_runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/movara-runtime-XXXXXX") || return 1
    export XDG_RUNTIME_DIR=$movara_private_runtime_dir
}
