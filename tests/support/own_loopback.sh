#!/bin/sh
# Runs a test program in a network namespace of its own, its loopback up. The browser bridge's
# port is fixed: every app of every other test dials it each relay cycle, and a test that listens
# there, or whose app dials there, would meet them. Without root it runs on the machine's own
# loopback, where those apps may still knock now and then.
[ "$(id -u)" = 0 ] || exec "$@"
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
