#!/bin/bash
# The network soak: the built server in a network namespace of its own and
# four simulated clients (soak_net_client), each in its own namespace, all
# joined by a bridge in a private test subnet that only these namespaces
# see. The kernel does the damage: nftables in each client's namespace drops
# and duplicates datagrams at random both ways, and one client's link runs
# through a vde_switch hub and wirefilter that delay it with jitter.
#
# Games, each on a fresh server on the same port (choose with --games):
#   lossy  four players through the faults; one leaves a third of the way in.
#          Every client must be sent identical commands for every tic, each
#          the one its player made; the server's anonymous memory must stay
#          flat; the server exits 0 after the last quit.
#   kill   -T 10, no drops: one client is killed with SIGKILL mid-game. The
#          others must receive its PKT_QUIT within the limit plus a second,
#          stay in lockstep and end the game with their quits.
#   move   -T 5, no drops: one client's namespace changes its address
#          mid-game and goes on claiming its slot from the new address. None
#          of that may be taken as that player's; the others play on without
#          it after the idle limit.
#
# Needs root (namespaces), ip, nft, vde_switch and wirefilter
# (scripts/install-deps.sh installs them). Every namespace, link, rule and
# process it makes is removed on the way out, whatever happens.
#
# usage: soak_net.sh --server PATH --client PATH [--tics N] [--seed N]
#                    [--games "lossy kill move"] [--delay MS+JITTER] [--keep]
set -u

SERVER=""
CLIENT=""
TICS=4000
SEED=""
GAMES="lossy kill move"
DELAY="4+3"     # wirefilter delay on client 3's link, each way, milliseconds
KEEP=0          # keep the work folder (logs, digests) after a passing run
LEAD=16
FAST_LEAD=48    # client 0 runs further ahead, so the server tells it to back off
RETRY_MS=20
BACKOFF_MS=20
PORT=5030
DROP_ONE_IN=10  # numgen random mod 10 == 0: about 10% each way
DUP_ONE_IN=20   # about 5% each way
KILL_LIMIT=10
MOVE_LIMIT=5
EVENT_TICS=3000 # length of the kill and move games

ME=soak-net
# shellcheck source=tests/soak_net/soak_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/soak_common.sh"

usage() {
    echo "usage: $0 --server PATH --client PATH [--tics N] [--seed N] [--games \"lossy kill move\"] [--delay MS+JITTER] [--keep]"
}

parse_args "--server SERVER --client CLIENT --tics TICS --seed SEED --games GAMES --delay DELAY
            --keep KEEP=1" "$@" || bad_usage "unknown argument $BAD_ARG"

[ -x "$SERVER" ] && [ -x "$CLIENT" ] || { usage >&2; exit 2; }
case "$TICS" in ''|*[!0-9]*) die "--tics takes a number" ;; esac
[ "$TICS" -ge 2000 ] || die "--tics must be at least 2000"
[ "$(id -u)" -eq 0 ] || die "needs root to make network namespaces"
for tool in ip nft vde_switch wirefilter; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
if [ -z "$SEED" ]; then SEED=$(( (RANDOM << 30) ^ (RANDOM << 15) ^ RANDOM )); fi
case "$SEED" in *[!0-9]*) die "--seed takes a number" ;; esac

soak_names lsn 10.201.11
MOVED_IP=$NET.42
DELAYED=3       # the client whose link runs through wirefilter
make_work lsn-soak-net "logs in"

# ---------------------------------------------------------------- network

make_network() {
    local i
    make_namespaces "$NS_NET" "$NS_SRV" "${NS_C[@]}"
    # A link per host to the bridge (client 3's to the delay hub's bridge).
    link_host "$NS_SRV" s "$SRV_IP"

    # The delayed link: host end -> bridge b3 with tap A -> vde_switch hub
    # -> wirefilter -> tap B on the main bridge. Both directions are delayed.
    ip -n "$NS_NET" link add "$P-b3" type bridge
    ip -n "$NS_NET" link set "$P-b3" up
    ip -n "$NS_NET" tuntap add dev "$P-ta" mode tap || die "cannot make tap devices"
    ip -n "$NS_NET" tuntap add dev "$P-tb" mode tap
    ip -n "$NS_NET" link set "$P-ta" master "$P-b3" up
    ip -n "$NS_NET" link set "$P-tb" master "$P-br" up
    for i in 0 1 2 3; do
        if [ $i -eq $DELAYED ]; then link_host "${NS_C[$i]}" $i "${C_IP[$i]}" "$P-b3"
        else link_host "${NS_C[$i]}" $i "${C_IP[$i]}"; fi
    done

    # vde_switch and wirefilter read commands on standard input and end at
    # its end: they read a fifo that we hold open, so they also end with us.
    mkfifo "$WORK/console"
    exec 7<>"$WORK/console"
    spawn_reading "$WORK/console" ip netns exec "$NS_NET" vde_switch --hub --tap "$P-ta" --sock "$WORK/vde" \
        >"$WORK/vde_switch.log" 2>&1 7>&-
    wait_until 10 test -S "$WORK/vde/ctl" || die "vde_switch did not start (see $WORK/vde_switch.log)"
    spawn_reading "$WORK/console" ip netns exec "$NS_NET" wirefilter -v "$WORK/vde:tap://$P-tb" -d "$DELAY" \
        >"$WORK/wirefilter.log" 2>&1 7>&-

    for i in 0 1 2 3; do pin_neighbour "${NS_C[$i]}" $i "${C_IP[$i]}"; done

    # A counter in the server's namespace for datagrams from the address a
    # client moves to, so the move game can show that they did arrive.
    count_input "$NS_SRV" lsn_watch from_moved "ip saddr $MOVED_IP udp dport $PORT"
}

faults_on() {  # client index
    local i=$1 ns=${NS_C[$1]} dev="$P-h$1"
    ip netns exec "$ns" nft -f - <<EOF || die "nft failed in $ns"
table ip lsn_faults {
    counter in_all {}
    counter shutdown_in {}
    counter shutdown_kept {}
    counter out_all {}
    counter in_drop {}
    counter in_dup {}
    counter out_drop {}
    counter out_dup {}
    chain ingress {
        type filter hook prerouting priority -150;
        iifname "$dev" ip saddr $SRV_IP udp sport $PORT counter name in_all
        # PKT_SHUTDOWN (type byte 8, just after the UDP header), before and
        # after the drop.
        iifname "$dev" ip saddr $SRV_IP udp sport $PORT @th,72,8 8 counter name shutdown_in
        iifname "$dev" ip saddr $SRV_IP udp sport $PORT numgen random mod $DROP_ONE_IN == 0 counter name in_drop drop
        iifname "$dev" ip saddr $SRV_IP udp sport $PORT @th,72,8 8 counter name shutdown_kept
        # The copy comes back in through lo, which this chain passes by.
        iifname "$dev" ip saddr $SRV_IP udp sport $PORT numgen random mod $DUP_ONE_IN == 0 counter name in_dup dup to ${C_IP[$i]}
    }
    chain egress {
        type filter hook output priority 0;
        # The copy made below runs through this chain at once, marked.
        meta mark 0x4c534e counter name out_dup accept
        ip daddr $SRV_IP udp dport $PORT counter name out_all
        ip daddr $SRV_IP udp dport $PORT numgen random mod $DROP_ONE_IN == 0 counter name out_drop drop
        ip daddr $SRV_IP udp dport $PORT numgen random mod $DUP_ONE_IN == 0 meta mark set 0x4c534e dup to $SRV_IP meta mark set 0
    }
}
EOF
}

faults_off() {
    local i
    for i in 0 1 2 3; do ip netns exec "${NS_C[$i]}" nft delete table ip lsn_faults 2>/dev/null; done
    return 0
}

counter() {  # namespace, table, counter name: packets so far
    ip netns exec "$1" nft list counter ip "$2" "$3" 2>/dev/null |
        grep -o 'packets [0-9]*' | cut -d' ' -f2
}

tap_packets() {  # rx + tx packets through the delayed link's tap B
    local rx tx
    rx=$(ip netns exec "$NS_NET" cat "/sys/class/net/$P-tb/statistics/rx_packets")
    tx=$(ip netns exec "$NS_NET" cat "/sys/class/net/$P-tb/statistics/tx_packets")
    echo $(( rx + tx ))
}

# ---------------------------------------------------------------- one game

# find_server_main GAME: SERVER_MAIN, the server itself, under the timeout
# process start_server started.
server_main_known() {
    SERVER_MAIN=$(awk '{print $1}' "/proc/$SERVER_PID/task/$SERVER_PID/children" 2>/dev/null)
    [ -n "$SERVER_MAIN" ]
}
find_server_main() {
    wait_until 5 server_main_known || die "$1: cannot find the server's process"
}

# Samples the server's anonymous memory four times a second while it runs.
memory_samples() {  # file
    local i kb
    for (( i = 0; i < SERVER_LIFE * 4; i++ )); do
        kb=$(awk '/^RssAnon:/ {print $2}' "/proc/$SERVER_MAIN/status" 2>/dev/null) || break
        [ -n "$kb" ] || break
        echo "$kb" >>"$1"
        sleep 0.25
    done
}
sample_memory() {  # game
    spawn memory_samples "$WORK/$1.memory"
    SAMPLER_PID=$CHILD
}

# start_client GAME INDEX QUIT_TIC QUITS: sets CLIENT_PID[INDEX].
start_client() {
    local game=$1 i=$2 lead=$LEAD
    [ "$i" -eq 0 ] && lead=$FAST_LEAD
    spawn ip netns exec "${NS_C[$i]}" "$CLIENT" --host "$SRV_IP" --port "$PORT" --slot "$i" \
        --quit-tic "$3" --quits "$4" --seed "$SEED" --lead "$lead" --retry-ms "$RETRY_MS" \
        --backoff-ms "$BACKOFF_MS" --timeout-s "$CLIENT_LIFE" \
        --digest "$WORK/$game.digest.$i" >"$WORK/$game.client.$i" 2>&1
    CLIENT_PID[$i]=$CHILD
}

summary_field() {  # client log, key
    grep '^summary ' "$1" | tr ' ' '\n' | grep "^$2=" | cut -d= -f2
}

same_digests() {  # game, lines, indexes...
    local game=$1 lines=$2 first=$3 i
    shift 3
    for i in "$@"; do
        cmp -s <(head -n "$lines" "$WORK/$game.digest.$first") <(head -n "$lines" "$WORK/$game.digest.$i") ||
            die "$game: clients $first and $i were sent different commands (first differing tic: $(
                cmp <(head -n "$lines" "$WORK/$game.digest.$first") <(head -n "$lines" "$WORK/$game.digest.$i") | grep -o 'line [0-9]*'))"
    done
    for i in "$first" "$@"; do
        [ "$(wc -l <"$WORK/$game.digest.$i")" -ge "$lines" ] || die "$game: client $i has fewer than $lines tics"
    done
}

client_totals() {  # game, indexes...: sums of the clients' figures
    local game=$1 key i sum out=""
    shift
    for key in tic_packets_sent resend_requests server_resends gaps repeats backoffs; do
        sum=0
        for i in "$@"; do sum=$(( sum + $(summary_field "$WORK/$game.client.$i" "$key") )); done
        out="$out $key=$sum"
    done
    echo "$out"
}

# ---------------------------------------------------------------- the games

game_lossy() {
    local leaver=1 early i start end taps0 taps1 drops dups lines
    early=$(( TICS / 3 + SEED % (TICS / 6) ))
    say "lossy: $TICS tics, player $leaver leaves at tic $early, drops 1 in $DROP_ONE_IN and duplicates 1 in $DUP_ONE_IN each way, client $DELAYED delayed $DELAY ms each way"
    for i in 0 1 2 3; do faults_on $i; done
    taps0=$(tap_packets)
    start=$(date +%s.%N)
    start_server lossy -N 4 -x 1 -v
    find_server_main lossy
    sample_memory lossy
    local quits="$TICS,$early,$TICS,$TICS"
    for i in 0 1 2 3; do
        if [ $i -eq $leaver ]; then start_client lossy $i "$early" "$quits"
        else start_client lossy $i "$TICS" "$quits"; fi
    done
    for i in 0 1 2 3; do expect_client_ok lossy $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit lossy 0
    end=$(date +%s.%N)
    wait_exit "$SAMPLER_PID" 5 >/dev/null
    taps1=$(tap_packets)

    same_digests lossy "$early" 0 1 2 3
    same_digests lossy "$TICS" 0 2 3
    for i in 0 2 3; do
        [ "$(summary_field "$WORK/lossy.client.$i" received)" -eq "$TICS" ] ||
            die "lossy: client $i was not sent exactly $TICS tics"
    done

    local per="" total=0
    drops=0; dups=0
    for i in 0 1 2 3; do
        local a b c d e f
        a=$(counter "${NS_C[$i]}" lsn_faults in_drop); b=$(counter "${NS_C[$i]}" lsn_faults out_drop)
        c=$(counter "${NS_C[$i]}" lsn_faults in_dup); d=$(counter "${NS_C[$i]}" lsn_faults out_dup)
        e=$(counter "${NS_C[$i]}" lsn_faults in_all); f=$(counter "${NS_C[$i]}" lsn_faults out_all)
        drops=$(( drops + a + b )); dups=$(( dups + c + d )); total=$(( total + e + f ))
        per="$per; client $i: in $e (dropped $a, duplicated $c), out $f (dropped $b, duplicated $d)"
    done
    # The server told every client PKT_SHUTDOWN once; a client that never
    # got it lost it to the kernel.
    local ends="" how
    for i in 0 1 2 3; do
        [ "$(counter "${NS_C[$i]}" lsn_faults shutdown_in)" -eq 1 ] ||
            die "lossy: $(counter "${NS_C[$i]}" lsn_faults shutdown_in) PKT_SHUTDOWN datagrams came to client $i, not 1"
        how=$(summary_field "$WORK/lossy.client.$i" end)
        if [ "$how" = silence ]; then
            [ "$(counter "${NS_C[$i]}" lsn_faults shutdown_kept)" -eq 0 ] ||
                die "lossy: client $i did not get the PKT_SHUTDOWN that the kernel let through"
            how="silence (the kernel dropped its PKT_SHUTDOWN)"
        fi
        ends="$ends client $i: $how;"
    done
    faults_off
    [ $drops -gt 0 ] && [ $dups -gt 0 ] || die "lossy: the kernel dropped $drops and duplicated $dups datagrams; the faults did not work"

    memory_flat lossy
    say "lossy: every client was sent identical commands for every tic; the server exited 0"
    say "lossy: wall time $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f s", b - a}'), $(awk -v a="$start" -v b="$end" -v t="$TICS" 'BEGIN {printf "%.0f", t / (b - a)}') tics/s"
    say "lossy: the kernel dropped $drops and duplicated $dups of $total datagrams between clients and server$per"
    say "lossy: wirefilter delayed $(( taps1 - taps0 )) datagrams on client $DELAYED's link"
    say "lossy: clients:$(client_totals lossy 0 1 2 3); the server told them to back off $(grep -c 'to back off$' "$WORK/lossy.server.out") times"
    say "lossy: how each client's game ended (quit: its own quit came back; shutdown: PKT_SHUTDOWN came):$ends"
}

# The server's anonymous memory: after the first tenth of the samples and
# the first half second (start-up, first buffers), it may not grow.
memory_flat() {  # game
    local file="$WORK/$1.memory" n skip base top
    n=$(wc -l <"$file")
    [ "$n" -ge 6 ] || die "$1: only $n memory samples"
    skip=$(( n / 10 + 3 ))
    base=$(sed -n "${skip}p" "$file")
    top=$(tail -n +"$skip" "$file" | sort -n | tail -n 1)
    say "$1: server RssAnon $(head -n 1 "$file") kB at start, $base kB after warm-up, at most $top kB over $n samples"
    [ $(( top - base )) -le 64 ] || die "$1: the server's anonymous memory grew by $(( top - base )) kB"
}

game_kill() {
    local victim=1 kt=$EVENT_TICS at kill_ns i quit_tic line arrival late
    say "kill: -T $KILL_LIMIT, $kt tics, no drops, client $DELAYED delayed; client $victim gets SIGKILL a third of the way in"
    start_server kill -N 4 -x 1 -T "$KILL_LIMIT"
    find_server_main kill
    local quits="$kt,-,$kt,$kt"
    for i in 0 1 2 3; do start_client kill $i "$kt" "$quits"; done
    at=$(( kt / 3 ))
    wait_progress "$WORK/kill.client.$victim" "$at" 120 || die "kill: client $victim did not reach tic $at"
    kill -KILL "${CLIENT_PID[$victim]}"
    kill_ns=$(date +%s%N)
    { wait_exit "${CLIENT_PID[$victim]}" 5; } 2>/dev/null
    wait_line "$WORK/kill.server.out" "^Player $victim timed out at tic" $(( KILL_LIMIT + 10 )) ||
        die "kill: the server did not time out player $victim"
    line=$(grep "^Player $victim timed out at tic" "$WORK/kill.server.out")
    quit_tic=$(echo "$line" | grep -o 'tic [0-9]*' | cut -d' ' -f2)
    for i in 0 2 3; do expect_client_ok kill $i 120; done
    expect_server_exit kill 0
    same_digests kill "$kt" 0 2 3
    for i in 0 2 3; do
        arrival=$(summary_field "$WORK/kill.client.$i" quits | tr ',' '\n' | grep "^$victim:" | cut -d@ -f2)
        [ -n "$arrival" ] || die "kill: client $i never received player $victim's PKT_QUIT"
        grep -q "^quit slot=$victim tic=$quit_tic\$" "$WORK/kill.client.$i" ||
            die "kill: client $i received player $victim's PKT_QUIT for another tic than $quit_tic"
        late=$(( (arrival - kill_ns) / 1000000 ))
        [ $late -le $(( KILL_LIMIT * 1000 + 1000 )) ] || die "kill: client $i received the PKT_QUIT $late ms after the kill"
        [ $late -ge $(( KILL_LIMIT * 1000 - 1000 )) ] || die "kill: client $i received the PKT_QUIT only $late ms after the kill, before the limit"
        say "kill: client $i received PKT_QUIT for player $victim at tic $quit_tic, $late ms after the kill"
    done
    say "kill: server: $line; the others played on in lockstep to tic $kt and the server exited 0"
    say "kill: clients:$(client_totals kill 0 2 3)"
}

game_move() {
    local mover=2 mt=$EVENT_TICS at i line before after
    say "move: -T $MOVE_LIMIT, $mt tics, no drops; client $mover's namespace changes its address from ${C_IP[$mover]} to $MOVED_IP a third of the way in"
    before=$(counter "$NS_SRV" lsn_watch from_moved)
    start_server move -N 4 -x 1 -v -T "$MOVE_LIMIT"
    find_server_main move
    local quits="$mt,$mt,-,$mt"
    for i in 0 1 2 3; do start_client move $i "$mt" "$quits"; done
    at=$(( mt / 3 ))
    wait_progress "$WORK/move.client.$mover" "$at" 120 || die "move: client $mover did not reach tic $at"
    ip -n "${NS_C[$mover]}" addr del "${C_IP[$mover]}/24" dev "$P-h$mover"
    ip -n "${NS_C[$mover]}" addr add "$MOVED_IP/24" dev "$P-h$mover"
    kill -USR1 "${CLIENT_PID[$mover]}"
    wait_line "$WORK/move.server.out" "^Player $mover timed out at tic" $(( MOVE_LIMIT + 10 )) ||
        die "move: the server did not time out player $mover: it took what came from $MOVED_IP as that player's, or lost its idle limit"
    line=$(grep "^Player $mover timed out at tic" "$WORK/move.server.out")
    for i in 0 1 3; do expect_client_ok move $i 120; done
    expect_server_exit move 0
    stop "${CLIENT_PID[$mover]}"
    after=$(counter "$NS_SRV" lsn_watch from_moved)
    # Put the address back for any later game.
    ip -n "${NS_C[$mover]}" addr del "$MOVED_IP/24" dev "$P-h$mover"
    ip -n "${NS_C[$mover]}" addr add "${C_IP[$mover]}/24" dev "$P-h$mover"

    same_digests move "$mt" 0 1 3
    local sent arrived=$(( after - before )) took
    sent=$(summary_field "$WORK/move.client.$mover" impostor_sent)
    took=$(summary_field "$WORK/move.client.$mover" received)
    [ "${sent:-0}" -gt 0 ] && [ $arrived -gt 0 ] ||
        die "move: $sent datagrams claimed the old slot, $arrived reached the server from $MOVED_IP"
    grep '^fault: ' "$WORK/move.client.$mover" >&2 && die "move: client $mover found faults in what it was sent before the move"
    cmp -s "$WORK/move.digest.$mover" <(head -n "$took" "$WORK/move.digest.0") ||
        die "move: what client $mover was sent before the move differs from the others"
    for i in 0 1 3; do
        [ "$(summary_field "$WORK/move.client.$i" misc)" -eq 0 ] ||
            die "move: client $i was relayed a misc packet from the moved client"
    done
    grep -Eq "^$mover quits at" "$WORK/move.server.out" && die "move: the server took a PKT_QUIT from $MOVED_IP as player $mover's"
    say "move: $arrived datagrams reached the server from $MOVED_IP ($sent of them claiming slot $mover outright); none was taken as player $mover's"
    say "move: server: $line; the others played on in lockstep to tic $mt and the server exited 0"
}

# ---------------------------------------------------------------- run

# Bounds for every process: generous, for a loaded machine. The soak's
# clients need about a millisecond a tic; allow twenty.
CLIENT_LIFE=$(( 120 + TICS / 50 ))
SERVER_LIFE=$(( CLIENT_LIFE + 120 ))

say "seed $SEED (--seed $SEED replays the game's commands and who leaves when; the kernel's drops are its own), tics $TICS, games: $GAMES"
say "settings: subnet $NET.0/24, server $SRV_IP:$PORT, lead $LEAD (client 0: $FAST_LEAD), retry ${RETRY_MS} ms, back-off pause ${BACKOFF_MS} ms, names $P-*"
make_network
for game in $GAMES; do
    case "$game" in
        lossy) game_lossy ;;
        kill) game_kill ;;
        move) game_move ;;
        *) die "unknown game $game" ;;
    esac
done
say "PASS"
