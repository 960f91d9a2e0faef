#!/bin/bash
# The package as an operator meets it: a Debian bookworm system made with
# mmdebstrap and booted under podman with systemd as PID 1, the .deb
# installed there with apt, two game services played by the test client, the
# service's lifecycle and sandbox checked; then the container image built on
# the same root file system and a game played through its port mapping.
#
#   tests/package/run.sh PACKAGE.deb HOST_TESTCLIENT
#
# Every container and image it makes carries a name unique to this run and
# is removed by that name when the script ends, however it ends. Every wait
# is bounded.
set -euo pipefail

deb=$(realpath "$1")
testclient=$(realpath "$2")
repo=$(cd "$(dirname "$0")/../.." && pwd)
export CONTAINERS_CONF="${CONTAINERS_CONF:-$repo/packaging/containers.conf}"

run_id="lumdra-pkgtest-$$-$(date +%s)"
base="localhost/$run_id-base:latest"
image="localhost/$run_id-image:latest"
system="$run_id-systemd"
imaged="$run_id-image-run"
work=$(mktemp -d "/tmp/$run_id.XXXXXX")
started=$(date +%s)

log() { printf '[test-package %4ds] %s\n' "$(($(date +%s) - started))" "$*"; }
fail() {
    log "FAIL: $*"
    exit 1
}

cleanup() {
    status=$?
    set +e
    if [ "$status" -ne 0 ] && podman container exists "$system" 2>/dev/null; then
        log "journal of the system container, for the failure above:"
        podman exec "$system" journalctl --no-pager -n 80 -u 'lumdra_server@*' 2>/dev/null
    fi
    podman rm -f -t 0 "$system" "$imaged" >/dev/null 2>&1
    podman rmi -f "$image" "$base" >/dev/null 2>&1
    rm -rf "$work"
    log "removed $system, $imaged, $image, $base ($( [ "$status" -eq 0 ] && echo passed || echo failed ))"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls `command...` until it succeeds, at most `seconds`.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$(($(date +%s) + seconds))
    while ! "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "no $what within ${seconds}s"
        sleep 0.2
    done
}

in_system() { podman exec "$system" "$@"; }
unit_prop() { in_system systemctl show -P "$2" "lumdra_server@$1.service"; }
unit_active() { [ "$(unit_prop "$1" ActiveState)" = active ] && [ "$(unit_prop "$1" MainPID)" != 0 ]; }
unit_state_is() { [ "$(unit_prop "$1" ActiveState)" = "$2" ]; }
journal_has() { in_system journalctl --no-pager -u "lumdra_server@$1.service" | grep -qF -- "$2"; }
journal_count() { in_system journalctl --no-pager -u "lumdra_server@$1.service" | grep -cF -- "$2" || true; }
# A server restarted after its game listens again: its banner has appeared
# `n` times.
banners_at_least() { [ "$(journal_count "$1" "Listening on port $1")" -ge "$2" ]; }

# Runs the test client with a bound on its own run time; prints its output.
play() {
    local out=$1
    shift
    local rc=0
    timeout 120 "$@" >"$out" 2>&1 || rc=$?
    sed 's/^/    /' "$out"
    return "$rc"
}
expect_clean_game() {
    grep -q "^Lockstep: every player received identical commands for all" "$1" || fail "no clean lockstep in $1"
    grep -q "^Game played cleanly.$" "$1" || fail "game not clean in $1"
}

# A UDP port on 127.0.0.1 that nothing uses now, from $1 upwards. Podman's
# port mappings hold no socket on the host, so callers start each search
# past the ports they have already handed out.
free_udp_port() {
    local port
    for port in $(seq "$1" $(($1 + 100))); do
        if [ -z "$(ss -Hlun "sport = :$port")" ]; then
            echo "$port"
            return 0
        fi
    done
    fail "no free UDP port in $1..$(($1 + 100))"
}

log "1. package $deb"
[ -f "$deb" ] || fail "no package at $deb"

log "2. root file system: Debian bookworm with systemd and apt (mmdebstrap)"
timeout 900 mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus \
    bookworm "$work/rootfs.tar" || fail "mmdebstrap"
timeout 300 podman import --quiet "$work/rootfs.tar" "$base" >/dev/null || fail "podman import"
rm -f "$work/rootfs.tar"

log "   image build on that root file system"
mkdir -p "$work/image"
cp "$deb" "$work/image/lumdra-server.deb"
timeout 900 podman build --quiet --pull=never --build-arg "BASE=$base" \
    -f "$repo/packaging/Containerfile" -t "$image" "$work/image" >/dev/null || fail "podman build"

log "   booting it with systemd as PID 1"
# The two game ports are published on 127.0.0.1, so the host plays them
# through the container's network without sending to its address.
port_5030=$(free_udp_port 25030)
port_5031=$(free_udp_port $((port_5030 + 1)))
# --privileged: the service's sandbox makes namespaces of its own.
podman run -d --quiet --name "$system" --hostname "$run_id" --privileged --systemd=always \
    -p "127.0.0.1:$port_5030:5030/udp" -p "127.0.0.1:$port_5031:5031/udp" \
    "$base" /sbin/init >/dev/null
running() { in_system systemctl is-system-running 2>/dev/null | grep -Eq '^(running|degraded)$'; }
wait_for 120 "systemd running in $system" running

log "3. apt install of the package inside"
in_system dpkg-query -W -f='${Package}\n' | sort >"$work/before"
before_count=$(wc -l <"$work/before")
before_kb=$(in_system dpkg-query -W -f='${Installed-Size}\n' | awk '{s+=$1} END {print s}')
podman cp "$deb" "$system:/tmp/lumdra-server.deb"
timeout 600 podman exec -e DEBIAN_FRONTEND=noninteractive "$system" sh -c \
    'apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/lumdra-server.deb' \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
in_system dpkg-query -W -f='${Package}\n' | sort >"$work/after"
after_count=$(wc -l <"$work/after")
after_kb=$(in_system dpkg-query -W -f='${Installed-Size}\n' | awk '{s+=$1} END {print s}')
log "   the package brought $((after_count - before_count)) packages (itself included), $(((after_kb - before_kb) / 1024)) MiB installed:"
comm -13 "$work/before" "$work/after" | tr '\n' ' ' | fold -s -w 76 | sed 's/^/    /'
echo
for file in /usr/bin/lumdra_server /usr/bin/lumdra_testclient \
    /usr/share/man/man1/lumdra_server.1.gz /usr/share/man/man1/lumdra_testclient.1.gz \
    /usr/share/doc/lumdra-server/README.md /usr/share/doc/lumdra-server/protocol.md \
    /usr/share/doc/lumdra-server/lumdra_server.cfg /usr/share/doc/lumdra-server/copyright \
    /usr/lib/systemd/system/lumdra_server@.service /etc/lumdra_server/5030.conf; do
    in_system test -s "$file" || fail "the package did not install $file"
done
in_system dpkg-query -W -f='${Conffiles}\n' lumdra-server | grep -q /etc/lumdra_server/5030.conf ||
    fail "5030.conf is not a conffile"

log "   two instances: 5030 with the shipped options, 5031 with its own"
in_system sh -c 'echo "OPTIONS=\"-N 3 -x 1 -s 4 -w maps.wad\"" > /etc/lumdra_server/5031.conf'
in_system systemctl start lumdra_server@5030 lumdra_server@5031
wait_for 30 "lumdra_server@5030 banner" journal_has 5030 "Listening on port 5030, waiting for 2 players"
wait_for 30 "lumdra_server@5031 banner" journal_has 5031 "Listening on port 5031, waiting for 3 players"
# The shipped options are all understood (an unknown letter would only be
# reported, and the rest of the line ignored).
journal_has 5030 "illegal option" && fail "the shipped options hold an unknown option"
journal_has 5030 "option requires an argument" && fail "the shipped options miss an argument"
log "4. a full game on each instance, from the host through 127.0.0.1:$port_5030 and :$port_5031"
play "$work/g5030" "$testclient" -q 127.0.0.1 "$port_5030" || fail "game on 5030"
expect_clean_game "$work/g5030"
grep -q "^Joined 2 players: slots 0 1$" "$work/g5030" || fail "5030 slots"
play "$work/g5031" "$testclient" -q -r 0 -t 500 127.0.0.1 "$port_5031" || fail "game on 5031"
expect_clean_game "$work/g5031"
grep -q "^Setup: players 3, skill 3, .*extra_tics 1$" "$work/g5031" || fail "5031 setup"
grep -q "^Wads: maps.wad$" "$work/g5031" || fail "5031 wads"
for port in 5030 5031; do
    journal_has "$port" "Join by  (channel 0) as player 0" || fail "no join line in the journal of $port"
    journal_has "$port" "All players joined, beginning game." || fail "no game start in the journal of $port"
done

log "   each instance comes back for the next game"
for port in 5030 5031; do
    wait_for 30 "lumdra_server@$port restarted" banners_at_least "$port" 2
    wait_for 30 "lumdra_server@$port active" unit_active "$port"
    [ "$(unit_prop "$port" NRestarts)" -ge 1 ] || fail "$port was not restarted"
done
log "   second game on 5030, with the client the package installed, inside the container"
play "$work/g5030b" podman exec "$system" lumdra_testclient -q 127.0.0.1 5030 || fail "second game on 5030"
expect_clean_game "$work/g5030b"

log "   systemctl stop tells the joined client PKT_SHUTDOWN; the unit ends inactive, not failed"
wait_for 30 "lumdra_server@5031 active" unit_active 5031
starts=$(journal_count 5031 "All players joined, beginning game.")
timeout 120 "$testclient" -q -t 1000000 127.0.0.1 "$port_5031" >"$work/stopped" 2>&1 &
client=$!
game_running() { [ "$(journal_count 5031 "All players joined, beginning game.")" -gt "$starts" ]; }
wait_for 30 "a running game on 5031" game_running
in_system systemctl stop lumdra_server@5031
rc=0
wait "$client" || rc=$?
sed 's/^/    /' "$work/stopped"
[ "$rc" -eq 6 ] || fail "test client ended with $rc, not 6 (shut down)"
grep -q "shut the game down (PKT_SHUTDOWN)" "$work/stopped" || fail "no PKT_SHUTDOWN reported"
journal_has 5031 "Received signal: signal 15" || fail "no signal line in the journal"
[ "$(unit_prop 5031 ActiveState)" = inactive ] || fail "5031 is $(unit_prop 5031 ActiveState)"
[ "$(unit_prop 5031 Result)" = success ] || fail "5031 result $(unit_prop 5031 Result)"
in_system systemctl is-failed --quiet lumdra_server@5031 && fail "5031 reported failed"

log "   bad options leave the unit failed, with no restart loop"
in_system sh -c 'echo "OPTIONS=\"-N 9\"" > /etc/lumdra_server/5032.conf'
in_system systemctl start lumdra_server@5032 || true
wait_for 30 "lumdra_server@5032 failed" unit_state_is 5032 failed
[ "$(unit_prop 5032 ExecMainStatus)" = 255 ] || fail "5032 exit status $(unit_prop 5032 ExecMainStatus)"
# The unit would restart within its RestartSec (500 ms): watch it well past
# that and see it stay down.
for _ in $(seq 1 15); do
    [ "$(unit_prop 5032 ActiveState)" = failed ] || fail "5032 left the failed state"
    [ "$(unit_prop 5032 NRestarts)" = 0 ] || fail "5032 was restarted"
    sleep 0.2
done

log "5. systemd-analyze security"
in_system systemd-analyze security --no-pager lumdra_server@5030.service >"$work/security" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for lumdra_server@5030.service: \([0-9.]*\).*/\1/p' "$work/security")
[ -n "$exposure" ] || { cat "$work/security"; fail "no exposure figure"; }
log "   exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { cat "$work/security"; fail "exposure $exposure above 2.0"; }

log "6. the image, with a port mapping"
host_port=$(free_udp_port $((port_5031 + 1)))
podman run -d --quiet --name "$imaged" -p "127.0.0.1:$host_port:5030/udp" "$image" >/dev/null
image_listening() { podman logs "$imaged" 2>&1 | grep -q "Listening on port 5030"; }
wait_for 30 "the image's banner" image_listening
[ "$(podman inspect -f '{{.Config.User}}' "$imaged")" = lumdra ] || fail "image does not run as lumdra"
play "$work/gimage" "$testclient" -q 127.0.0.1 "$host_port" || fail "game through the image"
expect_clean_game "$work/gimage"
exited() { [ "$(podman inspect -f '{{.State.Status}}' "$imaged")" = exited ]; }
wait_for 30 "the image's server to end after its game" exited
[ "$(podman inspect -f '{{.State.ExitCode}}' "$imaged")" = 0 ] || fail "image exit status"

log "7. passed in $(($(date +%s) - started))s"
