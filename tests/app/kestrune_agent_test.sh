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
    if ! command -v Xvfb >/dev/null 2>&1; then
        echo "Xvfb is not installed: skipped"
        exit 77
    fi
    # A server of our own rather than xvfb-run's, whose clean-up gives up before ending its server
    # when it cannot remove its folder: the server then outlived the test, and any lock the test
    # held. This one picks a free display itself and is killed when this script ends, however.
    xvfb=
    display=$(mktemp -d) || exit 1
    trap 'kill "$xvfb" 2>/dev/null; rm -rf "$home" "$display"' EXIT
    trap 'exit 143' HUP INT TERM
    setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display/number" 2>"$display/log" &
    xvfb=$!
    waited=0
    until [ -s "$display/number" ]; do
        if ! kill -0 "$xvfb" 2>/dev/null || [ "$waited" -ge 600 ]; then
            echo "Xvfb did not start:"
            cat "$display/log"
            exit 1
        fi
        waited=$((waited + 1))
        sleep 0.1
    done
    # A window test file whose every test skipped passed nothing: said to ctest as skipped (77),
    # so that a run that lost its coverage shows it.
    { DISPLAY=":$(cat "$display/number")" "$@"; echo $? >"$display/status"; } | tee "$display/out"
    status=$(cat "$display/status")
    if [ "$status" -eq 0 ] && grep -q '^# pass 0$' "$display/out" && grep -q '^# skipped [1-9]' "$display/out"; then
        exit 77
    fi
    exit "$status"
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
