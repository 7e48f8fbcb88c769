#!/usr/bin/env bash
# Runs ctest with the arguments given, passing its output on as it comes, and names every test that
# failed before it passed again: `--repeat until-pass:N` counts such a test as passed, and a test
# that needs its retry is a fault too. The names come just before ctest's closing summary, so that
# the run still ends with ctest's own lines; the exit status is ctest's.
#   tests/retried.sh --test-dir build/asan -j 15 --repeat until-pass:2 …
set -uo pipefail
ctest "$@" 2>&1 | awk '
  # "  12/3074 Test  #57: name ......   Passed    0.02 sec", or "***Failed", "***Timeout",
  # "***Exception: …"; the retry of a test is printed without its count.
  match($0, /Test +#[0-9]+: [^ ]+ \.+ *(\*\*\*)?[A-Z][a-z]+/) {
    line = substr($0, RSTART, RLENGTH)
    sub(/^Test +#[0-9]+: /, "", line)
    name = line
    sub(/ \.+.*$/, "", name)
    if (line ~ /Passed$/) {
      if (name in failed && !(name in retried)) { retried[name] = 1; order[++count] = name }
    } else {
      failed[name] = 1
    }
  }
  /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ { holding = 1 }
  holding { held[++kept] = $0; next }
  { print; fflush() }
  END {
    if (count > 0) {
      print "needed a retry (" count "):"
      for (i = 1; i <= count; ++i) print "  " order[i]
      print ""
    }
    for (i = 1; i <= kept; ++i) print held[i]
  }'
exit "${PIPESTATUS[0]}"
