#!/bin/bash
# The "agones" image target as a GameServer pod runs it: the image with
# lumdra_agones as its entry point and its default arguments, and the Agones
# SDK server beside it in a second container sharing its network (as the
# sidecar shares the pod's), started after it as a sidecar may be. A game
# played from this host through the published port must take the
# GameServer through Ready, Allocated and Shutdown, and the container must
# end with status 0. Then `podman stop` (what a pod's deletion does) on a
# second one in the middle of a game: the adapter, as PID 1, passes SIGTERM
# on and the players get PKT_SHUTDOWN.
#
# usage: test_image.sh --server-deb PATH --agones-deb PATH --testclient PATH --agones DIR
# Every container and image it makes carries a name unique to this run and
# is removed, by name, however it ends.
set -u

SERVER_DEB=""
AGONES_DEB=""
TESTCLIENT=""
AGONES=""
while [ $# -gt 0 ]; do
    case "$1" in
        --server-deb) SERVER_DEB=$2; shift 2 ;;
        --agones-deb) AGONES_DEB=$2; shift 2 ;;
        --testclient) TESTCLIENT=$2; shift 2 ;;
        --agones) AGONES=$2; shift 2 ;;
        *) echo "usage: $0 --server-deb PATH --agones-deb PATH --testclient PATH --agones DIR" >&2; exit 2 ;;
    esac
done
repo=$(cd "$(dirname "$0")/../.." && pwd)
run_id="lumdra-agones-image-$$-$(date +%s)"
base="localhost/$run_id-base:latest"
image="localhost/$run_id-image:latest"
game="$run_id-game"
stopped="$run_id-stopped"
sdk="$run_id-sdk"
work=$(mktemp -d /tmp/lumdra_agones_image.XXXXXX)
status=1

log() { echo "test_image: $*"; }
fail() {
    log "FAIL: $*"
    for c in "$game" "$sdk" "$stopped"; do
        echo "--- podman logs $c"
        podman logs "$c" 2>&1 | grep -v 'Health Ping\|Gameserver update\|Health stream' | tail -20
    done
    exit 1
}
cleanup() {
    # The sidecar uses the game container's network: it goes first.
    podman rm -f -t 0 "$sdk" >/dev/null 2>&1
    podman rm -f -t 0 "$game" "$stopped" >/dev/null 2>&1
    podman rmi -f "$image" "$base" >/dev/null 2>&1
    rm -rf "$work"
    log "removed $game, $sdk, $stopped, $image, $base"
}
trap 'status=$?; cleanup; exit $status' EXIT

wait_for() {
    local seconds=$1 what=$2
    shift 2
    local end=$((SECONDS + seconds))
    while [ $SECONDS -le $end ]; do
        "$@" && return 0
        sleep 0.2
    done
    fail "timed out after ${seconds}s waiting for $what"
}

# The SDK server goes into the sidecar container from a folder of its own,
# executable even when the shared copy lost its execute bits.
mkdir -p "$work/sdk"
cp "$AGONES/sdk-server" "$work/sdk/sdk-server" && chmod 755 "$work/sdk" "$work/sdk/sdk-server" || fail "copy the SDK server"

log "base image and build"
sh "$repo/packaging/import-base.sh" "$base" >/dev/null || fail "base image"
mkdir -p "$work/image"
cp "$SERVER_DEB" "$work/image/lumdra-server.deb"
cp "$AGONES_DEB" "$work/image/lumdra-agones.deb"
timeout 900 podman build --quiet --pull=never --build-arg "BASE=$base" --target agones \
    -f "$repo/packaging/Containerfile" -t "$image" "$work/image" >/dev/null || fail "podman build"
[ "$(podman image inspect -f '{{index .Config.Entrypoint 0}}' "$image")" = /usr/bin/lumdra_agones ] ||
    fail "the entry point is not lumdra_agones"

port=$(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
log "the game container (default arguments), then the SDK server beside it"
podman run -d --quiet --name "$game" -p "127.0.0.1:$port:5030/udp" "$image" >/dev/null || fail "podman run game"
[ "$(podman inspect -f '{{.Config.User}}' "$game")" = lumdra ] || fail "the image does not run as lumdra"
game_says() { podman logs "$game" 2>&1 | grep -qF -- "$1"; }
wait_for 30 "the server's banner" game_says "Listening on port 5030, waiting for 2 players"
podman run -d --quiet --name "$sdk" --network "container:$game" -v "$work/sdk:/agones:ro" \
    --entrypoint /agones/sdk-server "$image" \
    --local --address localhost --http-port 9358 --grpc-port 9357 --timeout 120 >/dev/null || fail "podman run sdk"
wait_for 30 "Ready" game_says "lumdra_agones: Ready: the GameServer takes players"

log "a game from this host through 127.0.0.1:$port"
timeout 60 "$TESTCLIENT" -q 127.0.0.1 "$port" >"$work/testclient.out" 2>&1 || {
    cat "$work/testclient.out"
    fail "game through the image"
}
exited() { [ "$(podman inspect -f '{{.State.Status}}' "$game")" = exited ]; }
wait_for 30 "the game container to end" exited
code=$(podman inspect -f '{{.State.ExitCode}}' "$game")
[ "$code" = 0 ] || fail "the game container ended with status $code"
sdk_log=$(podman logs "$sdk" 2>&1)
for message in "Ready request has been received!" "Allocate request has been received!" \
    "Shutdown request has been received!" "Health Ping Received!"; do
    grep -qF "\"message\":\"$message\"" <<<"$sdk_log" || fail "the SDK server never logged $message"
done
grep -qF '"values":{"key":"state","value":"over"}' <<<"$sdk_log" || fail "no state label over"
log "PASS: Ready, Allocated, labels, health, Shutdown, exit 0"

log "podman stop in the middle of a game"
podman run -d --quiet --name "$stopped" -p "127.0.0.1:$port:5030/udp" "$image" >/dev/null || fail "podman run"
stopped_says() { podman logs "$stopped" 2>&1 | grep -qF -- "$1"; }
wait_for 30 "the second server's banner" stopped_says "Listening on port 5030, waiting for 2 players"
timeout 120 "$TESTCLIENT" -q -t 100000 127.0.0.1 "$port" >"$work/playing.out" 2>&1 &
client=$!
wait_for 20 "the game's start" stopped_says "beginning game"
podman stop -t 20 "$stopped" >/dev/null || fail "podman stop"
wait "$client"
client_status=$?
# lumdra_testclient's 6: the server shut the game down (PKT_SHUTDOWN).
[ "$client_status" = 6 ] || { cat "$work/playing.out"; fail "the players' test client ended with $client_status, not 6"; }
stopped_says "lumdra_agones: SIGTERM received; passed on to the server" || fail "SIGTERM was not passed on"
code=$(podman inspect -f '{{.State.ExitCode}}' "$stopped")
[ "$code" = 1 ] || fail "the stopped container ended with status $code, not the server's 1"
log "PASS: SIGTERM passed on, the players told PKT_SHUTDOWN, status 1"
