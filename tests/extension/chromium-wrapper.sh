#!/bin/sh
# The tests run as root, where Chromium refuses to start without --no-sandbox: that flag belongs
# to this test wrapper only, never to what the product passes.
exec chromium --no-sandbox "$@"
