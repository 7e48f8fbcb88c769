#!/bin/sh
# A window program under a virtual X display, or with no display at all (it must exit 101), in a
# home of its own.
# usage: kestrune_agent_test.sh xvfb|no-display PROGRAM [ARGS...]
set -u
mode=$1
shift
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
# No session bus: a notification of the self-test stays off the desktop of whoever runs the tests.
export DBUS_SESSION_BUS_ADDRESS="disabled:"
# The file chooser keeps its settings in memory, with no desktop settings service to reach.
export GSETTINGS_BACKEND=memory
# What GTK and WebKit keep for the life of the process is not a leak of ours.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/gtk_lsan.supp:print_suppressions=0"
case $mode in
xvfb)
    if ! command -v xvfb-run >/dev/null 2>&1; then
        echo "xvfb-run is not installed: skipped"
        exit 77
    fi
    # Tests run side by side start their search for a free display at numbers of their own.
    xvfb-run -a -n "${KESTRUNE_XVFB_SERVER_NUM:-99}" "$@"
    ;;
no-display)
    env -u DISPLAY -u WAYLAND_DISPLAY "$@"
    status=$?
    if [ "$status" -ne 101 ]; then
        echo "exit status $status without a display, expected 101"
        exit 1
    fi
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
