#!/usr/bin/env bash
# run.sh on a tree of two stand-in targets: without names it runs both, with a name only that
# one, and with a name no target has it runs nothing and fails.
set -u
run=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/tests/fuzz" "$tree/seeds"
echo seed >"$tree/seeds/a"
for t in one two; do
  cat >"$tree/$t" <<SCRIPT
#!/bin/sh
echo ran >"$tree/ran-$t"
echo "#2 DONE cov: 1"
echo "stat::number_of_executed_units: 2"
SCRIPT
  chmod +x "$tree/$t"
  echo "$t|$tree/$t||$tree/seeds" >>"$tree/tests/fuzz/targets.list"
done
fail=0
check() { # what, expected exit, expected targets run, run.sh's targets…
  what=$1 want_exit=$2 want=$3
  shift 3
  rm -f "$tree"/ran-*
  "$run" "$tree" 1 2 "$@" >/dev/null 2>&1
  got_exit=$?
  got=$(cd "$tree" && ls ran-* 2>/dev/null | sed 's/^ran-//' | tr '\n' ' ')
  if [ "$got_exit" != "$want_exit" ] || [ "$got" != "$want" ]; then
    echo "FAIL $what: exit $got_exit (want $want_exit), ran '$got' (want '$want')"
    fail=1
  fi
}
check "no names" 0 "one two "
check "one name" 0 "two " two
check "an unknown name" 2 "" three
exit $fail
