#!/bin/sh
# kestrune-agent under a virtual X display, and with no display at all.
# usage: kestrune_agent_test.sh selftest|no-display AGENT
set -u
mode=$1
agent=$2
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
# GTK and WebKit keep what they allocate for the life of the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
case $mode in
selftest)
    if ! command -v xvfb-run >/dev/null 2>&1; then
        echo "xvfb-run is not installed: skipped"
        exit 77
    fi
    xvfb-run -a "$agent" --selftest
    ;;
no-display)
    env -u DISPLAY -u WAYLAND_DISPLAY "$agent" --selftest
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
