#!/bin/sh
# A stand-in launchctl for this Mac's service: the service's state lives in the folder
# $LAUNCHCTL_STATE, every call is appended to its "calls" file.
#   loaded          present while the service is loaded (bootstrap makes it, bootout removes it)
#   print           printed by "print" in place of the default block
#   fail-VERB       "always", or a count of failures left: VERB fails, with fail-VERB.err on stderr
#   hang-VERB       present: VERB never answers
s=${LAUNCHCTL_STATE:?}
verb=${1:-}
echo "$*" >>"$s/calls"
[ -e "$s/hang-$verb" ] && exec sleep 3600
if [ -e "$s/fail-$verb" ]; then
    left=$(cat "$s/fail-$verb")
    if [ "$left" = always ] || [ "$left" -gt 0 ]; then
        [ "$left" = always ] || echo $((left - 1)) >"$s/fail-$verb"
        [ -e "$s/fail-$verb.err" ] && cat "$s/fail-$verb.err" >&2
        exit 5
    fi
fi
case $verb in
bootstrap) : >"$s/loaded" ;;
bootout)
    [ -e "$s/loaded" ] || { echo "Boot-out failed: 3: No such process" >&2; exit 3; }
    rm -f "$s/loaded" ;;
kickstart) [ -e "$s/loaded" ] || { echo "Could not find service" >&2; exit 113; } ;;
print)
    if [ -e "$s/print" ]; then cat "$s/print"
    elif [ -e "$s/loaded" ]; then printf '%s = {\n\tstate = running\n}\n' "$2"
    else echo "Could not find service \"com.kestrune.dudove\" in domain for port" >&2; exit 113
    fi ;;
*) echo "Unrecognized subcommand: $verb" >&2; exit 64 ;;
esac
