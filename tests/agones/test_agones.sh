#!/bin/bash
# lumdra_agones against the real Agones SDK server in local mode, each case
# with an SDK server of its own on free loopback ports, whose GameServer
# starts Scheduled so the move to Ready shows:
#   game       a whole game with lumdra_testclient: Ready when the port is
#              open, Allocated at the first join, labels following the state
#              and the player count, health pings during the game, Shutdown
#              after it, exit 0; the server's output passed on line for line
#   first      one of two players joined: Allocated before any game
#   noalloc    the same with --no-allocate: stays Ready
#   badopts    a server that fails at start: no Ready, no Shutdown, non-zero
#   path       an adapter with no server beside it takes the one on PATH, and
#              with none there ends 127
#   killed     the server killed mid-game: no Shutdown, non-zero
#   stopped    the server stopped with SIGSTOP: health pings stop within the
#              watchdog period, and come back on SIGCONT
#   late       the SDK server started seconds after the adapter: Ready still
#              arrives; and one that never comes: a clear error, non-zero
#   sigterm    SIGTERM to the adapter mid-game: the players get PKT_SHUTDOWN
#
# usage: test_agones.sh --adapter PATH --testclient PATH --agones DIR [--keep]
# DIR holds sdk-server. Every process it starts is ended by pid on the way
# out; all traffic stays on 127.0.0.1.
set -u

ADAPTER=""
TESTCLIENT=""
AGONES=""
KEEP=0
WATCHDOG=2   # seconds: the server pings at least every second

ME=test_agones
# shellcheck source=tests/support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"

parse_args "--adapter ADAPTER --testclient TESTCLIENT --agones AGONES --keep KEEP=1" "$@" ||
    { echo "usage: $0 --adapter PATH --testclient PATH --agones DIR [--keep]" >&2; exit 2; }
SDK="$AGONES/sdk-server"
for f in "$ADAPTER" "$TESTCLIENT"; do
    [ -x "$f" ] || bad_usage "not an executable: $f"
done
[ -f "$SDK" ] || bad_usage "no SDK server at $SDK"
for tool in curl python3; do
    command -v "$tool" >/dev/null || bad_usage "$tool is missing (scripts/install-deps.sh agones)"
done

make_work lumdra_agones_test "logs kept in"
# A copy of the shared folder may have lost its execute bits.
if [ ! -x "$SDK" ]; then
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

# The case's SDK server: start_sdk starts it on fresh ports (SDK_HTTP),
# logging to $dir/sdk.log.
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
status:
  state: Scheduled
EOF
    spawn "$SDK" --local --address localhost --http-port "$SDK_HTTP" --grpc-port "$(free_port tcp)" \
        --timeout 180 -f "$dir/gameserver.yaml" >"$dir/sdk.log" 2>&1
    SDK_PID=$CHILD
    wait_for 20 "the SDK server's REST port" curl -sf --max-time 1 -o /dev/null "http://127.0.0.1:$SDK_HTTP/gameserver"
}

# gs EXPRESSION: a field of the SDK server's GameServer (d is its JSON), as
# Python prints it; labels are under d["object_meta"]["labels"].
gs() {
    curl -sf --max-time 2 "http://127.0.0.1:$SDK_HTTP/gameserver" |
        python3 -c 'import json, sys; d = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1" 2>/dev/null
}
gs_state() { gs 'd["status"]["state"]'; }
gs_label() { gs "d['object_meta']['labels'].get('agones.dev/sdk-$1', '')"; }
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
}

# The case's SDK server, and the adapter with a two-player server beside it.
start_pair() {
    start_sdk && start_adapter --watchdog "$WATCHDOG" -- -p "$GAME_PORT" -N 2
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
    start_adapter --no-allocate --watchdog "$WATCHDOG" -- -p "$GAME_PORT" -N 2 || return 1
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
    start_adapter --watchdog "$WATCHDOG" -- -p "$GAME_PORT" -N 9 || return 1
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
    sleep "$WATCHDOG"
    after_period=$(count "Health Ping Received!")
    sleep $((2 * WATCHDOG))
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
    start_adapter --watchdog "$WATCHDOG" -- -p "$GAME_PORT" -N 2 || return 1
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

CASES=${LUMDRA_AGONES_CASES:-"game first noalloc badopts path killed stopped late sigterm"}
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
