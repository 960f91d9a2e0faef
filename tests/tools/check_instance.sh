#!/bin/sh
# The service's instance check: which instance names and options files it
# lets through, and that each refusal says why.
#   check_instance.sh packaging/check-instance
set -u
check=$1
failures=0
# expect STATUS MESSAGE-PART ARGS... (an empty part: nothing may be printed)
expect() {
    want=$1 part=$2
    shift 2
    out=$(sh "$check" "$@" 2>&1)
    got=$?
    if [ -z "$part" ]; then
        matches=$([ -z "$out" ] && echo yes)
    else
        matches=$(printf '%s\n' "$out" | grep -qF -- "$part" && echo yes)
    fi
    if [ "$got" -ne "$want" ] || [ "$matches" != yes ]; then
        echo "check-instance $*: exit $got, '$out' (wanted exit $want with '$part')" >&2
        failures=$((failures + 1))
    fi
}
expect 0 "" 5030 -N 2 -T 60
expect 0 "" 65535
expect 0 "" 5030 -w -p            # -p is -w's argument
expect 0 "" 5030 -c -p
expect 0 "" 5030 -b -p            # and of -b
expect 0 "" 5030 -R -p -A         # and of -R; -A takes none
expect 0 "" 5030 -N2 game -p 1    # scanning stops at the first word that is no option
expect 0 "" 5030 -v -- -p 1
expect 2 "must be a UDP port number" game1 -N 2
expect 2 "must be a UDP port number" 0
expect 2 "must be a UDP port number" 65536
expect 2 "must be a UDP port number" 123456
expect 2 "must be a UDP port number" ""
expect 2 "take -p out of OPTIONS in /etc/lumdra_server/5030.conf" 5030 -N 2 -p 6000
expect 2 "sets the port with -p" 5030 -vp6000
expect 2 "sets the port with -p" 5030 -x 1 -p6000
expect 2 "sets the port with -p" 5030 -A -p6000
# In the journal the refusal is an error.
out=$(JOURNAL_STREAM=1:1 sh "$check" game1 2>&1)
case "$out" in "<3>"*) ;; *) echo "no error priority in the journal: $out" >&2; failures=$((failures + 1)) ;; esac
[ "$failures" -eq 0 ]
