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
# The options files: 5030 and 65535 have one, 5034 has none, 5036's is a folder.
conf=$(mktemp -d /tmp/lumdra-check-instance.XXXXXX)
trap 'rm -rf "$conf"' EXIT
export LUMDRA_CONFIG_DIR="$conf"
for port in 5030 65535; do echo 'OPTIONS="-N 2"' >"$conf/$port.conf"; done
mkdir "$conf/5036.conf"
echo 'default_skill 4' >"$conf/game.cfg"
expect 0 "" 5030 -N 2 -T 60
expect 0 "" 65535
expect 0 "" 5030 -w -p            # -p is -w's argument
expect 0 "" 5030 -b -p            # and of -b
expect 2 "-c -p in OPTIONS of $conf/5030.conf: no such file" 5030 -c -p   # and of -c
expect 0 "" 5030 -H -p            # and of -H
expect 0 "" 5030 -H1 -N 2
expect 0 "" 5030 -N2 game -p 1    # scanning stops at the first word that is no option
expect 0 "" 5030 -v -- -p 1
expect 0 "" 5030 -c "$conf/game.cfg"
expect 0 "" 5030 -vc"$conf/game.cfg"
expect 2 "-c $conf/missing.cfg in OPTIONS of $conf/5030.conf: no such file" 5030 -v -c "$conf/missing.cfg"
expect 2 "-c $conf in OPTIONS of $conf/5030.conf: not a readable file" 5030 -c"$conf"
# No options file: the server's defaults, and the file it looked for named.
expect 0 "lumdra_server@5034: no $conf/5034.conf: the server's default options" 5034
expect 2 "$conf/5036.conf is not a readable file" 5036
# Every name that is not a port says so, and names the file a port's
# options go in.
for name in game1 0 05030 00 65536 123456 "" "5030 " -5030; do
    expect 2 "the instance name must be a UDP port number from 1 to 65535, as in lumdra_server@5030, whose options are in $conf/5030.conf" "$name" -N 2
done
expect 2 "take -p out of OPTIONS in $conf/5030.conf" 5030 -N 2 -p 6000
expect 2 "sets the port with -p" 5030 -vp6000
expect 2 "sets the port with -p" 5030 -x 1 -p6000
# In the journal the refusal is an error, the missing file a notice.
out=$(JOURNAL_STREAM=1:1 sh "$check" game1 2>&1)
case "$out" in "<3>"*) ;; *) echo "no error priority in the journal: $out" >&2; failures=$((failures + 1)) ;; esac
out=$(JOURNAL_STREAM=1:1 sh "$check" 5034 2>&1)
case "$out" in "<5>"*) ;; *) echo "no notice priority in the journal: $out" >&2; failures=$((failures + 1)) ;; esac
[ "$failures" -eq 0 ]
