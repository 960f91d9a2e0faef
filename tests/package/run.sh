#!/bin/bash
# The package as an operator meets it: a Debian bookworm system made with
# mmdebstrap and booted under podman with systemd as PID 1, the .deb
# installed there with the operating guide's own apt command, two game services
# played by the test client, the service's states, watchdog, signals,
# lifecycle and sandbox checked; -b :: and -b with an address, the status of
# a window everyone left and of a stalled game, warnings in the journal, the
# instance check's messages, lumdra_servers (table, JSON, Prometheus) and
# drain; the package removed, installed again, upgraded during a game (idle
# instances restarted, others left alone) and purged; then the container image built on the
# same root file system and a game played through its port mapping. The
# operating guide's figures (what apt adds, the installed size, the
# libraries, the image's size) are measured here and must match what it says.
#
#   tests/package/run.sh PACKAGE.deb HOST_TESTCLIENT
#
# Every container and image it makes carries a name unique to this run and
# is removed by that name when the script ends, however it ends. Every wait
# is bounded.
set -euo pipefail

ME=test-package
STARTED=$(date +%s)
# shellcheck source=tests/support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"

deb=$(realpath "$1")
testclient=$(realpath "$2")
export CONTAINERS_CONF="${CONTAINERS_CONF:-$REPO/packaging/containers.conf}"

run_id=$(run_name lumdra-pkgtest)
base="localhost/$run_id-base:latest"
slim="localhost/$run_id-slim:latest"
image="localhost/$run_id-image:latest"
system="$run_id-systemd"
imaged="$run_id-image-run"
make_work "$run_id"

# On the way out: after a failure the services' journal, then every
# container and image of the run goes, by name.
remove_all() {
    if [ "$1" -ne 0 ] && podman container exists "$system" 2>/dev/null; then
        say "journal of the system container, for the failure above:"
        podman exec "$system" journalctl --no-pager -n 80 -u 'lumdra_server@*' 2>/dev/null
    fi
    remove_containers "$system" "$imaged"
    remove_images "$image" "$base" "$slim"
    say "removed $system, $imaged, $image, $base ($( [ "$1" -eq 0 ] && echo passed || echo failed ))"
}
at_exit remove_all

# Polls `command...` until it succeeds, at most `seconds`.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    wait_until "$seconds" "$@" >/dev/null 2>&1 || die "no $what within ${seconds}s"
}

in_system() { podman exec "$system" "$@"; }
unit_prop() { in_system systemctl show -P "$2" "lumdra_server@$1.service"; }
unit_active() { [ "$(unit_prop "$1" ActiveState)" = active ] && [ "$(unit_prop "$1" MainPID)" != 0 ]; }
unit_state_is() { [ "$(unit_prop "$1" ActiveState)" = "$2" ]; }
journal_has() { in_system journalctl --no-pager -u "lumdra_server@$1.service" | grep -qF -- "$2"; }
# journald may take a moment to pass a line on: wait for it, boundedly.
journal_shows() { wait_for 15 "\"$2\" in the journal of lumdra_server@$1" journal_has "$1" "$2"; }
status_of_is() { in_system systemctl show -P StatusText "lumdra_server@$1.service" | grep -Eq -- "$2"; }
warning_has() { in_system journalctl --no-pager -p warning -u "lumdra_server@$1.service" | grep -qF -- "$2"; }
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
# game_on INSTANCE HOST_PORT OUTPUT CLIENT_ARGS...: once the instance is
# active, the test client plays a game there in the background (pid in
# CLIENT); returns when the game has begun.
game_on() {
    local port=$1 host_port=$2 out=$3 starts
    shift 3
    wait_for 30 "lumdra_server@$port active" unit_active "$port"
    starts=$(journal_count "$port" "All players joined, beginning game.")
    spawn timeout 120 "$testclient" "$@" 127.0.0.1 "$host_port" >"$out" 2>&1
    CLIENT=$CHILD
    wait_for 30 "a running game on $port" games_begun_above "$port" "$starts"
}
# expect_shut_down OUTPUT SIGNAL_NUMBER CAUSE: the game's client (CLIENT)
# ends with status 6, told PKT_SHUTDOWN, and the journal of 5031 shows the
# signal. CAUSE names what ended the game in failures ("" for a stop).
expect_shut_down() {
    local out=$1 signo=$2 after="" missing="no PKT_SHUTDOWN reported" rc=0
    [ -z "$3" ] || { after=" after $3"; missing="no PKT_SHUTDOWN after $3"; }
    reap "$CLIENT" || rc=$?
    sed 's/^/    /' "$out"
    [ "$rc" -eq 6 ] || die "test client ended with $rc$after, not 6 (shut down)"
    grep -q "shut the game down (PKT_SHUTDOWN)" "$out" || die "$missing"
    journal_shows 5031 "Received signal: signal $signo"
}
games_begun_above() { [ "$(journal_count "$1" "All players joined, beginning game.")" -gt "$2" ]; }
expect_clean_game() {
    grep -q "^Lockstep: every player received identical commands for all" "$1" || die "no clean lockstep in $1"
    grep -q "^Game played cleanly.$" "$1" || die "game not clean in $1"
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
    die "no free UDP port in $1..$(($1 + 100))"
}

say "1. package $deb"
[ -f "$deb" ] || die "no package at $deb"

say "2. root file system: Debian bookworm with systemd and apt (mmdebstrap)"
timeout 900 mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus \
    bookworm "$WORK/rootfs.tar" || die "mmdebstrap"
timeout 300 podman import --quiet "$WORK/rootfs.tar" "$base" >/dev/null || die "podman import"
rm -f "$WORK/rootfs.tar"

say "   image build on a slim bookworm base, as make image makes it"
timeout 900 sh "$REPO/packaging/import-base.sh" "$slim" >/dev/null || die "slim base"
mkdir -p "$WORK/image"
cp "$deb" "$WORK/image/lumdra-server.deb"
build_image "$image" "$slim" server "$WORK/image" || die "podman build"

say "   booting it with systemd as PID 1"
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

say "3. the package installed inside with the guide's own command"
guide="$REPO/docs/operating.md"
# The operating guide tells operators to run exactly this (recommends and all).
guide_command=$(grep -m1 -E '^sudo apt install \./build-package/lumdra-server_[0-9.]+_amd64\.deb$' "$guide") ||
    die "docs/operating.md has no 'sudo apt install ./build-package/lumdra-server_<version>_amd64.deb' line"
say "   docs/operating.md: $guide_command"
deb_name=${guide_command##*/}
[ "$deb_name" = "$(basename "$deb")" ] || die "docs/operating.md installs $deb_name, the package is $(basename "$deb")"
in_system dpkg-query -W -f='${Package}\n' | sort >"$WORK/before"
in_system mkdir -p /tmp/build-package
podman cp "$deb" "$system:/tmp/build-package/$deb_name"
# The same command, run as root in /tmp, where ./build-package holds the
# package, answering yes.
timeout 600 podman exec -w /tmp -e DEBIAN_FRONTEND=noninteractive "$system" sh -c \
    "apt-get update -qq && ${guide_command#sudo } -y" >"$WORK/apt.log" 2>&1 ||
    { cat "$WORK/apt.log"; die "apt install"; }
in_system dpkg-query -W -f='${Package}\n' | sort >"$WORK/after"
added=$(comm -13 "$WORK/before" "$WORK/after" | wc -l)
newly=$(sed -n 's/.* \([0-9]*\) newly installed.*/\1/p' "$WORK/apt.log")
[ "$added" = "$newly" ] || die "apt said $newly newly installed, dpkg shows $added new"
# apt's own figure: "After this operation, 96.6 MB of additional disk space will be used."
apt_mb=$(sed -n 's/^After this operation, \([0-9.,]*\) \([kMG]\)B of additional disk space.*/\1 \2/p' "$WORK/apt.log" |
    awk '{ v = $1; gsub(",", "", v); if ($2 == "k") v /= 1000; if ($2 == "G") v *= 1000; printf "%.1f", v }')
[ -n "$apt_mb" ] || { cat "$WORK/apt.log"; die "no disk space figure from apt"; }
package_kib=$(in_system dpkg-query -W -f='${Installed-Size}' lumdra-server)
libraries=$(in_system ldd /usr/bin/lumdra_server | wc -l)
say "   apt added $added package(s) (itself included), $apt_mb MB; the package is $package_kib KiB; the server loads $libraries libraries:"
comm -13 "$WORK/before" "$WORK/after" | tr '\n' ' ' | fold -s -w 76 | sed 's/^/    /'
echo

FIGURES_DOC=docs/operating.md
figures_agree() {
    [ ! -s "$WORK/figures_off" ] || die "$(cat "$WORK/figures_off"): update docs/operating.md"
}
# The first figure in the guide (read as one line, so a sentence may wrap)
# matching the pattern; empty when there is none.
guide_figure() {
    tr '\n' ' ' <"$guide" | grep -oE "$1" | head -n1 | grep -oE '[0-9]+(\.[0-9]+)?' | head -n1 || true
}
near "$added" "$(guide_figure 'installs \*\*[0-9]+ packages?\*\*')" "packages added:" 2
near "$apt_mb" "$(guide_figure 'reports \*\*[0-9.]+ MB\*\* of additional disk space')" "MB apt adds:" 0.2
near "$package_kib" "$(guide_figure 'The package itself is \*\*[0-9]+ KiB\*\* installed')" "KiB installed:" 10
near "$libraries" "$(guide_figure 'loads \*\*[0-9]+ shared libraries\*\*')" "libraries:" 1
figures_agree

for file in /usr/bin/lumdra_server /usr/bin/lumdra_testclient /usr/bin/lumdra_servers \
    /usr/share/man/man1/lumdra_server.1.gz /usr/share/man/man1/lumdra_testclient.1.gz \
    /usr/share/man/man1/lumdra_servers.1.gz \
    /usr/share/doc/lumdra-server/README.md /usr/share/doc/lumdra-server/protocol.md \
    /usr/share/doc/lumdra-server/operating.md /usr/share/doc/lumdra-server/security.md \
    /usr/share/doc/lumdra-server/lumdra_server.cfg /usr/share/doc/lumdra-server/copyright \
    /usr/lib/systemd/system/lumdra_server@.service /etc/lumdra_server/5030.conf \
    /usr/libexec/lumdra_server/check-instance /usr/share/lumdra_server/wireshark/lumdra_server.lua; do
    in_system test -s "$file" || die "the package did not install $file"
done
in_system dpkg-query -W -f='${Conffiles}\n' lumdra-server | grep -q /etc/lumdra_server/5030.conf ||
    die "5030.conf is not a conffile"

say "   two instances: 5030 with the shipped options, 5031 with its own"
in_system sh -c 'echo "OPTIONS=\"-N 3 -x 1 -s 4 -w maps.wad\"" > /etc/lumdra_server/5031.conf'
in_system systemctl start lumdra_server@5030 lumdra_server@5031
wait_for 30 "lumdra_server@5030 banner" journal_has 5030 "Listening on port 5030, waiting for 2 players"
wait_for 30 "lumdra_server@5031 banner" journal_has 5031 "Listening on port 5031, waiting for 3 players"
# The shipped options are all understood (an unknown letter would only be
# reported, and the rest of the line ignored).
journal_has 5030 "illegal option" && die "the shipped options hold an unknown option"
journal_has 5030 "option requires an argument" && die "the shipped options miss an argument"
say "4. a full game on each instance, from the host through 127.0.0.1:$port_5030 and :$port_5031"
play "$WORK/g5030" "$testclient" 127.0.0.1 "$port_5030" || die "game on 5030"
expect_clean_game "$WORK/g5030"
grep -q "^Joined 2 players: slots 0 1$" "$WORK/g5030" || die "5030 slots"
play "$WORK/g5031" "$testclient" -r 0 -t 500 127.0.0.1 "$port_5031" || die "game on 5031"
expect_clean_game "$WORK/g5031"
grep -q "^Setup: players 3, skill 3, .*extra_tics 1$" "$WORK/g5031" || die "5031 setup"
grep -q "^Wads: maps.wad$" "$WORK/g5031" || die "5031 wads"
# The join line names the client's address (here podman's side of the port
# mapping).
journal_has_re() { in_system journalctl --no-pager -u "lumdra_server@$1.service" | grep -qE -- "$2"; }
for port in 5030 5031; do
    wait_for 15 "a join line with an address in the journal of $port" journal_has_re "$port" \
        'Join by [0-9a-f.:]+:[0-9]+ \(channel 0\) as player 0|Join by \[[0-9a-f:.]+\]:[0-9]+ \(channel 0\) as player 0'
    journal_shows "$port" "Game over: "
    journal_shows "$port" "All players joined, beginning game."
done

say "   each instance comes back for the next game"
for port in 5030 5031; do
    wait_for 30 "lumdra_server@$port restarted" banners_at_least "$port" 2
    wait_for 30 "lumdra_server@$port active" unit_active "$port"
    [ "$(unit_prop "$port" NRestarts)" -ge 1 ] || die "$port was not restarted"
done
say "   second game on 5030, with the client the package installed, inside the container"
play "$WORK/g5030b" podman exec "$system" lumdra_testclient 127.0.0.1 5030 || die "second game on 5030"
expect_clean_game "$WORK/g5030b"

say "   systemctl stop tells the joined client PKT_SHUTDOWN; the unit ends inactive, not failed"
game_on 5031 "$port_5031" "$WORK/stopped" -q -t 1000000
in_system systemctl stop lumdra_server@5031
expect_shut_down "$WORK/stopped" 15 ""
[ "$(unit_prop 5031 ActiveState)" = inactive ] || die "5031 is $(unit_prop 5031 ActiveState)"
[ "$(unit_prop 5031 Result)" = success ] || die "5031 result $(unit_prop 5031 Result)"
in_system systemctl is-failed --quiet lumdra_server@5031 && die "5031 reported failed"

say "   bad options leave the unit failed, with no restart loop"
in_system sh -c 'echo "OPTIONS=\"-N 9\"" > /etc/lumdra_server/5032.conf'
in_system systemctl start lumdra_server@5032 || true
wait_for 30 "lumdra_server@5032 failed" unit_state_is 5032 failed
[ "$(unit_prop 5032 ExecMainStatus)" = 255 ] || die "5032 exit status $(unit_prop 5032 ExecMainStatus)"
# The unit would restart within its RestartSec (500 ms): watch it well past
# that and see it stay down.
for _ in $(seq 1 15); do
    [ "$(unit_prop 5032 ActiveState)" = failed ] || die "5032 left the failed state"
    [ "$(unit_prop 5032 NRestarts)" = 0 ] || die "5032 was restarted"
    sleep 0.2
done

say "   journalctl -p err shows the start-up error, and not the banner"
err_has() { in_system journalctl --no-pager -p err -u "lumdra_server@$1.service" | grep -qF -- "$2"; }
wait_for 15 "the start-up error at priority err" err_has 5032 "lumdra_server: -N 9: the player count must be 1 to 4"
in_system journalctl --no-pager -p err -u lumdra_server@5032.service | sed 's/^/    /'
in_system journalctl --no-pager -p err -u lumdra_server@5030.service -u lumdra_server@5032.service >"$WORK/err_all"
grep -E "Listening on port|Player states|Join by|Game over" "$WORK/err_all" && die "routine lines at priority err"

say "   an instance name that is not a port (with and without its options file), an options file that"
say "   sets the port, and a configuration file that is not there fail with the check's message"
port_message="the instance name must be a UDP port number from 1 to 65535, as in lumdra_server@5030, whose options are in /etc/lumdra_server/5030.conf"
in_system systemctl start lumdra_server@game1 || true
wait_for 30 "lumdra_server@game1 failed" unit_state_is game1 failed
journal_shows game1 "lumdra_server@game1: $port_message"
journal_has game1 "Failed to load environment files" && die "game1 failed on its environment file, not the check"
in_system systemctl reset-failed lumdra_server@game1
in_system cp /etc/lumdra_server/5030.conf /etc/lumdra_server/game1.conf
in_system systemctl start lumdra_server@game1 || true
wait_for 30 "lumdra_server@game1 failed" unit_state_is game1 failed
[ "$(journal_count game1 "lumdra_server@game1: $port_message")" -ge 2 ] || die "game1 with its file: no message"
journal_has game1 "Listening on port" && die "lumdra_server@game1 opened a port"
in_system journalctl --no-pager -u lumdra_server@game1.service | grep -F "$port_message" | tail -n 1 | sed 's/^/    /'
in_system sh -c 'echo "OPTIONS=\"-c /etc/lumdra_server/missing.cfg\"" > /etc/lumdra_server/5037.conf'
in_system systemctl start lumdra_server@5037 || true
wait_for 30 "lumdra_server@5037 failed" unit_state_is 5037 failed
journal_shows 5037 "lumdra_server@5037: -c /etc/lumdra_server/missing.cfg in OPTIONS of /etc/lumdra_server/5037.conf: no such file"
journal_has 5037 "fopen:" && die "5037 reached the server"
in_system sh -c 'echo "OPTIONS=\"-N 2 -p 6000\"" > /etc/lumdra_server/5033.conf'
in_system systemctl start lumdra_server@5033 || true
wait_for 30 "lumdra_server@5033 failed" unit_state_is 5033 failed
journal_shows 5033 "take -p out of OPTIONS in /etc/lumdra_server/5033.conf"
journal_has 5033 "Listening on port" && die "lumdra_server@5033 opened a port"

say "   systemctl status shows each state of a game on 5030"
wait_for 30 "lumdra_server@5030 active" unit_active 5030
status_is() { in_system systemctl show -P StatusText lumdra_server@5030.service | grep -q -- "$1"; }
wait_for 10 "the waiting status" status_is '^Waiting for players: 0 of 2 joined$'
# One player of two: the server waits, and says so, for as long as the
# client waits for a game (a full game goes through the states before it in
# milliseconds, too fast to sample from outside).
spawn timeout 60 "$testclient" -n 1 -w 2 127.0.0.1 "$port_5030" >"$WORK/lone" 2>&1
lone=$CHILD
wait_for 20 "the status with one of two joined" status_is '^Waiting for players: 1 of 2 joined'
in_system systemctl status --no-pager lumdra_server@5030.service 2>&1 | grep -F 'Status:' | sed 's/^/    /'
stop "$lone" || true
# The lone player's slot goes with a fresh server.
in_system systemctl restart lumdra_server@5030
wait_for 30 "lumdra_server@5030 active" unit_active 5030
wait_for 10 "the waiting status" status_is '^Waiting for players: 0 of 2 joined$'
# Sampled inside the container, every 20 ms, until the game is over and
# the next server waits again (bounded to about a minute).
spawn podman exec "$system" sh -c 'seen=0; i=0; while [ $i -lt 3000 ]; do
    t=$(systemctl show -P StatusText lumdra_server@5030.service); echo "$t"
    case "$t" in "Game over: "*) seen=1 ;; "Waiting for players: 0 of 2 joined") [ $seen = 1 ] && exit 0 ;; esac
    i=$((i + 1)); sleep 0.02; done' >"$WORK/states" 2>&1
poller=$CHILD
spawn timeout 120 "$testclient" -t 350 127.0.0.1 "$port_5030" >"$WORK/gstates" 2>&1
client=$CHILD
in_game() { in_system systemctl show -P StatusText lumdra_server@5030.service | grep -q '^In game: 2 players, tic '; }
wait_for 30 "the in-game status" in_game
in_system systemctl status --no-pager lumdra_server@5030.service >"$WORK/status" 2>&1 || true
grep -F 'Status:' "$WORK/status" | sed 's/^/    /'
grep -qE 'Status: "In game: 2 players, tic [0-9]+"' "$WORK/status" || die "systemctl status shows no game"
rc=0
reap "$client" || rc=$?
[ "$rc" -eq 0 ] || { cat "$WORK/gstates"; die "game on 5030 for the states ended $rc"; }
reap "$poller" || true
uniq "$WORK/states" | sed 's/^/    /' | head -n 20
for state in "In game: 2 players, tic " "Game over: "; do
    grep -qF "$state" "$WORK/states" || die "systemctl never showed '$state'"
done

say "   the watchdog restarts an instance whose loop stopped (SIGSTOP)"
wait_for 30 "lumdra_server@5030 active" unit_active 5030
stopped_pid=$(unit_prop 5030 MainPID)
restarts=$(unit_prop 5030 NRestarts)
in_system sh -c "kill -STOP $stopped_pid"
back_after_watchdog() {
    [ "$(unit_prop 5030 NRestarts)" -gt "$restarts" ] && unit_active 5030 && [ "$(unit_prop 5030 MainPID)" != "$stopped_pid" ]
}
wait_for 60 "the watchdog's restart of lumdra_server@5030" back_after_watchdog
journal_shows 5030 "Watchdog timeout"
in_system journalctl --no-pager -u lumdra_server@5030.service | grep -E "Watchdog timeout|Scheduled restart" | tail -n 2 | sed 's/^/    /'

say "   SIGHUP during a game reaches the clients as PKT_SHUTDOWN"
in_system systemctl start lumdra_server@5031
game_on 5031 "$port_5031" "$WORK/hup" -t 1000000
in_system sh -c "kill -HUP $(unit_prop 5031 MainPID)"
expect_shut_down "$WORK/hup" 1 SIGHUP

say "   no options file: the server's defaults, and the check says which file it looked for"
in_system systemctl start lumdra_server@5034
wait_for 30 "lumdra_server@5034 banner" journal_has 5034 "Listening on port 5034, waiting for 2 players"
journal_shows 5034 "lumdra_server@5034: no /etc/lumdra_server/5034.conf: the server's default options"
in_system systemctl stop lumdra_server@5034

say "   -b :: under the unit takes IPv4 and IPv6 clients; -b with the container's own address works"
in_system sh -c 'echo "OPTIONS=\"-b ::\"" > /etc/lumdra_server/5035.conf'
own_address=$(in_system hostname -I | awk '{ print $1 }')
[ -n "$own_address" ] || die "no address in the container"
in_system sh -c "echo 'OPTIONS=\"-b $own_address\"' > /etc/lumdra_server/5036.conf"
in_system systemctl start lumdra_server@5035 lumdra_server@5036
wait_for 30 "lumdra_server@5035 banner" journal_has 5035 "Listening on port 5035 at ::, waiting for 2 players"
wait_for 30 "lumdra_server@5036 banner" journal_has 5036 "Listening on port 5036 at $own_address, waiting for 2 players"
for unit in 5035 5036; do
    in_system systemctl show -P After "lumdra_server@$unit.service" | grep -qw network-online.target ||
        die "lumdra_server@$unit is not ordered after network-online.target"
done
play "$WORK/g6" podman exec "$system" lumdra_testclient ::1 5035 || die "IPv6 game on -b ::"
expect_clean_game "$WORK/g6"
journal_shows 5035 "Game over: "
journal_has_re 5035 'Join by \[::1\]:[0-9]+ \(channel 0\) as player 0' || die "no IPv6 join line on 5035"
wait_for 30 "lumdra_server@5035 restarted" banners_at_least 5035 2
wait_for 30 "lumdra_server@5035 active" unit_active 5035
play "$WORK/g4" podman exec "$system" lumdra_testclient 127.0.0.1 5035 || die "IPv4 game on -b ::"
expect_clean_game "$WORK/g4"
journal_has_re 5035 'Join by 127\.0\.0\.1:[0-9]+ \(channel 0\) as player 0' || die "no IPv4 join line on 5035"
play "$WORK/gown" podman exec "$system" lumdra_testclient "$own_address" 5036 || die "game on -b $own_address"
expect_clean_game "$WORK/gown"
in_system systemctl stop lumdra_server@5036

say "   both players gone inside the confirmation window: the status says waiting, not confirming"
in_system systemctl restart lumdra_server@5030
wait_for 30 "lumdra_server@5030 active" unit_active 5030
wait_for 10 "the waiting status" status_is '^Waiting for players: 0 of 2 joined$'
# Two raw players from the host: join, ready, then both pull out before
# confirming; the statuses systemd holds are sampled between the steps.
timeout 60 python3 - "$port_5030" "$system" >"$WORK/window" 2>&1 <<'PY' || { cat "$WORK/window"; die "the window's players"; }
import socket, subprocess, sys, time
port, system = int(sys.argv[1]), sys.argv[2]
def packet(kind, body, tic=0):
    p = bytearray([0, kind, 0, 0]) + tic.to_bytes(4, "little", signed=True) + bytes(body)
    p[0] = sum(p[1:]) % 256
    return bytes(p)
def status():
    return subprocess.run(["podman", "exec", system, "systemctl", "show", "-P", "StatusText",
                           "lumdra_server@5030.service"], capture_output=True, text=True).stdout.strip()
def wait_status(prefix):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        s = status()
        if s.startswith(prefix):
            print(s)
            return
        time.sleep(0.1)
    sys.exit("no status starting %r; last %r" % (prefix, status()))
players = []
for slot in (0, 1):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.send(packet(0, (0xFFFF).to_bytes(2, "little")))  # join, any slot
    s.recv(10000)  # the setup
    players.append(s)
wait_status("Waiting for players: 2 of 2 joined")
for slot, s in enumerate(players):
    s.send(packet(2, [slot]))  # ready
wait_status("Confirming: 2 of 2 ready")
for slot, s in enumerate(players):
    s.send(packet(7, [slot]))  # pull out
wait_status("Waiting for players: 0 of 2 joined")
PY
sed 's/^/    /' "$WORK/window"
journal_shows 5030 "player 1 pulls out"
in_system systemctl show -P StatusText lumdra_server@5030.service | grep -qx 'Waiting for players: 0 of 2 joined' ||
    die "the status after the window: $(in_system systemctl show -P StatusText lumdra_server@5030.service)"

say "   a stalled game says whom it waits for; the time-outs are warnings in the journal"
in_system sh -c 'echo "OPTIONS=\"-N 2 -T 8\"" > /etc/lumdra_server/5031.conf'
in_system systemctl restart lumdra_server@5031
wait_for 30 "lumdra_server@5031 active" unit_active 5031
starts=$(journal_count 5031 "All players joined, beginning game.")
spawn "$testclient" -t 1000000 127.0.0.1 "$port_5031" >"$WORK/stalled" 2>&1
stalled_client=$CHILD
wait_for 30 "a running game on 5031" games_begun_above 5031 "$starts"
wait_for 30 "tics on 5031" status_of_is 5031 '^In game: 2 players, tic [1-9]'
# Every player of the test client stops at once: the game's tic stands.
kill -STOP "$stalled_client"
wait_for 20 "the stalled status" status_of_is 5031 '^In game: 2 players, tic [0-9]+, waiting [3-9] s for player [01]$'
in_system systemctl status --no-pager lumdra_server@5031.service 2>&1 | grep -F 'Status:' | sed 's/^/    /'
# Then the idle limit takes both players out, and the game is over.
wait_for 30 "the time-outs in journalctl -p warning" warning_has 5031 "Player 1 timed out at tic"
warning_has 5031 "Player 0 timed out at tic" || die "no warning for player 0"
in_system journalctl --no-pager -p warning -u lumdra_server@5031.service | grep -F "timed out" | sed 's/^/    /'
in_system journalctl --no-pager -p warning -u lumdra_server@5031.service -u lumdra_server@5030.service >"$WORK/warn_all"
grep -E "Listening on port|Join by|Game over" "$WORK/warn_all" && die "routine lines at priority warning"
kill -CONT "$stalled_client"
stop "$stalled_client" || true
journal_shows 5031 "Game over: "

say "   every game's Game over line is a journal entry with fields"
in_system journalctl --no-pager -o json -u lumdra_server@5031.service MESSAGE_ID=09a473f771b046b2910c50499d53a4d6 >"$WORK/over.json"
python3 - "$WORK/over.json" <<'PY' || die "the Game over entries' fields"
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
assert entries, "no Game over entry for lumdra_server@5031"
e = entries[-1]
assert e["MESSAGE"].startswith("Game over: "), e["MESSAGE"]
assert e["LUMDRA_PORT"] == "5031" and e["PRIORITY"] == "6" and e["SYSLOG_IDENTIFIER"] == "lumdra_server", e
for field in ("LUMDRA_GAME_MS", "LUMDRA_TICS", "LUMDRA_PLAYERS", "LUMDRA_RESENDS_SERVED",
              "LUMDRA_BAD_CHECKSUM", "LUMDRA_STRANGERS", "LUMDRA_HELD_BACK"):
    assert e[field].isdigit(), (field, e.get(field))
assert e["LUMDRA_PLAYERS"] == "2", e["LUMDRA_PLAYERS"]
print("    %d entries; the last: %s" % (len(entries), {k: v for k, v in e.items() if k.startswith("LUMDRA_")}))
PY
# The line appears once in the journal, not also on the stream.
[ "$(journal_count 5031 "Game over: ")" = "$(in_system journalctl --no-pager -o cat -u lumdra_server@5031.service MESSAGE_ID=09a473f771b046b2910c50499d53a4d6 | grep -c '^Game over: ')" ] ||
    die "a Game over line outside its entry"

say "   lumdra_servers: three instances in three states, as a table, JSON and Prometheus text"
wait_for 30 "lumdra_server@5031 back after its game" unit_active 5031
game_on 5031 "$port_5031" "$WORK/listed" -t 1000000
wait_for 30 "tics on 5031" status_of_is 5031 '^In game: 2 players, tic [1-9]'
wait_for 10 "5030 waiting" status_of_is 5030 '^Waiting for players: 0 of 2 joined$'
unit_state_is 5032 failed || die "5032 is $(unit_prop 5032 ActiveState)"
in_system lumdra_servers >"$WORK/table" || die "lumdra_servers"
sed 's/^/    /' "$WORK/table"
grep -Eq '^5030 +waiting +0 +- +[0-9-]+ [0-9:]+ +[0-9]+ +[0-9]+ +Waiting for players: 0 of 2 joined$' "$WORK/table" || die "5030's row"
grep -Eq '^5031 +in-game +2 +[0-9]+ ' "$WORK/table" || die "5031's row"
grep -Eq '^5032 +failed +- +- +- ' "$WORK/table" || die "5032's row"
games_5030=$(in_system journalctl --no-pager -o cat MESSAGE_ID=09a473f771b046b2910c50499d53a4d6 LUMDRA_PORT=5030 | grep -c '^Game over: ' || true)
[ "$games_5030" -ge 3 ] || die "only $games_5030 games of 5030 in the journal"
in_system lumdra_servers --json >"$WORK/servers.json" || die "lumdra_servers --json"
python3 - "$WORK/servers.json" "$games_5030" <<'PY' || { cat "$WORK/servers.json"; die "lumdra_servers --json"; }
import json, sys
rows = {r["instance"]: r for r in json.load(open(sys.argv[1]))}
games = int(sys.argv[2])
a, b, c = rows["5030"], rows["5031"], rows["5032"]
assert (a["port"], a["state"], a["players"], a["tic"], a["drained"]) == (5030, "waiting", 0, None, False), a
assert a["games"] == games and isinstance(a["restarts"], int) and a["since"] > 1.6e9, a
assert (b["state"], b["players"]) == ("in-game", 2) and b["tic"] > 0 and b["games"] >= 1, b
assert (c["state"], c["since"], c["players"]) == ("failed", None, None), c
assert rows["game1"]["port"] is None and rows["game1"]["state"] == "failed", rows["game1"]
print("    --json: %d instances, 5030 served %d games" % (len(rows), a["games"]))
PY
in_system lumdra_servers --prometheus >"$WORK/servers.prom" || die "lumdra_servers --prometheus"
bad=$(grep -Ev '^# (HELP|TYPE) lumdra_server_[a-z_]+ .+$' "$WORK/servers.prom" |
    grep -Ev '^lumdra_server_[a-z_]+\{unit="[^"]+",port="[^"]+"(,state="[a-z-]+")?\} [0-9]+$' || true)
[ -z "$bad" ] || die "not the Prometheus text format: $bad"
grep -qxF "lumdra_server_games_total{unit=\"lumdra_server@5030.service\",port=\"5030\"} $games_5030" "$WORK/servers.prom" || die "5030's games_total"
grep -qxF 'lumdra_server_state{unit="lumdra_server@5031.service",port="5031",state="in-game"} 1' "$WORK/servers.prom" || die "5031's state"
grep -qxF 'lumdra_server_up{unit="lumdra_server@5032.service",port="5032"} 0' "$WORK/servers.prom" || die "5032's up"
in_system systemctl stop lumdra_server@5031
stop "$CLIENT" || true

say "   drain: an idle instance stops now; one in a game finishes it and stays down; resume"
in_system lumdra_servers drain 5030 | sed 's/^/    /'
wait_for 15 "the idle drained 5030 stopped" unit_state_is 5030 inactive
in_system lumdra_servers resume 5030 | sed 's/^/    /'
wait_for 30 "lumdra_server@5030 resumed" unit_active 5030
game_on 5030 "$port_5030" "$WORK/gdrain" -t 350
restarts=$(unit_prop 5030 NRestarts)
in_system lumdra_servers drain 5030 | tee "$WORK/drain" | sed 's/^/    /'
grep -q "stays down once its game is over" "$WORK/drain" || die "drain during a game"
unit_active 5030 || die "drain ended the game"
rc=0
reap "$CLIENT" || rc=$?
[ "$rc" -eq 0 ] || { cat "$WORK/gdrain"; die "the drained game ended $rc"; }
expect_clean_game "$WORK/gdrain"
wait_for 30 "the drained 5030 down after its game" unit_state_is 5030 inactive
for _ in $(seq 1 15); do
    [ "$(unit_prop 5030 ActiveState)" = inactive ] || die "the drained 5030 came back"
    sleep 0.2
done
[ "$(unit_prop 5030 NRestarts)" = "$restarts" ] || die "the drained 5030 was restarted"
in_system lumdra_servers >"$WORK/table_drained" || die "lumdra_servers with 5030 drained"
grep -E '^5030 +inactive\* .*\(drained\)$' "$WORK/table_drained" | sed 's/^/    /' | grep -q . ||
    { cat "$WORK/table_drained"; die "the drained 5030 is not listed as drained"; }
in_system lumdra_servers --json | python3 -c 'import json,sys; r={x["instance"]:x for x in json.load(sys.stdin)}; sys.exit(0 if r["5030"]["drained"] else 1)' ||
    die "5030 not shown drained"
in_system lumdra_servers resume 5030 | sed 's/^/    /'
wait_for 30 "lumdra_server@5030 resumed" unit_active 5030

say "5. systemd-analyze security"
in_system systemd-analyze security --no-pager lumdra_server@5030.service >"$WORK/security" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for lumdra_server@5030.service: \([0-9.]*\).*/\1/p' "$WORK/security")
[ -n "$exposure" ] || { cat "$WORK/security"; die "no exposure figure"; }
say "   exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { cat "$WORK/security"; die "exposure $exposure above 2.0"; }

say "6. the package's lifecycle: upgrade during a game, remove, new install, purge"
in_system systemctl enable lumdra_server@5030 >/dev/null 2>&1
# The same package under a higher version, as an upgrade brings.
rm -rf "$WORK/up" && dpkg-deb -R "$deb" "$WORK/up"
sed -i 's/^Version: .*/&+upgrade1/' "$WORK/up/DEBIAN/control"
dpkg-deb --root-owner-group -b "$WORK/up" "$WORK/lumdra-server-upgrade.deb" >/dev/null
podman cp "$WORK/lumdra-server-upgrade.deb" "$system:/tmp/lumdra-server-upgrade.deb"
# 5035 waits with nobody there, 5031 waits with one player joined: only
# 5035 is restarted on the new binary; 5030 plays a game through it.
wait_for 30 "lumdra_server@5035 active" unit_active 5035
wait_for 10 "5035 waiting" status_of_is 5035 '^Waiting for players: 0 of 2 joined$'
idle_pid=$(unit_prop 5035 MainPID)
in_system systemctl start lumdra_server@5031
wait_for 30 "lumdra_server@5031 active" unit_active 5031
spawn timeout 120 "$testclient" -n 1 -w 60 127.0.0.1 "$port_5031" >"$WORK/lone_upgrade" 2>&1
lone=$CHILD
wait_for 20 "one of two joined on 5031" status_of_is 5031 '^Waiting for players: 1 of 2 joined'
lone_pid=$(unit_prop 5031 MainPID)
game_on 5030 "$port_5030" "$WORK/gupgrade" -t 350
# Until this game is over the instance prints no new banner.
banners=$(journal_count 5030 "Listening on port 5030")
game_pid=$(unit_prop 5030 MainPID)
timeout 300 podman exec -e DEBIAN_FRONTEND=noninteractive "$system" apt-get install -y -qq /tmp/lumdra-server-upgrade.deb \
    >"$WORK/upgrade.log" 2>&1 || { cat "$WORK/upgrade.log"; die "upgrade"; }
[ "$(unit_prop 5030 MainPID)" = "$game_pid" ] || die "the upgrade ended the running game"
in_system readlink "/proc/$game_pid/exe" | grep -q '(deleted)' || die "the running game does not run the replaced binary"
[ "$(unit_prop 5031 MainPID)" = "$lone_pid" ] || die "the upgrade restarted 5031, where a player waits"
idle_restarted() { [ "$(unit_prop 5035 MainPID)" != "$idle_pid" ] && unit_active 5035; }
wait_for 30 "the idle 5035 restarted by the upgrade" idle_restarted
[ "$(in_system readlink "/proc/$(unit_prop 5035 MainPID)/exe")" = /usr/bin/lumdra_server ] ||
    die "the idle 5035 does not run the new binary"
say "   the upgrade restarted the idle 5035 on the new binary, left 5031 (a player waits) and 5030's game alone"
rc=0
reap "$CLIENT" || rc=$?
[ "$rc" -eq 0 ] || { cat "$WORK/gupgrade"; die "the game during the upgrade ended $rc"; }
expect_clean_game "$WORK/gupgrade"
wait_for 30 "lumdra_server@5030 back after the game" banners_at_least 5030 $((banners + 1))
wait_for 30 "lumdra_server@5030 active" unit_active 5030
new_pid=$(unit_prop 5030 MainPID)
[ "$(in_system readlink "/proc/$new_pid/exe")" = /usr/bin/lumdra_server ] || die "the next game does not run the new binary"
say "   upgraded during a game: the game played on, the next one runs the new binary"

timeout 300 podman exec -e DEBIAN_FRONTEND=noninteractive "$system" apt-get remove -y -qq lumdra-server \
    >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; die "remove"; }
unit_active 5030 && die "remove left lumdra_server@5030 running"
in_system test -L /etc/systemd/system/multi-user.target.wants/lumdra_server@5030.service ||
    die "remove took the enable link (only purge should)"
timeout 300 podman exec -w /tmp -e DEBIAN_FRONTEND=noninteractive "$system" apt-get install -y -qq "/tmp/build-package/$deb_name" \
    >"$WORK/reinstall.log" 2>&1 || { cat "$WORK/reinstall.log"; die "new install"; }
wait_for 30 "the enabled lumdra_server@5030 started by the new install" unit_active 5030
say "   removed (the game stopped, the instance still enabled), installed again (it runs again)"

timeout 300 podman exec -e DEBIAN_FRONTEND=noninteractive "$system" apt-get purge -y -qq lumdra-server \
    >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; die "purge"; }
links=$(in_system sh -c 'ls /etc/systemd/system/*.wants/ 2>/dev/null | grep "^lumdra_server@" || true')
[ -z "$links" ] || die "purge left the enable links: $links"
in_system test -e /etc/lumdra_server/5030.conf && die "purge left 5030.conf"
unit_active 5030 && die "purge left lumdra_server@5030 running"
say "   purged: no enable link, no conffile, nothing running"

say "7. the image, with a port mapping"
host_port=$(free_udp_port $((port_5031 + 1)))
podman run -d --quiet --name "$imaged" -p "127.0.0.1:$host_port:5030/udp" "$image" >/dev/null
wait_for 30 "the image's banner" container_says "$imaged" "Listening on port 5030"
[ "$(container_user "$imaged")" = 5030:5030 ] || die "image does not run as user 5030"
play "$WORK/gimage" "$testclient" 127.0.0.1 "$host_port" || die "game through the image"
expect_clean_game "$WORK/gimage"
wait_for 30 "the image's server to end after its game" container_exited "$imaged"
[ "$(container_status "$imaged")" = 0 ] || die "image exit status"
leftovers=$(podman run --rm --entrypoint /bin/sh "$image" -c \
    'find /var/lib/apt/lists /var/cache/apt -type f ! -name lock 2>/dev/null' || true)
[ -z "$leftovers" ] || die "apt's lists or caches left in the image: $leftovers"
image_mb=$(podman image inspect -f '{{.Size}}' "$image" | awk '{ printf "%.0f", $1 / 1000000 }')
say "   the image is $image_mb MB, without apt's lists and caches"
near "$image_mb" "$(guide_figure 'The image is \*\*[0-9]+ MB\*\*')" "MB of image:" 5
figures_agree

say "8. passed in $(($(date +%s) - STARTED))s"
