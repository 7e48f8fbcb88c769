#!/bin/sh
# Runs a test program in a network namespace of its own, its loopback up. The browser bridge's
# port is fixed: every app of every other test dials it each relay cycle, and a test that listens
# there, or whose app dials there, would meet them. An ordinary user gets the namespace from a
# user namespace of its own, in which it is root just long enough to bring the loopback up; the
# program then runs as that user again, as the owner would.
[ "$(id -u)" = 0 ] && exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
exec unshare --user --map-root-user --net -- sh -c \
    'ip link set lo up && u=$1 g=$2 && shift 2 && exec unshare --user --map-user="$u" --map-group="$g" -- "$@"' \
    own-loopback "$(id -u)" "$(id -g)" "$@"
