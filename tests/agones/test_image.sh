#!/bin/bash
# The "agones" image target as a GameServer pod runs it: the image with
# lumdra_agones as its entry point and its default arguments, and an Agones
# SDK server beside it in a second container sharing its network (as the
# sidecar shares the pod's), started after it as a sidecar may be: the
# stand-in (--api, in a Debian container with python3) or the real one
# (--agones). The image runs as the numeric user 5030, and
# `make image-agones-archive` writes it as a docker-archive under the name
# the manifests' image component gives. A game
# played from this host through the published port must take the
# GameServer through Ready, Allocated and Shutdown, and the container must
# end with status 0. Then `podman stop` (what a pod's deletion does) on a
# second one in the middle of a game: the adapter, as PID 1, passes SIGTERM
# on and the players get PKT_SHUTDOWN.
#
# usage: test_image.sh --server-deb PATH --agones-deb PATH --testclient PATH
#                      (--api DIR | --agones DIR)
# Every container and image it makes carries a name unique to this run and
# is removed, by name, however it ends.
set -u

SERVER_DEB=""
AGONES_DEB=""
TESTCLIENT=""
AGONES=""
API=""

ME=test_image
# shellcheck source=tests/support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"

parse_args "--server-deb SERVER_DEB --agones-deb AGONES_DEB --testclient TESTCLIENT --agones AGONES --api API" "$@" ||
    { echo "usage: $0 --server-deb PATH --agones-deb PATH --testclient PATH (--api DIR | --agones DIR)" >&2; exit 2; }
[ -n "$AGONES$API" ] || bad_usage "--api DIR or --agones DIR"
run_id=$(run_name lumdra-agones-image)
base="localhost/$run_id-base:latest"
image="localhost/$run_id-image:latest"
game="$run_id-game"
stopped="$run_id-stopped"
sdk="$run_id-sdk"
standin="localhost/$run_id-standin:latest"
make_work lumdra_agones_image

# On the way out: after a failure the containers' logs, then every container
# and image of the run goes, by name.
remove_all() {
    local c
    if [ "$1" -ne 0 ]; then
        for c in "$game" "$sdk" "$stopped"; do
            echo "--- podman logs $c"
            podman logs "$c" 2>&1 | grep -v 'Health Ping\|Gameserver update\|Health stream' | tail -20
        done
    fi
    # The sidecar uses the game container's network: it goes first.
    remove_containers "$sdk"
    remove_containers "$game" "$stopped"
    remove_images "$image" "$standin" "$base"
    say "removed $game, $sdk, $stopped, $image, $standin, $base"
}
at_exit remove_all

wait_for() {  # seconds, what, command...
    local seconds=$1 what=$2
    shift 2
    wait_until "$seconds" "$@" || die "timed out after ${seconds}s waiting for $what"
}

say "base image and build"
sh "$REPO/packaging/import-base.sh" "$base" >/dev/null || die "base image"
mkdir -p "$WORK/image"
cp "$SERVER_DEB" "$WORK/image/lumdra-server.deb"
cp "$AGONES_DEB" "$WORK/image/lumdra-agones.deb"
build_image "$image" "$base" agones "$WORK/image" || die "podman build"
[ "$(podman image inspect -f '{{index .Config.Entrypoint 0}}' "$image")" = /usr/bin/lumdra_agones ] ||
    die "the entry point is not lumdra_agones"

say "make image-agones-archive: the docker-archive a node imports"
make -s -C "$REPO" -o image-agones image-agones-archive AGONES_IMAGE="$image" AGONES_ARCHIVE="$WORK/archive.tar" ||
    die "make image-agones-archive"
node_image=$(python3 - "$REPO/packaging/agones/image/kustomization.yaml" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
print("%s:%s" % (re.search(r"newName: *(\S+)", text).group(1), re.search(r"newTag: *(\S+)", text).group(1)))
EOF
)
python3 - "$WORK/archive.tar" "$node_image" <<'EOF' || die "the archive is not the image under $node_image"
import json, sys, tarfile
archive = tarfile.open(sys.argv[1])
manifest = json.load(archive.extractfile("manifest.json"))
assert len(manifest) == 1 and manifest[0]["RepoTags"] == [sys.argv[2]], manifest
config = json.load(archive.extractfile(manifest[0]["Config"]))["config"]
assert config["User"] == "5030:5030", config["User"]
assert config["Entrypoint"] == ["/usr/bin/lumdra_agones"], config["Entrypoint"]
assert all(name in archive.getnames() for name in manifest[0]["Layers"])
EOF
say "PASS: $WORK/archive.tar holds $node_image, user 5030:5030"

# The sidecar: the real SDK server from a folder of its own (executable even
# when the shared copy lost its execute bits), or the stand-in in a Debian
# container with python3.
if [ -n "$AGONES" ]; then
    mkdir -p "$WORK/sdk"
    cp "$AGONES/sdk-server" "$WORK/sdk/sdk-server" && chmod 755 "$WORK/sdk" "$WORK/sdk/sdk-server" || die "copy the SDK server"
    sidecar=(-v "$WORK/sdk:/agones:ro" --entrypoint /agones/sdk-server "$image"
             --local --address localhost --http-port 9358 --grpc-port 9357 --timeout 120)
else
    mkdir -p "$WORK/standin/api"
    cp "$REPO/tests/agones/sdk_standin.py" "$WORK/standin/" && cp "$API"/*.json "$WORK/standin/api/" &&
        chmod -R a+rX "$WORK/standin" || die "copy the stand-in"
    printf 'FROM %s\nRUN apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3 >/dev/null && apt-get clean && rm -rf /var/lib/apt/lists/*\n' \
        "$base" >"$WORK/standin.Containerfile"
    podman build --quiet -f "$WORK/standin.Containerfile" -t "$standin" "$WORK/standin" >/dev/null || die "the stand-in's image"
    sidecar=(-v "$WORK/standin:/standin:ro" "$standin" python3 /standin/sdk_standin.py
             --api /standin/api --version 1.56.0 --http-port 9358 --counter players=1000)
fi

port=$(free_port udp)
say "the game container (default arguments), then the SDK server beside it"
podman run -d --quiet --name "$game" -p "127.0.0.1:$port:5030/udp" "$image" >/dev/null || die "podman run game"
[ "$(container_user "$game")" = 5030:5030 ] || die "the image does not run as user 5030"
wait_for 30 "the server's banner" container_says "$game" "Listening on port 5030, waiting for 2 players"
podman run -d --quiet --name "$sdk" --network "container:$game" "${sidecar[@]}" >/dev/null || die "podman run sdk"
wait_for 30 "Ready" container_says "$game" "lumdra_agones: Ready: the GameServer takes players"

say "a game from this host through 127.0.0.1:$port"
timeout 60 "$TESTCLIENT" -q 127.0.0.1 "$port" >"$WORK/testclient.out" 2>&1 || {
    cat "$WORK/testclient.out"
    die "game through the image"
}
wait_for 30 "the game container to end" container_exited "$game"
code=$(container_status "$game")
[ "$code" = 0 ] || die "the game container ended with status $code"
sdk_log=$(podman logs "$sdk" 2>&1)
for message in "Ready request has been received!" "Allocate request has been received!" \
    "Shutdown request has been received!" "Health Ping Received!"; do
    grep -qF "\"message\":\"$message\"" <<<"$sdk_log" || die "the SDK server never logged $message"
done
grep -qF '"values":{"key":"state","value":"over"}' <<<"$sdk_log" || die "no state label over"
say "PASS: Ready, Allocated, labels, health, Shutdown, exit 0"

say "podman stop in the middle of a game"
podman run -d --quiet --name "$stopped" -p "127.0.0.1:$port:5030/udp" "$image" >/dev/null || die "podman run"
wait_for 30 "the second server's banner" container_says "$stopped" "Listening on port 5030, waiting for 2 players"
spawn timeout 120 "$TESTCLIENT" -q -t 100000 127.0.0.1 "$port" >"$WORK/playing.out" 2>&1
client=$CHILD
wait_for 20 "the game's start" container_says "$stopped" "beginning game"
# What the container's memory cgroup holds in a game (the adapter, the
# server and the page cache of the files they use), against the Fleet's
# request.
say "memory in a game: $(podman stats --no-stream --format '{{.MemUsage}}' "$stopped" 2>/dev/null)"
podman stop -t 20 "$stopped" >/dev/null || die "podman stop"
reap "$client"
client_status=$?
# lumdra_testclient's 6: the server shut the game down (PKT_SHUTDOWN).
[ "$client_status" = 6 ] || { cat "$WORK/playing.out"; die "the players' test client ended with $client_status, not 6"; }
container_says "$stopped" "lumdra_agones: SIGTERM received; passed on to the server" || die "SIGTERM was not passed on"
code=$(container_status "$stopped")
[ "$code" = 1 ] || die "the stopped container ended with status $code, not the server's 1"
say "PASS: SIGTERM passed on, the players told PKT_SHUTDOWN, status 1"
