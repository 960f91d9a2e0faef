#!/bin/bash
# The hostile-network run: the built server in a network namespace of its
# own, honest simulated clients (soak_net_client) and an attacker
# (hostile_flood) in theirs, and a victim: an address that exists only in a
# namespace of this run, which the attacker forges as its source with a raw
# socket. All are joined by a bridge in a private test subnet that only
# these namespaces see.
#
# Games, each on a fresh server:
#   reflect  wad requests (a long URL), joins and resend requests forged from
#            the victim's address, each at --rate a second for --seconds: the
#            bytes that reach the victim stay within the reply budget, and the
#            server's output stays a few lines a second.
#   lobby    -T 5: four forged joins take the game's two slots; both are
#            freed after the limit, and two honest players then play a game.
#   window   garbage and corrupt datagrams at --rate a second from a forged
#            address while two honest players, who repeat PKT_GO every 50 and
#            300 ms, confirm: their game starts and is played.
#   extra    a stranger asks for slot 3 of a two-player game and says ready
#            for it: refused, and the honest game starts.
#   flood    a four-player game played under --flood-rate datagrams a second
#            of garbage, and forged resend requests from a player's own
#            address: it keeps lockstep, the resends stay bounded, the
#            server's output stays a few lines a second.
#
# Needs root (namespaces, raw sockets), ip and nft (scripts/install-deps.sh
# installs them). Every namespace, link and process it makes is removed on
# the way out, whatever happens.
#
# usage: soak_hostile.sh --server PATH --client PATH --flood PATH
#                        [--seconds S] [--tics N] [--rate N] [--flood-rate N]
#                        [--games "reflect lobby window extra flood"] [--keep]
set -u

SERVER=""
CLIENT=""
FLOOD=""
SECONDS_EACH=10
TICS=3000
RATE=10000
FLOOD_RATE=100000
GAMES="reflect lobby window extra flood"
KEEP=0
PORT=5030
LOBBY_LIMIT=5

ME=soak-hostile
# shellcheck source=tests/soak_net/soak_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/soak_common.sh"

usage() {
    echo "usage: $0 --server PATH --client PATH --flood PATH [--seconds S] [--tics N] [--rate N] [--flood-rate N] [--games \"$GAMES\"] [--keep]"
}

parse_args "--server SERVER --client CLIENT --flood FLOOD --seconds SECONDS_EACH --tics TICS --rate RATE
            --flood-rate FLOOD_RATE --games GAMES --keep KEEP=1" "$@" || bad_usage "unknown argument $BAD_ARG"

[ -x "$SERVER" ] && [ -x "$CLIENT" ] && [ -x "$FLOOD" ] || { usage >&2; exit 2; }
for n in "$SECONDS_EACH" "$TICS" "$RATE" "$FLOOD_RATE"; do
    case "$n" in ''|*[!0-9]*) die "--seconds, --tics, --rate and --flood-rate take numbers" ;; esac
done
[ "$SECONDS_EACH" -ge 1 ] && [ "$SECONDS_EACH" -le 120 ] || die "--seconds must lie in 1..120"
[ "$TICS" -ge 200 ] || die "--tics must be at least 200"
[ "$(id -u)" -eq 0 ] || die "needs root to make network namespaces and raw sockets"
for tool in ip nft; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

soak_names lsh 10.201.12
NS_ATK="$P-atk"
NS_VIC="$P-vic"
ATK_IP=$NET.99
VICTIM_IP=$NET.66
make_work lsh-soak-hostile "logs in"

# ---------------------------------------------------------------- network

make_network() {
    local i
    make_namespaces "$NS_NET" "$NS_SRV" "$NS_ATK" "$NS_VIC" "${NS_C[@]}"
    link_host "$NS_SRV" s "$SRV_IP"
    link_host "$NS_ATK" a "$ATK_IP"
    link_host "$NS_VIC" v "$VICTIM_IP"
    for i in 0 1 2 3; do link_host "${NS_C[$i]}" $i "${C_IP[$i]}"; done
    pin_neighbour "$NS_ATK" a "$ATK_IP"
    pin_neighbour "$NS_VIC" v "$VICTIM_IP"
    for i in 0 1 2 3; do pin_neighbour "${NS_C[$i]}" $i "${C_IP[$i]}"; done

    # What reaches the victim from the server is counted and dropped there
    # (so it sends no port-unreachable back); each client counts what the
    # server sends it.
    count_input "$NS_VIC" lsh_count from_server "ip saddr $SRV_IP udp sport $PORT" drop
    for i in 0 1 2 3; do
        count_input "${NS_C[$i]}" lsh_count from_server "ip saddr $SRV_IP udp sport $PORT"
    done
}

# counted NAMESPACE: "packets bytes" of the from_server counter there.
counted() {
    ip netns exec "$1" nft list counter ip lsh_count from_server 2>/dev/null |
        sed -n 's/.*packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p'
}

# ---------------------------------------------------------------- processes

SERVER_LIFE=$(( 300 + TICS / 20 ))
CLIENT_LIFE=$(( 120 + TICS / 20 ))

# start_client GAME INDEX PLAYERS RETRY_MS: sets CLIENT_PID[INDEX]. Every
# player plays to $GAME_TICS and quits there.
GAME_TICS=$TICS
start_client() {
    local game=$1 i=$2 players=$3 retry=$4 quits="" k
    for (( k = 0; k < players; k++ )); do quits="$quits${quits:+,}$GAME_TICS"; done
    spawn ip netns exec "${NS_C[$i]}" "$CLIENT" --host "$SRV_IP" --port "$PORT" --slot "$i" \
        --players "$players" --quit-tic "$GAME_TICS" --quits "$quits" --seed 15 --lead 16 \
        --retry-ms "$retry" --backoff-ms 20 --timeout-s "$CLIENT_LIFE" --progress-every 100 \
        --digest "$WORK/$game.digest.$i" >"$WORK/$game.client.$i" 2>&1
    CLIENT_PID[$i]=$CHILD
}

same_digests() {  # game, indexes...
    local game=$1 first=$2 i
    shift 2
    for i in "$@"; do
        cmp -s "$WORK/$game.digest.$first" "$WORK/$game.digest.$i" ||
            die "$game: clients $first and $i were sent different commands"
    done
    for i in "$first" "$@"; do
        [ "$(wc -l <"$WORK/$game.digest.$i")" -ge "$GAME_TICS" ] || die "$game: client $i has fewer than $GAME_TICS tics"
    done
}

# flood NAME ARGS...: the attacker in its namespace; sets FLOOD_PID.
flood() {
    local name=$1
    shift
    spawn ip netns exec "$NS_ATK" timeout -k 5 $(( SECONDS_EACH * 4 + 60 )) "$FLOOD" --to "$SRV_IP" \
        --port "$PORT" "$@" >"$WORK/$name.flood" 2>&1
    FLOOD_PID=$CHILD
}

flood_wait() {  # name: waits for the attacker; sets SENT and SENT_BYTES
    wait_exit "$FLOOD_PID" $(( SECONDS_EACH * 4 + 70 )) || die "$1: the attacker failed: $(cat "$WORK/$1.flood")"
    read -r SENT SENT_BYTES < <(sed -n 's/^sent \([0-9]*\) datagrams, \([0-9]*\) payload bytes.*/\1 \2/p' "$WORK/$1.flood")
}

# Lines the server printed on standard output, so far.
out_lines() { wc -l <"$WORK/$1.server.out"; }

# The output of a flood of $2 seconds may hold, for each of the kinds a
# sender can cause (3), a burst of 10 and 4 a second, and a report per 10 s
# per kind and for the budget; plus a few lines of the game.
max_lines() { echo $(( 3 * (10 + 4 * $1) + 4 * ($1 / 10 + 2) + 10 )); }

# ---------------------------------------------------------------- the games

# 20 wads, each with a 64-character name and a 400-character URL: the
# largest answers (setups of 1,383 bytes, wad replies of 474) are those a
# reflector would choose.
wad_args() {
    local i name url
    for (( i = 0; i < 20; i++ )); do
        name=$(printf 'w%02d%057d.wad' "$i" 0)
        url=$(printf 'http://mirror.example/%0378d' "$i")
        printf '%s\n' -w "$name,$url"
    done
}

game_reflect() {
    local args=() line first_name attack=0 packets bytes before after payload kind got lines0 lines1
    local largest bound answers_bound ratio seconds=$(( 3 * SECONDS_EACH ))
    while IFS= read -r line; do args+=("$line"); done < <(wad_args)
    first_name=$(printf 'w%02d%057d.wad' 0 0)
    say "reflect: wad requests, joins and resends forged from $VICTIM_IP (1000 ports), $RATE a second each for $SECONDS_EACH s"
    start_server reflect -N 2 "${args[@]}"
    read -r _ before <<<"$(counted "$NS_VIC")"
    lines0=$(out_lines reflect)
    for kind in wad join resend; do
        flood "reflect-$kind" --from "$VICTIM_IP" --from-port 41000 --ports 1000 --kind "$kind" \
            --name "$first_name" --rate "$RATE" --seconds "$SECONDS_EACH"
        flood_wait "reflect-$kind"
        attack=$(( attack + SENT_BYTES ))
        say "reflect: $kind: the attacker sent $SENT datagrams, $SENT_BYTES bytes"
    done
    sleep 1
    read -r got after <<<"$(counted "$NS_VIC")"
    lines1=$(out_lines reflect)
    # The counter sees whole IP datagrams: 28 bytes of headers each.
    payload=$(( after - before - 28 * got ))
    # Every answer is at most the two setups of a join.
    largest=$(( 2 * (83 + 20 * 65) ))
    answers_bound=$(( 8 + seconds + 2 ))
    bound=$(( answers_bound * largest ))
    ratio=$(awk -v a="$payload" -v b="$attack" 'BEGIN {printf "%.4f", (b > 0 ? a / b : 0)}')
    say "reflect: the victim was sent $got datagrams, $payload bytes of UDP payload for the attacker's $attack: $ratio times"
    [ "$payload" -le "$bound" ] ||
        die "reflect: $payload bytes reached the victim, more than $answers_bound answers of $largest bytes"
    [ "$payload" -le $(( 3 * attack + 8 * largest )) ] || die "reflect: more than 3 times what was sent, plus a burst"
    grep -E 'answers over the reply budget held back' "$WORK/reflect.server.out" | head -n 2 | sed 's/^/    /'
    grep -q 'answers over the reply budget held back' "$WORK/reflect.server.out" ||
        die "reflect: no report of answers held back"
    say "reflect: the server printed $(( lines1 - lines0 )) lines over about $seconds s of flood (at most $(max_lines $seconds))"
    [ $(( lines1 - lines0 )) -le "$(max_lines $seconds)" ] || die "reflect: the server's output was not held to a few lines a second"
    stop "$SERVER_PID"
}

game_lobby() {
    local i
    say "lobby: -N 2 -T $LOBBY_LIMIT: four joins forged from $VICTIM_IP take both slots; then two honest players"
    start_server lobby -N 2 -T "$LOBBY_LIMIT"
    flood lobby-joins --from "$VICTIM_IP" --from-port 42001 --ports 4 --kind join --rate 100 --count 4 --seconds 5
    flood_wait lobby-joins
    wait_line "$WORK/lobby.server.out" "as player 1\$" 5 || die "lobby: the forged joins did not take the slots"
    local joined_at
    joined_at=$(date +%s)
    for i in 0 1; do
        wait_line "$WORK/lobby.server.out" "^Player $i timed out before the game\$" $(( LOBBY_LIMIT + 5 )) ||
            die "lobby: forged slot $i was not freed after the limit"
    done
    say "lobby: both forged slots freed $(( $(date +%s) - joined_at )) s after the joins (limit $LOBBY_LIMIT s)"
    for i in 0 1; do start_client lobby $i 2 20; done
    for i in 0 1; do expect_client_ok lobby $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit lobby 0
    same_digests lobby 0 1
    say "lobby: two honest players then played $TICS tics in lockstep; the server exited 0"
}

game_window() {
    local i packets bytes
    say "window: garbage and corrupt datagrams at $RATE a second while two players (PKT_GO every 50 and 300 ms) confirm"
    start_server window -N 2
    flood window-garbage --from "$VICTIM_IP" --from-port 43000 --ports 64 --kind junk \
        --rate "$RATE" --seconds $(( SECONDS_EACH + 5 ))
    sleep 0.5
    start_client window 0 2 50
    start_client window 1 2 300
    wait_line "$WORK/window.server.out" '^All players joined, beginning game\.' $(( SECONDS_EACH + 10 )) ||
        die "window: the honest players' game did not start under the flood"
    for i in 0 1; do expect_client_ok window $i $(( CLIENT_LIFE + 30 )); done
    flood_wait window-garbage
    expect_server_exit window 0
    same_digests window 0 1
    say "window: the game started and was played in lockstep while $SENT hostile datagrams flew"
}

game_extra() {
    local i
    say "extra: once both players of a two-player game are ready, a stranger asks for slot 3 and says ready for it"
    start_server extra -N 2
    # PKT_GO every second: the window stays open that long between the
    # players' first and second PKT_GO.
    for i in 0 1; do start_client extra $i 2 1000; done
    wait_line "$WORK/extra.server.out" '^All players ready, now confirming\.' 30 ||
        die "extra: the players did not get ready"
    flood extra-join --from "$VICTIM_IP" --from-port 44000 --kind join3 --rate 1000 --count 5 --seconds 1
    flood_wait extra-join
    flood extra-go --from "$VICTIM_IP" --from-port 44000 --kind go3 --rate 1000 --count 200 --seconds 1
    flood_wait extra-go
    for i in 0 1; do expect_client_ok extra $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit extra 0
    [ "$(grep -c '^Join by' "$WORK/extra.server.out")" -eq 2 ] && ! grep -q "^Join by $VICTIM_IP" "$WORK/extra.server.out" ||
        die "extra: the stranger was given a slot"
    same_digests extra 0 1
    say "extra: the stranger was given no slot; the honest game started and was played"
}

game_flood() {
    local i line port lines0 lines1 b0 b1 c0 c1 garbage_pid garbage resends over_at
    say "flood: a four-player game played under $FLOOD_RATE garbage datagrams a second, with resends forged from player 0's own address at $RATE a second"
    # Ten times the other games' tics, so the game lasts into the flood.
    GAME_TICS=$(( 10 * TICS ))
    start_server flood -N 4 -x 1
    lines0=$(out_lines flood)
    read -r _ b0 <<<"$(counted "${NS_C[0]}")"
    read -r _ b1 <<<"$(counted "${NS_C[1]}")"
    flood flood-garbage --from "$VICTIM_IP" --from-port 45000 --ports 1000 --kind garbage \
        --rate "$FLOOD_RATE" --seconds "$SECONDS_EACH"
    garbage_pid=$FLOOD_PID
    for i in 0 1 2 3; do start_client flood $i 4 20; done
    wait_line "$WORK/flood.server.out" 'as player 0$' 30 || die "flood: player 0 did not join under the flood"
    line=$(grep -m1 'as player 0$' "$WORK/flood.server.out")
    port=$(echo "$line" | sed -n 's/^Join by [0-9.]*:\([0-9]*\) .*/\1/p')
    [ -n "$port" ] || die "flood: cannot read player 0's port from: $line"
    flood flood-resend --from "${C_IP[0]}" --from-port "$port" --kind resend --slot 0 \
        --rate "$RATE" --seconds "$SECONDS_EACH"
    for i in 0 1 2 3; do expect_client_ok flood $i $(( CLIENT_LIFE + 30 )); done
    alive "$garbage_pid" && over_at="while the flood still ran" || over_at="after the flood"
    read -r _ c0 <<<"$(counted "${NS_C[0]}")"
    read -r _ c1 <<<"$(counted "${NS_C[1]}")"
    c0=$(( c0 - b0 )); c1=$(( c1 - b1 ))
    expect_server_exit flood 0
    flood_wait flood-resend
    resends=$SENT
    FLOOD_PID=$garbage_pid
    flood_wait flood-garbage
    garbage=$SENT
    lines1=$(out_lines flood)
    same_digests flood 0 1 2 3
    say "flood: the attacker sent $garbage garbage datagrams and $resends forged resends; the game kept lockstep to tic $GAME_TICS, ended $over_at, and the server exited 0"
    say "flood: $(grep '^Game over' "$WORK/flood.server.out")"
    say "flood: player 0 was sent $c0 bytes, player 1 $c1 bytes"
    # Resends are honoured at most 8 at once and then 50 a second: each at
    # most one packet of 128 tics of four players (4,745 bytes).
    [ "$c0" -le $(( c1 + (8 + 50 * (SECONDS_EACH + 2)) * 4773 )) ] ||
        die "flood: the forged resends made the server send player 0 far more than the others"
    say "flood: the server printed $(( lines1 - lines0 )) lines (at most $(max_lines "$SECONDS_EACH") for the flood)"
    [ $(( lines1 - lines0 )) -le "$(max_lines "$SECONDS_EACH")" ] || die "flood: the server's output was not held to a few lines a second"
    GAME_TICS=$TICS
}

# ---------------------------------------------------------------- run

say "games: $GAMES; $SECONDS_EACH s each at $RATE a second (flood $FLOOD_RATE), $TICS tics; subnet $NET.0/24, server $SRV_IP:$PORT, victim $VICTIM_IP, names $P-*"
make_network
for game in $GAMES; do
    case "$game" in
        reflect) game_reflect ;;
        lobby) game_lobby ;;
        window) game_window ;;
        extra) game_extra ;;
        flood) game_flood ;;
        *) die "unknown game $game" ;;
    esac
done
say "PASS"
