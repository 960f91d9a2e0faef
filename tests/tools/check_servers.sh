#!/bin/sh
# lumdra_servers against stand-ins for systemctl and journalctl that answer
# as systemd does for three instances (one in a stalled game, one drained
# and waiting, one failed under a name that is not a port): the table, the
# JSON (parsed), the Prometheus text (every line checked) and drain/resume.
# The package test runs it against the real systemd.
#   check_servers.sh tools/servers/lumdra_servers
set -u
tool=$1
failures=0
fail() { echo "check_servers: $1" >&2; failures=$((failures + 1)); }
work=$(mktemp -d /tmp/lumdra-check-servers.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/run"
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$CALLS"
case "$1" in
    list-units) printf '%s\n' 'lumdra_server@5030.service loaded active running lumdra_server game on UDP port 5030' \
        'lumdra_server@5031.service loaded active running lumdra_server game on UDP port 5031' \
        'lumdra_server@game1.service loaded failed failed lumdra_server game on UDP port game1' ;;
    show)
        case "$*" in
            *"-P StatusText"*) echo "$STATUS" ;;
            *"-P ActiveState"*) echo active ;;
            *) case "$*" in *lumdra_server@5039.service*)
                   printf 'Id=lumdra_server@5039.service\nActiveState=inactive\nSubState=dead\nStatusText=\nNRestarts=0\nExecMainStartTimestamp=\nMainPID=0\nDropInPaths=/run/systemd/system/lumdra_server@5039.service.d/lumdra-drain.conf\n\n' ;;
               esac
               cat <<'SHOW'
Id=lumdra_server@5030.service
ActiveState=active
SubState=running
StatusText=In game: 2 players, tic 140, waiting 35 s for player 1
NRestarts=3
ExecMainStartTimestamp=@1700000000
MainPID=123
DropInPaths=

Id=lumdra_server@5031.service
ActiveState=active
SubState=running
StatusText=Waiting for players: 1 of 2 joined "quoted" \ back
NRestarts=0
ExecMainStartTimestamp=@1700000100
MainPID=124
DropInPaths=/run/systemd/system/lumdra_server@5031.service.d/lumdra-drain.conf

Id=lumdra_server@game1.service
ActiveState=failed
SubState=failed
StatusText=
NRestarts=0
ExecMainStartTimestamp=
MainPID=0
DropInPaths=
SHOW
            ;;
        esac ;;
esac
exit 0
STUB
cat >"$work/bin/journalctl" <<'STUB'
#!/bin/sh
for held in 2 0 5; do
    printf '__CURSOR=s=1\nLUMDRA_PORT=5030\nLUMDRA_HELD_BACK=%s\n\n' "$held"
done
printf '__CURSOR=s=2\nLUMDRA_PORT=5031\nLUMDRA_HELD_BACK=0\n'
STUB
chmod +x "$work/bin/systemctl" "$work/bin/journalctl"
export PATH="$work/bin:$PATH" CALLS="$work/calls" LUMDRA_RUNTIME_UNIT_DIR="$work/run" TZ=UTC
# A drained instance that is down, which systemd no longer lists.
mkdir -p "$work/run/lumdra_server@5039.service.d"
: >"$work/run/lumdra_server@5039.service.d/lumdra-drain.conf"

table=$(sh "$tool") || fail "the table: exit $?"
printf '%s\n' "$table" | grep -Eq '^PORT +STATE +PLAYERS +TIC +SINCE +RESTARTS +GAMES +STATUS$' || fail "no table head: $table"
printf '%s\n' "$table" | grep -Eq '^5030 +in-game +2 +140 +2023-11-14 22:13:20 +3 +3 +In game: 2 players, tic 140, waiting 35 s for player 1$' ||
    fail "5030's row: $table"
printf '%s\n' "$table" | grep -Eq '^5031 +waiting\* +1 +- +2023-11-14 22:15:00 +0 +1 +.*\(drained\)$' || fail "5031's row: $table"
printf '%s\n' "$table" | grep -Eq '^game1 +failed +- +- +- +0 +0' || fail "game1's row: $table"
printf '%s\n' "$table" | grep -Eq '^5039 +inactive\* +- +- +- +0 +0 +\(drained\)$' || fail "the unlisted drained 5039: $table"

json=$(sh "$tool" --json) || fail "--json: exit $?"
if command -v python3 >/dev/null 2>&1; then
    printf '%s' "$json" | python3 -c '
import json, sys
rows = json.load(sys.stdin)
by = {r["instance"]: r for r in rows}
assert len(rows) == 4, rows
assert by["5039"]["drained"] and by["5039"]["state"] == "inactive", by["5039"]
a = by["5030"]
assert (a["port"], a["state"], a["players"], a["tic"], a["stalled_seconds"], a["since"],
        a["restarts"], a["games"], a["held_back"], a["drained"]) == (5030, "in-game", 2, 140, 35,
        1700000000, 3, 3, 7, False), a
b = by["5031"]
assert (b["state"], b["players"], b["tic"], b["drained"], b["games"]) == ("waiting", 1, None, True, 1), b
assert b["status"] == "Waiting for players: 1 of 2 joined \"quoted\" \\ back", b["status"]
c = by["game1"]
assert (c["port"], c["state"], c["since"], c["status"]) == (None, "failed", None, ""), c
' || fail "--json: $json"
else
    echo "check_servers: python3 is not installed: the JSON is not parsed here" >&2
fi

prom=$(sh "$tool" --prometheus) || fail "--prometheus: exit $?"
bad=$(printf '%s\n' "$prom" | grep -Ev '^# (HELP|TYPE) lumdra_server_[a-z_]+ .+$' |
    grep -Ev '^lumdra_server_[a-z_]+\{unit="[^"]+",port="[^"]+"(,state="[a-z-]+")?\} [0-9]+$')
[ -z "$bad" ] || fail "lines not in the text format: $bad"
for sample in 'lumdra_server_games_total{unit="lumdra_server@5030.service",port="5030"} 3' \
    'lumdra_server_held_back_total{unit="lumdra_server@5030.service",port="5030"} 7' \
    'lumdra_server_stalled_seconds{unit="lumdra_server@5030.service",port="5030"} 35' \
    'lumdra_server_state{unit="lumdra_server@game1.service",port="game1",state="failed"} 1' \
    'lumdra_server_up{unit="lumdra_server@game1.service",port="game1"} 0' \
    'lumdra_server_drained{unit="lumdra_server@5031.service",port="5031"} 1'; do
    printf '%s\n' "$prom" | grep -qxF "$sample" || fail "no '$sample'"
done
[ "$(printf '%s\n' "$prom" | grep -c '^# TYPE')" = "$(printf '%s\n' "$prom" | grep '^# TYPE' | sort -u | wc -l)" ] ||
    fail "a metric's TYPE twice"

# drain of an idle instance stops it now; of one with players, leaves it.
: >"$CALLS"
out=$(STATUS="Waiting for players: 0 of 2 joined" sh "$tool" drain 5030) || fail "drain: exit $?"
grep -qx 'Restart=no' "$work/run/lumdra_server@5030.service.d/lumdra-drain.conf" || fail "no Restart=no drop-in"
grep -qx 'RestartForceExitStatus=' "$work/run/lumdra_server@5030.service.d/lumdra-drain.conf" || fail "no RestartForceExitStatus= reset"
grep -qx 'daemon-reload' "$CALLS" || fail "drain did not reload"
grep -qx 'stop lumdra_server@5030.service' "$CALLS" || fail "an idle drained instance was not stopped: $(cat "$CALLS")"
case "$out" in *"stopped now"*) ;; *) fail "drain said: $out" ;; esac
: >"$CALLS"
out=$(STATUS="In game: 2 players, tic 9" sh "$tool" drain 5030) || fail "drain: exit $?"
grep -q '^stop' "$CALLS" && fail "a game was stopped by drain"
case "$out" in *"stays down once its game is over"*) ;; *) fail "drain said: $out" ;; esac
out=$(sh "$tool" resume 5030) || fail "resume: exit $?"
[ -e "$work/run/lumdra_server@5030.service.d/lumdra-drain.conf" ] && fail "resume left the drop-in"
grep -qx 'start lumdra_server@5030.service' "$CALLS" || fail "resume did not start the instance"
for word in game1 0 65536 ""; do
    sh "$tool" drain "$word" >/dev/null 2>&1
    [ $? -eq 2 ] || fail "drain '$word' was not refused with status 2"
done
[ "$failures" -eq 0 ]
