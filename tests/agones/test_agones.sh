#!/bin/bash
# lumdra_agones against an Agones SDK server: the stand-in built from the
# published REST API (sdk_standin.py, always), or the real SDK server in
# local mode (--agones DIR holding sdk-server). Each case has an SDK server
# of its own on free loopback ports, whose GameServer starts Scheduled (so
# the move to Ready shows) and declares the Counter "players":
#   game       a whole game with lumdra_testclient: Ready when the port is
#              open, Allocated at the first join, labels and the Counter
#              following the state and the players, health pings during the
#              game, Shutdown after it, exit 0; the server's output passed on
#              line for line
#   first      one of two players joined: Allocated before any game
#   noalloc    the same with --no-allocate: stays Ready
#   badopts    a server that fails at start: no Ready, no Shutdown, non-zero
#   path       an adapter with no server beside it takes the one on PATH, and
#              with none there ends 127
#   killed     the server killed mid-game: no Shutdown, non-zero
#   stopped    the server stopped with SIGSTOP: health pings stop within a
#              Health period, and come back on SIGCONT
#   late       the SDK server started seconds after the adapter: Ready still
#              arrives; and one that never comes: a clear error, non-zero
#   sigterm    SIGTERM to the adapter mid-game without --drain: the players
#              get PKT_SHUTDOWN
#   noshow     a matchmaker's allocation nobody comes to: Shutdown within
#              --no-show
#   emptied    a lobby whose only player left: Shutdown within --no-show
#   lobby      a lobby whose game never starts: Shutdown within --lobby, the
#              server stopped by the adapter
#   forged     one forged join, repeated every second: Shutdown within --lobby
#   counter2, counter3, counter4
#              the Counter through a whole game of 2, 3 and 4 players: its
#              capacity set to the game's, allocations reserving places
#              (atomically, refused when full), joins taking them, a place
#              nobody took given back after --no-show, full once the game
#              started; counter3 on the v1.31 alpha API
#   reserve    a reserved place nobody takes, given back after --no-show
#   nocounter  an SDK server without Counters: labels alone, said once
#   drain      --drain: SIGTERM mid-game is held, the game plays to its end,
#              then Shutdown and exit 0; without a game it goes on at once;
#              a game longer than the drain is ended at its limit, Shutdown
#   health     Health at the --health cadence, bounded both ways; the
#              GameServer stays Healthy, and turns Unhealthy once the loop
#              stops (the stand-in's health check)
#   options    an unknown option before "--" refused, nothing started
#
# usage: test_agones.sh --adapter PATH --testclient PATH
#                       (--api DIR | --agones DIR) [--keep]
# --api DIR holds the swagger files the stand-in serves; --agones DIR the
# real sdk-server. LUMDRA_AGONES_CASES picks cases. Every process it starts
# is ended by pid on the way out; all traffic stays on 127.0.0.1.
set -u

ADAPTER=""
TESTCLIENT=""
AGONES=""
API=""
KEEP=0
HEALTH=0.5   # seconds between Health calls in the cases

ME=test_agones
# shellcheck source=tests/support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"

parse_args "--adapter ADAPTER --testclient TESTCLIENT --agones AGONES --api API --keep KEEP=1" "$@" ||
    { echo "usage: $0 --adapter PATH --testclient PATH (--api DIR | --agones DIR) [--keep]" >&2; exit 2; }
for f in "$ADAPTER" "$TESTCLIENT"; do
    [ -x "$f" ] || bad_usage "not an executable: $f"
done
STANDIN="$(dirname "${BASH_SOURCE[0]}")/sdk_standin.py"
if [ -n "$AGONES" ]; then
    SDK="$AGONES/sdk-server"
    [ -f "$SDK" ] || bad_usage "no SDK server at $SDK"
    KIND=real
else
    [ -f "$API/v1.56.0-sdk.swagger.json" ] || bad_usage "no swagger files in ${API:-(--api not given)}"
    KIND=standin
fi
for tool in curl python3; do
    command -v "$tool" >/dev/null || bad_usage "$tool is missing (scripts/install-deps.sh agones)"
done

make_work lumdra_agones_test "logs kept in"
# A copy of the shared folder may have lost its execute bits.
if [ "$KIND" = real ] && [ ! -x "$SDK" ]; then
    cp "$SDK" "$WORK/sdk-server" && chmod +x "$WORK/sdk-server" && SDK="$WORK/sdk-server"
fi
passed=0
failed=0
failures=""

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; false
# after SECONDS, with the case's error saying what did not come.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    wait_until "$seconds" "$@" && return 0
    CASE_ERROR="timed out after ${seconds}s waiting for $what"
    return 1
}

# The case's SDK server: start_sdk [STAND-IN OPTIONS] starts it on fresh
# ports (SDK_HTTP), logging to $dir/sdk.log; SDK_VERSION picks the stand-in's
# API (1.56.0 unless the case sets it).
start_sdk() {
    cat >"$dir/gameserver.yaml" <<EOF
apiVersion: agones.dev/v1
kind: GameServer
metadata:
  name: local
spec:
  ports:
  - name: default
    containerPort: 5030
    protocol: UDP
  counters:
    players:
      count: 0
      capacity: 1000
status:
  state: Scheduled
EOF
    if [ "$KIND" = real ]; then
        spawn "$SDK" --local --address localhost --http-port "$SDK_HTTP" --grpc-port "$(free_port tcp)" \
            --timeout 180 -f "$dir/gameserver.yaml" >"$dir/sdk.log" 2>&1
    else
        spawn python3 "$STANDIN" --api "$API" --version "$SDK_VERSION" --http-port "$SDK_HTTP" \
            -f "$dir/gameserver.yaml" "$@" >"$dir/sdk.log" 2>&1
    fi
    SDK_PID=$CHILD
    wait_for 20 "the SDK server's REST port" curl -sf --max-time 1 -o /dev/null "http://127.0.0.1:$SDK_HTTP/gameserver"
}

# allocate [COUNTER MIN_AVAILABLE]: what a matchmaker's GameServerAllocation
# does. On the stand-in, the allocator's own step (Ready, or Allocated with a
# Counter, with room on it; the Counter incremented at once); on the real SDK
# server in local mode, its Allocate call. True when allocated.
allocate() {
    if [ "$KIND" = real ]; then
        curl -sf --max-time 2 -o /dev/null -X POST -d '{}' "http://127.0.0.1:$SDK_HTTP/allocate"
    elif [ $# -eq 0 ]; then
        curl -sf --max-time 2 -o /dev/null -X POST -d '{}' "http://127.0.0.1:$SDK_HTTP/_standin/allocate"
    else
        curl -sf --max-time 2 -o /dev/null -X POST \
            -d "{\"counter\": \"$1\", \"minAvailable\": $2, \"increment\": 1, \"allocated\": true}" \
            "http://127.0.0.1:$SDK_HTTP/_standin/allocate"
    fi
}

# gs EXPRESSION: a field of the SDK server's GameServer (d is its JSON), as
# Python prints it; labels are under d["object_meta"]["labels"].
gs() {
    curl -sf --max-time 2 "http://127.0.0.1:$SDK_HTTP/gameserver" |
        python3 -c 'import json, sys; d = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1" 2>/dev/null
}
gs_state() { gs 'd["status"]["state"]'; }
gs_label() { gs "d['object_meta']['labels'].get('agones.dev/sdk-$1', '')"; }
gs_count() { gs "d['status'].get('counters', {}).get('players', {}).get('count', '0')"; }
gs_capacity() { gs "d['status'].get('counters', {}).get('players', {}).get('capacity', '')"; }
count_is() { [ "$(gs_count)" = "$1" ]; }
state_is() { [ "$(gs_state)" = "$1" ]; }
label_is() { [ "$(gs_label "$1")" = "$2" ]; }

# count MESSAGE: SDK server log lines with that message.
count() { grep -c "\"message\":\"$1\"" "$dir/sdk.log"; }
has_line() { grep -qsF -- "$2" "$dir/$1"; }

# start_adapter ARGS...: the adapter with its output in $dir/adapter.out and
# .err; SERVER_PID from its start line. start_adapter_at PATH ARGS... runs
# the adapter at PATH, with ADAPTER_PATH as its PATH when set.
start_adapter() { start_adapter_at "$ADAPTER" "$@"; }
start_adapter_at() {
    local adapter=$1
    shift
    spawn env PATH="${ADAPTER_PATH:-$PATH}" AGONES_SDK_HTTP_PORT="$SDK_HTTP" "$adapter" "$@" \
        >"$dir/adapter.out" 2>"$dir/adapter.err"
    ADAPTER_PID=$CHILD
    wait_for 10 "the adapter's start line" has_line adapter.out "lumdra_agones: started" || return 1
    SERVER_PID=$(sed -n 's/^lumdra_agones: started .* (pid \([0-9]*\)).*/\1/p' "$dir/adapter.out" | head -1)
    CHILDREN+=("$SERVER_PID")
}

# exits_within SECONDS PID: waits for a child started here; its status in
# EXIT_STATUS.
exits_within() {
    wait_exit "$2" "$1" && return 0
    running "$2" || return 0
    CASE_ERROR="timed out after ${1}s waiting for pid $2 to exit"
    return 1
}

# start_client NAME ARGS...: lumdra_testclient against the case's game port.
start_client() {
    local name=$1
    shift
    spawn "$TESTCLIENT" -q "$@" 127.0.0.1 "$GAME_PORT" >"$dir/$name.out" 2>&1
    CLIENT_PID=$CHILD
}

check() {
    local what=$1
    shift
    if ! "$@"; then
        CASE_ERROR="${CASE_ERROR:-$what}"
        [ "$CASE_ERROR" = "$what" ] || CASE_ERROR="$what: $CASE_ERROR"
        return 1
    fi
    CASE_ERROR=""
}

new_case() {
    dir="$WORK/$1"
    mkdir -p "$dir"
    SDK_HTTP=$(free_port tcp)
    GAME_PORT=$(free_port udp)
    CASE_ERROR=""
    ADAPTER_PATH=""
    SDK_VERSION=1.56.0
}

# The case's SDK server, and the adapter with a two-player server beside it.
start_pair() {
    start_sdk && start_adapter --health "$HEALTH" -- -p "$GAME_PORT" -N 2
}

# start_pair, and two players in a game that lasts.
start_long_game() {
    start_pair || return 1
    start_client players -t 100000
    check "in-game label" wait_for 15 "state label in-game" label_is state in-game
}

# --- the cases ---------------------------------------------------------

case_game() {
    start_pair || return 1
    check "Ready after the banner" wait_for 10 "Ready" state_is Ready || return 1
    check "banner passed on" has_line adapter.out "Listening on port $GAME_PORT, waiting for 2 players" || return 1
    check "waiting label" wait_for 5 "state label waiting" label_is state waiting || return 1
    check "no Allocate before a join" [ "$(count "Allocate request has been received!")" -eq 0 ] || return 1
    start_client players -t 350
    check "in-game label" wait_for 15 "state label in-game" label_is state in-game || return 1
    check "players label" label_is players 2 || return 1
    check "Allocated in the game" state_is Allocated || return 1
    if counter_kept; then
        check "Counter capacity 2" [ "$(gs_capacity)" = 2 ] || return 1
        check "Counter count 2" count_is 2 || return 1
    fi
    local pings_at_start
    pings_at_start=$(count "Health Ping Received!")
    check "testclient clean game" exits_within 40 "$CLIENT_PID" || return 1
    check "testclient status 0 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 0 ] || return 1
    check "adapter exits" exits_within 20 "$ADAPTER_PID" || return 1
    check "adapter status 0 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 0 ] || return 1
    local pings_in_game=$(( $(count "Health Ping Received!") - pings_at_start ))
    # 350 tics at 35 per second is ten seconds, a ping at least every second.
    check "health pings in the game ($pings_in_game)" [ "$pings_in_game" -ge 5 ] || return 1
    check "Shutdown received" [ "$(count "Shutdown request has been received!")" -eq 1 ] || return 1
    check "GameServer Shutdown" state_is Shutdown || return 1
    check "one Allocate" [ "$(count "Allocate request has been received!")" -eq 1 ] || return 1
    check "one Ready" [ "$(count "Ready request has been received!")" -eq 1 ] || return 1
    check "final labels" label_is state over || return 1
    # The order of the calls: Ready first; Allocate after the first player's
    # label and before the game's; Shutdown last.
    check "call order" python3 - "$dir/sdk.log" <<'EOF'
import json, sys
calls = []
for line in open(sys.argv[1]):
    try:
        entry = json.loads(line)
    except ValueError:
        continue
    message = entry.get("message", "")
    if message == "Setting label":
        calls.append("%s=%s" % (entry["values"]["key"], entry["values"]["value"]))
    elif message.endswith("request has been received!"):
        calls.append(message.split()[0])
def first(name):
    return calls.index(name) if name in calls else None
ready, allocate, shutdown = first("Ready"), first("Allocate"), first("Shutdown")
one, ingame, over = first("players=1"), first("state=in-game"), first("state=over")
problems = []
if None in (ready, allocate, shutdown, one, ingame, over):
    problems.append("missing calls")
elif not (ready == 0 and ready < one < allocate < ingame < over < shutdown == len(calls) - 1):
    problems.append("out of order")
if problems:
    print("calls:", " ".join(calls), "--", ", ".join(problems), file=sys.stderr)
    sys.exit(1)
EOF
    # Line for line: the server's lines are there unchanged, and the
    # adapter's own lines start with its name and never split one of them.
    check "banner line unchanged" grep -qx "Listening on port $GAME_PORT, waiting for 2 players" "$dir/adapter.out" || return 1
    check "adapter lines marked" grep -q '^lumdra_agones: Shutdown' "$dir/adapter.out" || return 1
    check "no line split" bash -c "! grep -q '.lumdra_agones: ' '$dir/adapter.out' '$dir/adapter.err'" || return 1
}

case_first() {
    start_pair || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready || return 1
    start_client one -n 1 -t 35 -w 5
    check "players label 1" wait_for 10 "players label 1" label_is players 1 || return 1
    check "Allocated at the first join" wait_for 5 "Allocated" state_is Allocated || return 1
    check "still waiting" label_is state waiting || return 1
    kill -TERM "$ADAPTER_PID"
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    check "adapter non-zero after SIGTERM" [ "$EXIT_STATUS" -ne 0 ] || return 1
    check "no Shutdown" [ "$(count "Shutdown request has been received!")" -eq 0 ] || return 1
}

case_noalloc() {
    start_sdk || return 1
    start_adapter --no-allocate --health "$HEALTH" -- -p "$GAME_PORT" -N 2 || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready || return 1
    start_client one -n 1 -t 35 -w 5
    check "players label 1" wait_for 10 "players label 1" label_is players 1 || return 1
    kill -TERM "$ADAPTER_PID"
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    # Every call the adapter made is in the log now.
    check "no Allocate" [ "$(count "Allocate request has been received!")" -eq 0 ] || return 1
    check "still Ready" state_is Ready || return 1
}

case_badopts() {
    start_sdk || return 1
    start_adapter --health "$HEALTH" -- -p "$GAME_PORT" -N 9 || return 1
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    check "adapter non-zero (got $EXIT_STATUS)" [ "$EXIT_STATUS" -ne 0 ] || return 1
    check "server's message passed on" has_line adapter.err "-N 9" || return 1
    check "no Ready" [ "$(count "Ready request has been received!")" -eq 0 ] || return 1
    check "no Shutdown" [ "$(count "Shutdown request has been received!")" -eq 0 ] || return 1
    check "still Scheduled" state_is Scheduled || return 1
}

case_path() {
    start_sdk || return 1
    mkdir -p "$dir/alone" "$dir/empty"
    cp "$ADAPTER" "$dir/alone/lumdra_agones"
    local server_dir
    server_dir=$(cd "$(dirname "$ADAPTER")" && pwd)
    [ -x "$server_dir/lumdra_server" ] || { CASE_ERROR="no lumdra_server beside $ADAPTER"; return 1; }
    ADAPTER_PATH="$server_dir:$PATH"
    start_adapter_at "$dir/alone/lumdra_agones" -- -p "$GAME_PORT" -N 9 || return 1
    check "the server from PATH" has_line adapter.out "lumdra_agones: started lumdra_server (pid" || return 1
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    check "the server's own status 255 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 255 ] || return 1
    check "the server ran" has_line adapter.err "-N 9" || return 1
    ADAPTER_PATH="$dir/empty"
    start_adapter_at "$dir/alone/lumdra_agones" -- -p "$GAME_PORT" || return 1
    ADAPTER_PATH=""
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    check "status 127 without a server (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 127 ] || return 1
    check "says why" has_line adapter.err "lumdra_agones: cannot start lumdra_server" || return 1
    check "no Ready" [ "$(count "Ready request has been received!")" -eq 0 ] || return 1
}

case_killed() {
    start_long_game || return 1
    kill -KILL "$SERVER_PID"
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    check "adapter status 137 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 137 ] || return 1
    check "no Shutdown" [ "$(count "Shutdown request has been received!")" -eq 0 ] || return 1
    check "still Allocated" state_is Allocated || return 1
    kill -KILL "$CLIENT_PID" 2>/dev/null
}

case_stopped() {
    start_pair || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready || return 1
    pings_above() { [ "$(count "Health Ping Received!")" -gt "$1" ]; }
    check "pings while running" wait_for 10 "three pings" pings_above 2 || return 1
    kill -STOP "$SERVER_PID"
    local at_stop after_period later
    at_stop=$(count "Health Ping Received!")
    # A ping already sent may still land; after one watchdog period none may.
    sleep 1
    after_period=$(count "Health Ping Received!")
    sleep 2
    later=$(count "Health Ping Received!")
    kill -CONT "$SERVER_PID"
    check "at most one ping after the stop ($at_stop -> $after_period)" [ $((after_period - at_stop)) -le 1 ] || return 1
    check "no ping a period after the stop ($after_period -> $later)" [ "$later" -eq "$after_period" ] || return 1
    check "pings again after SIGCONT" wait_for 10 "a ping after SIGCONT" pings_above "$later" || return 1
    kill -TERM "$ADAPTER_PID"
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
}

case_late() {
    # Nothing listens on SDK_HTTP yet.
    start_adapter --health "$HEALTH" -- -p "$GAME_PORT" -N 2 || return 1
    check "the adapter says it retries" wait_for 10 "the retry line" has_line adapter.err "Ready: no answer from the Agones SDK server" || return 1
    sleep 3
    start_sdk || return 1
    check "Ready once the SDK server is up" wait_for 15 "Ready" state_is Ready || return 1
    check "adapter says so" wait_for 5 "the Ready line" has_line adapter.out "lumdra_agones: Ready: the GameServer takes players" || return 1
    kill -TERM "$ADAPTER_PID"
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1

    # One that never comes.
    SDK_HTTP=$(free_port tcp)
    GAME_PORT=$(free_port udp)
    start_adapter --sdk-wait 2 -- -p "$GAME_PORT" -N 2 || return 1
    check "adapter gives up" exits_within 20 "$ADAPTER_PID" || return 1
    check "adapter status 3 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 3 ] || return 1
    check "clear error" has_line adapter.err "never took Ready in 2 s" || return 1
    check "server stopped" wait_for 5 "the server to end" ended "$SERVER_PID"
}

case_sigterm() {
    start_long_game || return 1
    kill -TERM "$ADAPTER_PID"
    check "testclient exits" exits_within 10 "$CLIENT_PID" || return 1
    # lumdra_testclient's status 6: the server sent PKT_SHUTDOWN.
    check "players got PKT_SHUTDOWN (testclient status $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 6 ] || return 1
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    check "adapter non-zero (got $EXIT_STATUS)" [ "$EXIT_STATUS" -ne 0 ] || return 1
    check "signal passed on" has_line adapter.out "lumdra_agones: SIGTERM received; passed on to the server" || return 1
    check "server's signal line" has_line adapter.out "Received signal: signal 15" || return 1
    check "no Shutdown" [ "$(count "Shutdown request has been received!")" -eq 0 ] || return 1
}

# --- the leaks: each ends in Shutdown within its limit --------------------

NO_SHOW=3
LOBBY=6

# shutdown_within SECONDS: the adapter ends 0 with Shutdown within SECONDS.
shutdown_within() {
    check "adapter exits" exits_within "$1" "$ADAPTER_PID" || return 1
    check "adapter status 0 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 0 ] || return 1
    check "one Shutdown" [ "$(count "Shutdown request has been received!")" -eq 1 ] || return 1
    check "GameServer Shutdown" state_is Shutdown
}

refused() { ! "$@"; }

# seconds_since TENTHS: whole seconds since a now_tenths reading.
seconds_since() { echo $(( ($(now_tenths) - $1) / 10 )); }

start_limited() {
    start_sdk || return 1
    start_adapter --health "$HEALTH" --no-show "$NO_SHOW" --lobby "$LOBBY" "$@" || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready
}

case_noshow() {
    start_limited -- -p "$GAME_PORT" -N 2 || return 1
    local at
    at=$(now_tenths)
    check "allocated" allocate || return 1
    check "adapter saw it" wait_for 10 "the allocation seen" has_line adapter.out "lumdra_agones: Allocated (seen on the GameServer)" || return 1
    shutdown_within $((NO_SHOW + 10)) || return 1
    # The limit runs from when the adapter saw the allocation, after ours.
    local took
    took=$(seconds_since "$at")
    check "not before the limit (${took}s)" [ "$took" -ge "$NO_SHOW" ] || return 1
    check "says why" has_line adapter.out "Allocated without a player for $NO_SHOW s" || return 1
    check "no Allocate of its own" [ "$(count "Allocate request has been received!")" -eq 0 ]
}

case_emptied() {
    LOBBY=60 start_limited -- -p "$GAME_PORT" -N 2 -T 2 || return 1
    # One player joins and vanishes (-T 2 frees the slot): players 1, then 0.
    forged_joins 1
    check "players label 1" wait_for 10 "players label 1" label_is players 1 || return 1
    check "Allocated" wait_for 5 "Allocated" state_is Allocated || return 1
    check "players label 0" wait_for 20 "players label 0" label_is players 0 || return 1
    local at
    at=$(now_tenths)
    shutdown_within $((NO_SHOW + 10)) || return 1
    check "says why" has_line adapter.out "Allocated without a player for $NO_SHOW s" || return 1
    check "not long after the limit" [ "$(seconds_since "$at")" -le $((NO_SHOW + 5)) ]
}

case_lobby() {
    start_limited -- -p "$GAME_PORT" -N 2 || return 1
    local at
    at=$(now_tenths)
    # One of two players, waiting far longer than the lobby limit.
    start_client one -n 1 -t 35 -w 60
    shutdown_within $((LOBBY + 10)) || return 1
    local took
    took=$(seconds_since "$at")
    check "says why" has_line adapter.out "the game did not start within $LOBBY s" || return 1
    check "the server stopped by the adapter" has_line adapter.out "Received signal: signal 15" || return 1
    check "within the limit and a margin (${took}s)" [ "$took" -le $((LOBBY + 5)) ]
}

# forged_joins SECONDS: a 10-byte PKT_JOIN (any slot) every second, from one
# socket, as no real client would send it alone.
forged_joins() {
    python3 - "$GAME_PORT" "$1" <<'EOF'
import socket, sys, time
port, seconds = int(sys.argv[1]), int(sys.argv[2])
join = bytearray([0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff])  # PKT_JOIN, tic 0, slot -1
join[0] = sum(join[1:]) % 256
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(seconds):
    try:
        s.sendto(bytes(join), ("127.0.0.1", port))
    except OSError:
        pass
    time.sleep(1)
EOF
}

case_forged() {
    start_limited -- -p "$GAME_PORT" -N 2 -T 60 || return 1
    local at
    at=$(now_tenths)
    spawn forged_joins 60
    check "the forged join allocates" wait_for 10 "Allocated" state_is Allocated || return 1
    shutdown_within $((LOBBY + 10)) || return 1
    local took
    took=$(seconds_since "$at")
    check "held for at most the lobby limit and a margin (${took}s)" [ "$took" -le $((LOBBY + 5)) ] || return 1
    check "says why" has_line adapter.out "the game did not start within $LOBBY s"
}

# --- the Counter ------------------------------------------------------------

# counter_game N: a game of N players whose places a matchmaker reserved.
counter_game() {
    local n=$1
    start_sdk || return 1
    start_adapter --health "$HEALTH" --no-show "$NO_SHOW" --lobby 60 -- -p "$GAME_PORT" -N "$n" || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready || return 1
    if [ "$KIND" = real ]; then
        # Local mode has no allocator, and Counters only where the version
        # has them on: the players join, the Counter (if any) follows.
        check "the Counter probed" wait_for 10 "the Counter line" has_line adapter.out "Counter players" || return 1
        counter_kept || { start_client players -t 70; labels_game "$n"; return; }
        check "capacity $n" wait_for 10 "the Counter's capacity" eval '[ "$(gs_capacity)" = "'"$n"'" ]' || return 1
        start_client players -t 70
    else
        check "capacity $n" wait_for 10 "the Counter's capacity" eval '[ "$(gs_capacity)" = "'"$n"'" ]' || return 1
        # Matchmakers reserve places: each allocation moves the Counter by
        # one, atomically, and one over the capacity is refused.
        local i
        for (( i = 0; i < n; i++ )); do
            check "allocation $((i + 1)) of $n" allocate players 1 || return 1
        done
        check "a full GameServer is not allocated" refused allocate players 1 || return 1
        check "count $n reserved" count_is "$n" || return 1
        start_client players -t 70
    fi
    check "in-game" wait_for 20 "state label in-game" label_is state in-game || return 1
    check "players label $n" label_is players "$n" || return 1
    check "count $n in the game" count_is "$n" || return 1
    check "testclient clean game" exits_within 30 "$CLIENT_PID" || return 1
    check "testclient status 0 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 0 ] || return 1
    shutdown_within 20 || return 1
    check "never out of range" bash -c "! grep -q 'Request refused' '$dir/sdk.log'" || return 1
    check "count never above $n" python3 - "$dir/sdk.log" "$n" <<'EOF'
import json, sys
top = 0
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("message") == "Updating counter":
        top = max(top, int(e["values"]["count"]))
sys.exit(0 if top <= int(sys.argv[2]) else 1)
EOF
}

# counter_kept: the adapter keeps a Counter (the real SDK server of a
# version without them, or with the feature off, has none: labels only).
counter_kept() { ! has_line adapter.out "no Counter players on this GameServer"; }

# labels_game N: the game of N players through on labels alone.
labels_game() {
    check "in-game" wait_for 20 "state label in-game" label_is state in-game || return 1
    check "players label $1" label_is players "$1" || return 1
    check "testclient clean game" exits_within 30 "$CLIENT_PID" || return 1
    shutdown_within 20
}

case_counter2() { counter_game 2; }

# An SDK server without Counters (the feature off): the adapter says so once
# and the game goes through on the labels.
case_nocounter() {
    [ "$KIND" = real ] && return 0
    start_sdk --counters off || return 1
    start_adapter --health "$HEALTH" -- -p "$GAME_PORT" -N 2 || return 1
    check "says so" wait_for 10 "the no-Counter line" has_line adapter.out "no Counter players on this GameServer" || return 1
    start_client players -t 70
    labels_game 2 || return 1
    check "said once" [ "$(grep -c "no Counter players" "$dir/adapter.out")" -eq 1 ]
}
case_counter3() { SDK_VERSION=1.31.0; counter_game 3; }
case_counter4() { counter_game 4; }

# A reserved place nobody takes is given back after --no-show; the joins
# that did come are counted once.
case_reserve() {
    # Reserving places is the allocator's part, which only the stand-in plays.
    [ "$KIND" = real ] && return 0
    start_sdk || return 1
    start_adapter --health "$HEALTH" --no-show "$NO_SHOW" --lobby 60 -- -p "$GAME_PORT" -N 3 || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready || return 1
    check "capacity 3" wait_for 10 "the Counter's capacity" eval '[ "$(gs_capacity)" = 3 ]' || return 1
    check "two places reserved" allocate players 1 && allocate players 1 || return 1
    start_client one -n 1 -t 35 -w 30
    check "players label 1" wait_for 10 "players label 1" label_is players 1 || return 1
    check "the join took a reserved place" count_is 2 || return 1
    check "the other given back" wait_for $((NO_SHOW + 10)) "count 1" count_is 1 || return 1
    check "says so" has_line adapter.out "reserved place(s) not taken within $NO_SHOW s; released"
}

# --- the drain --------------------------------------------------------------

case_drain() {
    start_sdk || return 1
    start_adapter --health "$HEALTH" --drain 30 -- -p "$GAME_PORT" -N 2 || return 1
    start_client players -t 175
    check "in-game label" wait_for 15 "state label in-game" label_is state in-game || return 1
    kill -TERM "$ADAPTER_PID"
    check "held" wait_for 5 "the drain line" has_line adapter.out "SIGTERM received; the game plays on for up to 30 s" || return 1
    check "the game plays to its end" exits_within 30 "$CLIENT_PID" || return 1
    check "testclient status 0 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 0 ] || return 1
    shutdown_within 20 || return 1
    check "not passed on" bash -c "! grep -q 'passed on to the server' '$dir/adapter.out'" || return 1

    # Without a game: out at once, no Shutdown.
    new_case drain-idle
    start_sdk || return 1
    start_adapter --health "$HEALTH" --drain 30 -- -p "$GAME_PORT" -N 2 || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready || return 1
    kill -TERM "$ADAPTER_PID"
    check "adapter exits at once" exits_within 5 "$ADAPTER_PID" || return 1
    check "adapter status 1 after the signal (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 1 ] || return 1
    check "passed on" has_line adapter.out "lumdra_agones: SIGTERM received; passed on to the server" || return 1
    check "no Shutdown" [ "$(count "Shutdown request has been received!")" -eq 0 ] || return 1

    # A game longer than the drain: ended at the limit, then Shutdown.
    new_case drain-limit
    start_sdk || return 1
    start_adapter --health "$HEALTH" --drain 2 -- -p "$GAME_PORT" -N 2 || return 1
    start_client players -t 100000
    check "in-game label" wait_for 15 "state label in-game" label_is state in-game || return 1
    local at
    at=$(now_tenths)
    kill -TERM "$ADAPTER_PID"
    check "testclient told PKT_SHUTDOWN" exits_within 20 "$CLIENT_PID" || return 1
    check "testclient status 6 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 6 ] || return 1
    check "not before the drain's end" [ "$(seconds_since "$at")" -ge 2 ] || return 1
    shutdown_within 10 || return 1
    check "says why" has_line adapter.out "the drain ran out; SIGTERM passed on to the server"
}

# --- health -------------------------------------------------------------------

case_health() {
    if [ "$KIND" = real ]; then
        start_sdk || return 1
    else
        start_sdk --health-period 2 --failure-threshold 2 --initial-delay 1 || return 1
    fi
    start_adapter --health 1 -- -p "$GAME_PORT" -N 2 || return 1
    check "Ready" wait_for 10 "Ready" state_is Ready || return 1
    local first last
    first=$(count "Health Ping Received!")
    local at
    at=$(now_tenths)
    sleep 8
    last=$(count "Health Ping Received!")
    local took=$(( ($(now_tenths) - at + 9) / 10 )) pings=$((last - first))
    # One a second: never more than one a second (and one in flight), and a
    # few missed at most.
    check "at most one Health a second ($pings in ${took}s)" [ "$pings" -le $((took + 1)) ] || return 1
    check "at least one every two seconds ($pings in ${took}s)" [ "$pings" -ge $((took / 2)) ] || return 1
    [ "$KIND" = real ] && return 0
    check "still healthy" state_is Ready || return 1
    kill -STOP "$SERVER_PID"
    check "Unhealthy once the loop stops" wait_for 15 "Unhealthy" state_is Unhealthy || return 1
    kill -CONT "$SERVER_PID"
}

case_options() {
    start_sdk || return 1
    spawn env AGONES_SDK_HTTP_PORT="$SDK_HTTP" "$ADAPTER" -v -- -p "$GAME_PORT" >"$dir/adapter.out" 2>"$dir/adapter.err"
    ADAPTER_PID=$CHILD
    check "adapter exits" exits_within 10 "$ADAPTER_PID" || return 1
    check "status 2 (got $EXIT_STATUS)" [ "$EXIT_STATUS" -eq 2 ] || return 1
    check "says which and where" has_line adapter.err 'lumdra_agones: unknown option -v before "--" (the server'"'"'s options go after it)' || return 1
    check "nothing started" bash -c "! grep -q 'lumdra_agones: started' '$dir/adapter.out'" || return 1
    check "no Ready" [ "$(count "Ready request has been received!")" -eq 0 ]
}

CASES=${LUMDRA_AGONES_CASES:-"game first noalloc badopts path killed stopped late sigterm noshow emptied lobby forged counter2 counter3 counter4 reserve nocounter drain health options"}
for name in $CASES; do
    new_case "$name"
    if "case_$name"; then
        passed=$((passed + 1))
        say "PASS $name"
    else
        failed=$((failed + 1))
        failures="$failures $name"
        say "FAIL $name: $CASE_ERROR (logs in $dir)"
    fi
    # End whatever the case left running before the next one.
    end_children now
done
[ "$failed" -eq 0 ] || say "failed:$failures"
echo "test_agones: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
