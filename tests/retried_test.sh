#!/usr/bin/env bash
# retried.sh on a suite of four: one that passes, one that fails twice, one that fails then passes
# and one that crashes then passes. The two that passed on their retry are named, and only they;
# the run ends with ctest's own summary and ends as ctest did.
set -u
retried=$1
suite=$(mktemp -d)
trap 'rm -rf "$suite"' EXIT
cat >"$suite/CTestTestfile.cmake" <<SUITE
add_test(steady sh -c "exit 0")
add_test(broken sh -c "exit 3")
add_test(flaky sh -c "[ -f $suite/flaky ] || { touch $suite/flaky; exit 1; }")
add_test(crashy sh -c "[ -f $suite/crashy ] || { touch $suite/crashy; kill -SEGV \\\$\\\$; }")
SUITE
out=$("$retried" --test-dir "$suite" -j 2 --repeat until-pass:2 2>&1)
code=$?
fail=0
expect() { # what, condition
  if ! eval "$2"; then echo "FAIL $1"; fail=1; fi
}
listed=$(printf '%s\n' "$out" | sed -n '/^needed a retry (/,/^$/p' | sed -n 's/^  //p' | sort | tr '\n' ' ')
expect "the tests that passed on their retry are named: '$listed'" '[ "$listed" = "crashy flaky " ]'
expect "the run ends as ctest did (8): $code" '[ "$code" = 8 ]'
tail=$(printf '%s\n' "$out" | sed -n '/% tests passed/,$p')
expect "the run ends with ctest's summary and its failures" 'printf "%s" "$tail" | grep -q "broken (Failed)" && ! printf "%s" "$tail" | grep -q "needed a retry"'
summary=$(printf '%s\n' "$out" | grep -n '% tests passed' | cut -d: -f1)
named=$(printf '%s\n' "$out" | grep -n '^needed a retry' | cut -d: -f1)
expect "the names come before the summary" '[ -n "$named" ] && [ -n "$summary" ] && [ "$named" -lt "$summary" ]'
rm -f "$suite"/flaky "$suite"/crashy
cat >"$suite/CTestTestfile.cmake" <<SUITE
add_test(steady sh -c "exit 0")
SUITE
out=$("$retried" --test-dir "$suite" --repeat until-pass:2 2>&1)
code=$?
expect "a clean run names nothing and passes" '[ "$code" = 0 ] && ! printf "%s" "$out" | grep -q "needed a retry"'
[ "$fail" = 0 ] && echo "retried.sh: all cases hold"
exit $fail
