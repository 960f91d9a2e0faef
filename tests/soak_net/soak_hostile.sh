#!/bin/bash
# The hostile-network run: the built server in a network namespace of its
# own, honest simulated clients (soak_net_client) and an attacker
# (hostile_flood) in theirs, and a victim: addresses that exist only in a
# namespace of this run (its own, a /16 of IPv4 and a /32 of IPv6 routed to
# it), which the attacker forges as its sources with a raw socket. All are
# joined by a bridge in a private test subnet that only these namespaces
# see. What the server sends the victim is counted there.
#
# Each game is a function game_NAME registered with add_game beside it, and
# runs on a fresh server; --games picks some, in the order given (all by
# default, in the order registered). The games and what each checks are
# described above their functions.
#
# Needs root (namespaces, raw sockets), ip and nft (scripts/install-deps.sh
# installs them). Every namespace, link and process it makes is removed on
# the way out, whatever happens.
#
# usage: soak_hostile.sh --server PATH --client PATH --flood PATH
#                        [--seconds S] [--tics N] [--rate N] [--flood-rate N]
#                        [--games "NAME ..."] [--keep]
set -u

SERVER=""
CLIENT=""
FLOOD=""
SECONDS_EACH=10
TICS=3000
RATE=10000
FLOOD_RATE=100000
GAMES=""
KEEP=0
PORT=5030
LOBBY_LIMIT=5

ME=soak-hostile
# shellcheck source=tests/soak_net/soak_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/soak_common.sh"

ALL_GAMES=()
add_game() { ALL_GAMES+=("$1"); }

usage() {
    echo "usage: $0 --server PATH --client PATH --flood PATH [--seconds S] [--tics N] [--rate N] [--flood-rate N] [--games \"${ALL_GAMES[*]}\"] [--keep]"
}

# ---------------------------------------------------------------- network

soak_names lsh 10.201.12
NS_ATK="$P-atk"
NS_VIC="$P-vic"
ATK_IP=$NET.99
VICTIM_IP=$NET.66
# IPv6 beside it: the bridge's subnet, and the victim's own addresses.
NET6=fd00:201:12:
SRV_IP6=${NET6}:1
VICTIM_IP6=${NET6}:66
# Sources the attacker sprays: all routed to the victim, who counts them.
SPRAY_NET=10.202.0.0/16
SPRAY_FIRST=10.202.0.1
SPRAY_NET6=fd00:202::/32
SPRAY_FIRST6=fd00:202::1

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
    ip -n "$NS_SRV" addr add "$SRV_IP6/64" dev "$P-hs" nodad
    ip -n "$NS_VIC" addr add "$VICTIM_IP6/64" dev "$P-hv" nodad
    ip -n "$NS_ATK" addr add "${NET6}:99/64" dev "$P-ha" nodad
    ip -n "$NS_VIC" -6 neigh replace "$SRV_IP6" lladdr "$(mac_of "$NS_SRV" "$P-hs")" dev "$P-hv" nud permanent
    ip -n "$NS_SRV" -6 neigh replace "$VICTIM_IP6" lladdr "$(mac_of "$NS_VIC" "$P-hv")" dev "$P-hs" nud permanent
    ip -n "$NS_ATK" -6 neigh replace "$SRV_IP6" lladdr "$(mac_of "$NS_SRV" "$P-hs")" dev "$P-ha" nud permanent
    ip -n "$NS_SRV" route add "$SPRAY_NET" via "$VICTIM_IP" || die "cannot route the spray to the victim"
    ip -n "$NS_SRV" -6 route add "$SPRAY_NET6" via "$VICTIM_IP6" || die "cannot route the IPv6 spray"

    # The victim takes the routed ranges as its own (so datagrams to them
    # are reassembled, like those to its own address); what reaches it from
    # the server is counted and dropped on the way in (so it sends nothing
    # back): all of it, and what is for its own IPv4 address.
    ip -n "$NS_VIC" route add local "$SPRAY_NET" dev lo || die "cannot give the victim $SPRAY_NET"
    ip -n "$NS_VIC" -6 route add local "$SPRAY_NET6" dev lo || die "cannot give the victim $SPRAY_NET6"
    ip netns exec "$NS_VIC" nft -f - <<EOF || die "nft failed in the victim"
table inet lsh_count {
    counter from_server {}
    counter to_victim {}
    chain input {
        type filter hook input priority 0;
        ip saddr $SRV_IP udp sport $PORT ip daddr $VICTIM_IP counter name to_victim
        ip saddr $SRV_IP udp sport $PORT counter name from_server drop
        ip6 saddr $SRV_IP6 udp sport $PORT counter name from_server drop
    }
}
EOF
    # Each client counts what the server sends it, and what it sends.
    for i in 0 1 2 3; do
        count_input "${NS_C[$i]}" lsh_count from_server "ip saddr $SRV_IP udp sport $PORT"
        ip netns exec "${NS_C[$i]}" nft -f - <<EOF || die "nft failed in ${NS_C[$i]}"
table ip lsh_out {
    counter to_server {}
    chain out {
        type filter hook output priority 0;
        ip daddr $SRV_IP udp dport $PORT counter name to_server
    }
}
EOF
    done
}

# sent_payload NAMESPACE: the UDP payload bytes a client has sent the server.
sent_payload() {
    local p b
    read -r p b < <(ip netns exec "$1" nft list counter ip lsh_out to_server 2>/dev/null |
        sed -n 's/.*packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p')
    echo $(( b - 28 * p ))
}

# counted NAMESPACE [COUNTER]: "packets bytes" of the counter (from_server)
# there; the victim's are in its inet table, the clients' in ip ones.
counted() {
    local family=ip
    [ "$1" = "$NS_VIC" ] && family=inet
    ip netns exec "$1" nft list counter "$family" lsh_count "${2:-from_server}" 2>/dev/null |
        sed -n 's/.*packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p'
}

# The victim's counter as UDP payload: whole datagrams less their headers.
VIC_MARK=0
victim_mark() {  # [COUNTER]: remembers the count now
    local p b
    read -r p b <<<"$(counted "$NS_VIC" "${1:-from_server}")"
    VIC_MARK_P=$p
    VIC_MARK=$b
}
# victim_payload [COUNTER] [HEADER]: payload bytes since the mark (28
# bytes of headers each for IPv4, 48 for IPv6).
victim_payload() {
    local p b
    read -r p b <<<"$(counted "$NS_VIC" "${1:-from_server}")"
    VIC_GOT=$(( p - VIC_MARK_P ))
    VIC_PAYLOAD=$(( b - VIC_MARK - ${2:-28} * VIC_GOT ))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# ---------------------------------------------------------------- the budgets

# The figures the server's budgets are built from, for the largest answer
# it gives (LARGEST, in bytes): sources that hold no slot together get at
# most SHARED_RATE bytes a second, after a burst of SHARED_DEPTH; what
# answers them beyond 3 times what they sent is at most SHARED_DEPTH, and
# one largest answer every 10 s. A slot's resends and misc get 3 times what
# its address sent plus SLOT_BURST.
budget_figures() {
    LARGEST=$1
    SHARED_RATE=$(( 2 * LARGEST > 32768 ? 2 * LARGEST : 32768 ))
    SHARED_DEPTH=$(( 4 * LARGEST > SHARED_RATE ? 4 * LARGEST : SHARED_RATE ))
    SLOT_BURST=40000
}
# unearned SECONDS: what may answer strangers beyond 3 times their bytes.
unearned() { echo $(( SHARED_DEPTH + LARGEST * ($1 / 10 + 1) )); }
# With no wads, a join is answered with two setups of 83 bytes.
NO_WADS_LARGEST=166

# check_reflection GAME WHAT PAYLOAD ATTACK SECONDS: the victim got at most
# 3 times what the attacker sent plus the unearned allowance, and no more
# than the shared rate allows.
check_reflection() {
    local game=$1 what=$2 payload=$3 attack=$4 seconds=$5 allowance cap
    allowance=$(unearned "$seconds")
    cap=$(( SHARED_DEPTH + SHARED_RATE * seconds ))
    say "$game: $what: the victim was sent $payload bytes for the attacker's $attack: $(ratio "$payload" "$attack") times (bound 3 times + $allowance; at most $cap in $seconds s, $(( payload / seconds )) a second)"
    [ "$payload" -le $(( 3 * attack + allowance )) ] || die "$game: $what: more than 3 times what was sent, plus $allowance"
    [ "$payload" -le "$cap" ] || die "$game: $what: more than $SHARED_RATE bytes a second after a burst of $SHARED_DEPTH"
}

# ---------------------------------------------------------------- processes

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

# flood NAME ARGS...: the attacker in its namespace, aimed at the server's
# IPv4 address unless ARGS give --to; sets FLOOD_PID.
flood() {
    local name=$1 to=(--to "$SRV_IP")
    shift
    case " $* " in *" --to "*) to=() ;; esac
    spawn ip netns exec "$NS_ATK" timeout -k 5 $(( SECONDS_EACH * 4 + 60 )) "$FLOOD" "${to[@]}" \
        --port "$PORT" "$@" >"$WORK/$name.flood" 2>&1
    FLOOD_PID=$CHILD
}

flood_wait() {  # name: waits for the attacker; sets SENT and SENT_BYTES
    wait_exit "$FLOOD_PID" $(( SECONDS_EACH * 4 + 70 )) || die "$1: the attacker failed: $(cat "$WORK/$1.flood")"
    read -r SENT SENT_BYTES < <(sed -n 's/^sent \([0-9]*\) datagrams, \([0-9]*\) payload bytes.*/\1 \2/p' "$WORK/$1.flood")
}

# attack NAME ARGS...: flood and wait for it; adds its bytes to ATTACK.
ATTACK=0
attack() {
    flood "$@"
    flood_wait "$1"
    ATTACK=$(( ATTACK + SENT_BYTES ))
}

# watch_drops NAME: samples, every 0.2 s into $WORK/NAME.drops, how many
# datagrams the kernel has dropped at the server's socket (its receive
# buffer full: the last field of its line in /proc/net/udp{,6}); sets
# WATCH_PID. The last sample outlives the server.
watch_drops() {
    local port
    port=$(printf ':%04X' "$PORT")
    spawn ip netns exec "$NS_SRV" sh -c "while :; do
        awk -v port=$port 'FNR > 1 && substr(\$2, length(\$2) - 4) == port { print \$NF; exit }' \
            /proc/net/udp /proc/net/udp6 >\"$WORK/$1.drops.new\"
        [ -s \"$WORK/$1.drops.new\" ] && mv \"$WORK/$1.drops.new\" \"$WORK/$1.drops\"
        sleep 0.2
    done"
    WATCH_PID=$CHILD
}

# Lines the server printed on standard output, so far.
out_lines() { wc -l <"$WORK/$1.server.out"; }

# The output of a flood of $2 seconds may hold, for each of the kinds a
# sender can cause (3), a burst of 10 and 4 a second, and a report per 10 s
# per kind and for the budget; plus a few lines of the game.
max_lines() { echo $(( 3 * (10 + 4 * $1) + 4 * ($1 / 10 + 2) + 10 )); }

# Seconds since the epoch, in tenths.
tenths() { now_tenths; }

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
WADS_LARGEST=$(( 2 * (83 + 20 * 65) ))

# reflect: wad requests, joins and resend requests forged from the
# victim's address (1000 ports), each at --rate a second for --seconds:
# the bytes that reach the victim stay within 3 times what was sent and the
# shared rate, and the server's output stays a few lines a second.
game_reflect() {
    local kind lines0 lines1 seconds=$(( 3 * SECONDS_EACH ))
    long_wads
    budget_figures "$WADS_LARGEST"
    say "reflect: wad requests, joins and resends forged from $VICTIM_IP (1000 ports), $RATE a second each for $SECONDS_EACH s"
    start_server reflect -N 2 "${WAD_ARGS[@]}"
    victim_mark
    lines0=$(out_lines reflect)
    ATTACK=0
    for kind in wad join resend; do
        attack "reflect-$kind" --from "$VICTIM_IP" --from-port 41000 --ports 1000 --kind "$kind" \
            --name "$FIRST_WAD" --rate "$RATE" --seconds "$SECONDS_EACH"
        say "reflect: $kind: the attacker sent $SENT datagrams, $SENT_BYTES bytes"
    done
    sleep 1
    victim_payload
    lines1=$(out_lines reflect)
    check_reflection reflect "one address" "$VIC_PAYLOAD" "$ATTACK" "$seconds"
    grep -E 'answers over the reply budget held back' "$WORK/reflect.server.out" | head -n 2 | sed 's/^/    /'
    grep -q 'answers over the reply budget held back' "$WORK/reflect.server.out" ||
        die "reflect: no report of answers held back"
    say "reflect: the server printed $(( lines1 - lines0 )) lines over about $seconds s of flood (at most $(max_lines $seconds))"
    [ $(( lines1 - lines0 )) -le "$(max_lines $seconds)" ] || die "reflect: the server's output was not held to a few lines a second"
    stop "$SERVER_PID"
}
add_game reflect

# The server's long wads, in WAD_ARGS, and the first one's name.
long_wads() {
    local line
    WAD_ARGS=()
    while IFS= read -r line; do WAD_ARGS+=("$line"); done < <(wad_args)
    FIRST_WAD=$(printf 'w%02d%057d.wad' 0 0)
}

# spray: wad requests (for a long URL), each from a fresh address of the
# victim's /16, at --rate a second, while an honest player that repeats its
# join every 2 s joins: it gets its setup within 10 s, and a second player
# then plays a game with it. The victim gets at most 3 times what the
# attacker sent (plus the unearned allowance), and no more than the shared
# rate. (Forged joins would take the slots, which the lobby game covers.)
game_spray() {
    local joined_at started i
    long_wads
    budget_figures "$WADS_LARGEST"
    say "spray: wad requests from fresh addresses of $SPRAY_NET at $RATE a second for $(( SECONDS_EACH + 10 )) s, an honest player joining every 2 s meanwhile"
    start_server spray -N 2 "${WAD_ARGS[@]}"
    victim_mark
    ATTACK=0
    flood spray-wads --from "$SPRAY_FIRST" --sources 60000 --kind wad --slot 3 --name "$FIRST_WAD" \
        --rate "$RATE" --seconds $(( SECONDS_EACH + 10 ))
    sleep 1
    started=$(tenths)
    start_client spray 0 2 2000
    wait_line "$WORK/spray.server.out" "^Join by ${C_IP[0]}:.* as player 0\$" 10 ||
        die "spray: the honest player was not given its setup within 10 s of asking every 2 s"
    joined_at=$(( $(tenths) - started ))
    say "spray: the honest player joined $(( joined_at / 10 )).$(( joined_at % 10 )) s after it first asked"
    flood_wait spray-wads
    ATTACK=$SENT_BYTES
    sleep 1
    victim_payload
    check_reflection spray "fresh sources" "$VIC_PAYLOAD" "$ATTACK" $(( SECONDS_EACH + 11 ))
    # The second repeats its packets as slowly, so the first confirms inside
    # the window however fast it runs.
    start_client spray 1 2 2000
    for i in 0 1; do expect_client_ok spray $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit spray 0
    same_digests spray 0 1
    say "spray: the two honest players then played $TICS tics in lockstep"
}
add_game spray

# churn: wad requests from the victim's own address between those of 600 other
# addresses (more than the budget's table holds), so its entry is pushed
# out again and again: what reaches the victim's address, and all the
# addresses together, stays within 3 times what the attacker sent.
game_churn() {
    long_wads
    budget_figures "$WADS_LARGEST"
    say "churn: wad requests from $VICTIM_IP between those of 600 other addresses, $RATE a second for $SECONDS_EACH s"
    start_server churn -N 2 "${WAD_ARGS[@]}"
    victim_mark to_victim
    local mark_p=$VIC_MARK_P mark=$VIC_MARK
    victim_mark
    ATTACK=0
    # One round from the victim, then 600 from the others, over and over.
    flood churn-victim --from "$VICTIM_IP" --kind wad --slot 3 --name "$FIRST_WAD" --rate $(( RATE / 600 + 1 )) \
        --seconds "$SECONDS_EACH"
    local victim_pid=$FLOOD_PID
    attack churn-others --from "$SPRAY_FIRST" --sources 600 --kind wad --slot 3 --name "$FIRST_WAD" \
        --rate "$RATE" --seconds "$SECONDS_EACH"
    FLOOD_PID=$victim_pid
    flood_wait churn-victim
    ATTACK=$(( ATTACK + SENT_BYTES ))
    sleep 1
    victim_payload
    check_reflection churn "all addresses" "$VIC_PAYLOAD" "$ATTACK" $(( SECONDS_EACH + 1 ))
    VIC_MARK_P=$mark_p VIC_MARK=$mark victim_payload to_victim
    check_reflection churn "the victim's own address" "$VIC_PAYLOAD" "$ATTACK" $(( SECONDS_EACH + 1 ))
    stop "$SERVER_PID"
}
add_game churn

# six: -b ::, wad requests from 600 IPv6 /64s in turn (each counts as one
# address for the budget): within 3 times and the shared rate.
game_six() {
    long_wads
    budget_figures "$WADS_LARGEST"
    say "six: -b ::, wad requests from 600 rotating IPv6 /64s of $SPRAY_NET6, $RATE a second for $SECONDS_EACH s"
    start_server six -N 2 -b :: "${WAD_ARGS[@]}"
    victim_mark
    ATTACK=0
    attack six-wads --to "$SRV_IP6" --from "$SPRAY_FIRST6" --sources 600 --kind wad --slot 3 \
        --name "$FIRST_WAD" --rate "$RATE" --seconds "$SECONDS_EACH"
    sleep 1
    victim_payload from_server 48
    check_reflection six "IPv6 /64s" "$VIC_PAYLOAD" "$ATTACK" $(( SECONDS_EACH + 1 ))
    stop "$SERVER_PID"
}
add_game six

# forged: a whole game forged from four ports of the victim's address,
# blind: joins, GOs and 64 tics for each slot; then resend requests from
# tic 0 at 10 a second per slot, then misc packets of 1,400 bytes from
# every slot. Under -x 127 each rewound tic would cost a full packet. For
# each part the victim gets at most 3 times what the attacker sent in it,
# plus one burst per slot.
game_forged() {
    local extra=127 part
    budget_figures "$NO_WADS_LARGEST"
    say "forged: a game of four slots forged from $VICTIM_IP under -x $extra; then resends and misc from its slots"
    start_server forged -N 4 -x "$extra"
    local ports=(--from "$VICTIM_IP" --from-port 46000 --ports 4 --slot port)
    # Every slot's join, again and again until answered (each earns credit).
    attack forged-join "${ports[@]}" --kind join-slot --rate 400 --seconds 3
    wait_line "$WORK/forged.server.out" "as player 3\$" 5 || die "forged: the forged joins did not take the slots"
    attack forged-go "${ports[@]}" --kind go --rate 400 --count 400 --seconds 3
    wait_line "$WORK/forged.server.out" '^All players joined, beginning game\.' 10 ||
        die "forged: the forged game did not start"
    attack forged-tics "${ports[@]}" --kind tics --per 8 --rate 100 --count 32 --seconds 3
    sleep 1
    for part in resend misc; do
        victim_mark
        ATTACK=0
        if [ "$part" = resend ]; then
            attack forged-resend "${ports[@]}" --kind resend --tic 0 --rate 40 --seconds "$SECONDS_EACH"
        else
            attack forged-misc "${ports[@]}" --kind misc --size 1400 --rate 1000 --seconds "$SECONDS_EACH"
        fi
        sleep 1
        victim_payload
        say "forged: $part: the attacker sent $SENT datagrams; the victim was sent $VIC_PAYLOAD bytes for $ATTACK: $(ratio "$VIC_PAYLOAD" "$ATTACK") times, $(ratio $(( VIC_PAYLOAD > 4 * SLOT_BURST ? VIC_PAYLOAD - 4 * SLOT_BURST : 0 )) "$ATTACK") beyond the slots' first credit (bound 3 times + 4 x $SLOT_BURST)"
        [ "$VIC_PAYLOAD" -le $(( 3 * ATTACK + 4 * SLOT_BURST )) ] ||
            die "forged: $part: more than 3 times what was sent, plus a burst per slot"
    done
    stop "$SERVER_PID"
}
add_game forged

# ahead: a two-player game while resends asking for a tic far ahead are
# forged from player 0's own address at --rate a second, from just after it
# joined: they are ignored (none is served beyond what the players asked
# for), so the game keeps lockstep and player 0 is sent every tic.
game_ahead() {
    local line port served asked i
    say "ahead: a two-player game with resends for tic 100000000 forged from player 0's address"
    start_server ahead -N 2
    start_client ahead 0 2 20
    wait_line "$WORK/ahead.server.out" 'as player 0$' 30 || die "ahead: player 0 did not join"
    line=$(grep -m1 'as player 0$' "$WORK/ahead.server.out")
    port=$(echo "$line" | sed -n 's/^Join by [0-9.]*:\([0-9]*\) .*/\1/p')
    [ -n "$port" ] || die "ahead: cannot read player 0's port from: $line"
    flood ahead-resend --from "${C_IP[0]}" --from-port "$port" --kind resend --slot 0 \
        --tic 100000000 --rate "$RATE" --seconds "$SECONDS_EACH"
    sleep 0.5
    start_client ahead 1 2 20
    for i in 0 1; do expect_client_ok ahead $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit ahead 0
    flood_wait ahead-resend
    same_digests ahead 0 1
    served=$(sed -n 's/.* \([0-9]*\) resends served.*/\1/p' "$WORK/ahead.server.out")
    asked=0
    for i in 0 1; do
        asked=$(( asked + $(sed -n 's/^summary .* resend_requests=\([0-9]*\) .*/\1/p' "$WORK/ahead.client.$i") ))
    done
    say "ahead: $SENT forged resends, $asked asked by the players; $(grep '^Game over' "$WORK/ahead.server.out")"
    [ -n "$served" ] && [ "$served" -le "$asked" ] || die "ahead: forged resends were served"
    say "ahead: the game kept lockstep to tic $TICS and every player was sent every tic"
}
add_game ahead

# lobby: -T 5: joins forged from four ports of one address take the game's
# two slots; both are freed after the limit, and two honest players then
# play a game.
game_lobby() {
    local i joined_at
    say "lobby: -N 2 -T $LOBBY_LIMIT: joins forged from four ports of $VICTIM_IP take both slots; then two honest players"
    start_server lobby -N 2 -T "$LOBBY_LIMIT"
    # Each address earns its answers: the joins repeat until two are given.
    flood lobby-joins --from "$VICTIM_IP" --from-port 42001 --ports 4 --kind join --rate 100 --seconds 2
    flood_wait lobby-joins
    wait_line "$WORK/lobby.server.out" "as player 1\$" 5 || die "lobby: the forged joins did not take the slots"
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
add_game lobby

# window: garbage and corrupt datagrams at --rate a second from a forged
# address while two honest players, who repeat PKT_GO every 50 and 300 ms,
# confirm: their game starts and is played.
game_window() {
    local i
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
add_game window

# extra: a stranger asks for slot 3 of a two-player game and says ready
# for it: refused, and the honest game starts.
game_extra() {
    local i
    say "extra: once both players of a two-player game are ready, a stranger asks for slot 3 and says ready for it"
    start_server extra -N 2
    # PKT_GO every second: the window stays open that long between the
    # players' first and second PKT_GO.
    for i in 0 1; do start_client extra $i 2 1000; done
    wait_line "$WORK/extra.server.out" '^All players ready, now confirming\.' 30 ||
        die "extra: the players did not get ready"
    flood extra-join --from "$VICTIM_IP" --from-port 44000 --kind join-slot --slot 3 --rate 1000 --count 5 --seconds 1
    flood_wait extra-join
    flood extra-go --from "$VICTIM_IP" --from-port 44000 --kind go --slot 3 --rate 1000 --count 200 --seconds 1
    flood_wait extra-go
    for i in 0 1; do expect_client_ok extra $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit extra 0
    [ "$(grep -c '^Join by' "$WORK/extra.server.out")" -eq 2 ] && ! grep -q "^Join by $VICTIM_IP" "$WORK/extra.server.out" ||
        die "extra: the stranger was given a slot"
    same_digests extra 0 1
    say "extra: the stranger was given no slot; the honest game starts and was played"
}
add_game extra

# flood: a four-player game played under --flood-rate datagrams a second of
# garbage, and forged resend requests from a player's own address: it keeps
# lockstep, what the resends cost stays within 3 times what they sent plus
# a burst, and the server's output stays a few lines a second.
game_flood() {
    local i line port lines0 lines1 b0 b1 c0 c1 garbage_pid garbage resends resend_bytes over_at own
    say "flood: a four-player game played under $FLOOD_RATE garbage datagrams a second, with resends forged from player 0's own address at $RATE a second"
    # Ten times the other games' tics, so the game lasts into the flood.
    GAME_TICS=$(( 10 * TICS ))
    budget_figures "$NO_WADS_LARGEST"
    start_server flood -N 4 -x 1
    lines0=$(out_lines flood)
    watch_drops flood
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
    resend_bytes=$SENT_BYTES
    FLOOD_PID=$garbage_pid
    flood_wait flood-garbage
    garbage=$SENT
    lines1=$(out_lines flood)
    same_digests flood 0 1 2 3
    say "flood: the attacker sent $garbage garbage datagrams and $resends forged resends; the game kept lockstep to tic $GAME_TICS, ended $over_at, and the server exited 0"
    stop "$WATCH_PID"
    say "flood: $(grep '^Game over' "$WORK/flood.server.out"); the kernel dropped $(cat "$WORK/flood.drops" 2>/dev/null || echo ?) datagrams at the server's socket"
    say "flood: player 0 was sent $c0 bytes, player 1 $c1 bytes"
    # What the forged resends cost player 0 beyond what the others were
    # sent: at most 3 times what came from its address (the forged resends
    # and its own client's datagrams) and a burst.
    own=$(sent_payload "${NS_C[0]}")
    [ "$c0" -le $(( c1 + 3 * (resend_bytes + own) + SLOT_BURST )) ] ||
        die "flood: the forged resends made the server send player 0 far more than the others"
    say "flood: the server printed $(( lines1 - lines0 )) lines (at most $(max_lines "$SECONDS_EACH") for the flood)"
    [ $(( lines1 - lines0 )) -le "$(max_lines "$SECONDS_EACH")" ] || die "flood: the server's output was not held to a few lines a second"
    GAME_TICS=$TICS
}
add_game flood

# count_server_loopback, server_to_loopback: what the server sends to
# 127.0.0.0/8 in its own namespace, where answers to a forged loopback
# source go, as "packets bytes".
count_server_loopback() {
    ip netns exec "$NS_SRV" nft -f - <<EOF || die "nft failed in the server's namespace"
table ip lsh_local {
    counter to_loopback {}
    chain out {
        type filter hook output priority 0;
        ip daddr 127.0.0.0/8 udp sport $PORT counter name to_loopback
    }
}
EOF
}
server_to_loopback() {
    ip netns exec "$NS_SRV" nft list counter ip lsh_local to_loopback 2>/dev/null |
        sed -n 's/.*packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p'
}

# mapped: -b ::, wad requests (for a long URL) forged from the IPv6
# v4-mapped ::ffff:127.0.0.1, which a dual-stack socket takes for an IPv4
# client on this host, at --rate a second from 1000 ports. They come in on
# the server's link, not the loopback interface, so they draw on the reply
# budget: its answers to 127.0.0.0/8 stay within 3 times the forged bytes
# and the shared rate, answers are held back, and an honest player that
# repeats its join every 2 s joins (at the latest once the flood is over:
# one address that asked before may use the strangers' whole share) and
# plays.
game_mapped() {
    local p0 b0 p1 b1 i started joined_at
    long_wads
    budget_figures "$WADS_LARGEST"
    count_server_loopback
    say "mapped: -b ::, wad requests forged from ::ffff:127.0.0.1 (1000 ports), $RATE a second for $SECONDS_EACH s, an honest player joining every 2 s meanwhile"
    start_server mapped -N 2 -b :: "${WAD_ARGS[@]}"
    read -r p0 b0 <<<"$(server_to_loopback)"
    flood mapped-wads --to "$SRV_IP6" --from ::ffff:127.0.0.1 --from-port 47000 --ports 1000 \
        --kind wad --name "$FIRST_WAD" --rate "$RATE" --seconds "$SECONDS_EACH"
    sleep 1
    started=$(tenths)
    start_client mapped 0 2 2000
    wait_line "$WORK/mapped.server.out" "^Join by ${C_IP[0]}:.* as player 0\$" $(( SECONDS_EACH + 10 )) ||
        die "mapped: the honest player was not given its setup within 10 s of the flood's end"
    joined_at=$(( $(tenths) - started ))
    flood_wait mapped-wads
    ATTACK=$SENT_BYTES
    sleep 1
    read -r p1 b1 <<<"$(server_to_loopback)"
    say "mapped: the honest player joined $(( joined_at / 10 )).$(( joined_at % 10 )) s after it first asked, during a $SECONDS_EACH s flood"
    # Held-back answers are reported once per 10 s.
    wait_line "$WORK/mapped.server.out" 'answers over the reply budget held back' 15 ||
        die "mapped: the forged v4-mapped requests drew on no budget"
    grep -E 'answers over the reply budget held back' "$WORK/mapped.server.out" | head -n 2 | sed 's/^/    /'
    check_reflection mapped "answers to 127.0.0.0/8" $(( b1 - b0 - 28 * (p1 - p0) )) "$ATTACK" $(( SECONDS_EACH + 2 ))
    start_client mapped 1 2 20
    for i in 0 1; do expect_client_ok mapped $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit mapped 0
    same_digests mapped 0 1
    ip netns exec "$NS_SRV" nft delete table ip lsh_local
    say "mapped: the two honest players then played $TICS tics in lockstep"
}
add_game mapped

# griefer: -N 3, two honest players (PKT_GO every 50 and 300 ms) and a
# stranger that joined from the victim's address and said ready, then sends
# --rate datagrams a second from it: the window lasts its second, so the
# honest players confirm and are never dropped (the stranger, who never
# confirms, is); the readiness line and the status line stay a few; and a
# third honest player then completes the game, which is played.
game_griefer() {
    local i status_lines ready_lines at=(--from "$VICTIM_IP" --from-port 49000 --slot 2)
    say "griefer: -N 3, a stranger joined and ready sends $RATE datagrams a second from its address while two players confirm"
    start_server griefer -N 3
    start_client griefer 0 3 50
    start_client griefer 1 3 300
    wait_line "$WORK/griefer.server.out" "as player 1\$" 30 || die "griefer: the honest players did not join"
    # The stranger floods from one address and port (ignored while it holds
    # no slot), takes slot 2 from there (its setups go to the victim) and
    # says ready: the window opens under its flood.
    flood griefer-flood "${at[@]}" --kind garbage --rate "$RATE" --seconds $(( SECONDS_EACH + 2 ))
    local flood_pid=$FLOOD_PID
    attack griefer-join "${at[@]}" --kind join-slot --rate 100 --count 3 --seconds 1
    wait_line "$WORK/griefer.server.out" "^Join by $VICTIM_IP:49000 .* as player 2\$" 5 ||
        die "griefer: the stranger did not get slot 2"
    attack griefer-go "${at[@]}" --kind go --rate 100 --count 1 --seconds 1
    FLOOD_PID=$flood_pid
    flood_wait griefer-flood
    ! grep -Eq '^Player [01] dropped' "$WORK/griefer.server.out" ||
        die "griefer: an honest player was dropped: $(grep -E '^Player [01] dropped' "$WORK/griefer.server.out" | head -n 3)"
    ready_lines=$(grep -c '^All players ready, now confirming\.' "$WORK/griefer.server.out")
    status_lines=$(grep -c 'Player states:' "$WORK/griefer.server.err")
    say "griefer: the stranger sent $SENT datagrams; no honest player was dropped; \"now confirming\" $ready_lines times, $status_lines status lines in all"
    [ "$ready_lines" -le 5 ] || die "griefer: the readiness line followed the stranger's pace"
    [ "$status_lines" -le 20 ] || die "griefer: the status line followed the stranger's pace"
    grep -q '^Player 2 dropped' "$WORK/griefer.server.out" || die "griefer: the stranger, who never confirmed, kept its slot"
    start_client griefer 2 3 20
    for i in 0 1 2; do expect_client_ok griefer $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit griefer 0
    same_digests griefer 0 1 2
    say "griefer: a third honest player then joined and the three played $TICS tics in lockstep"
}
add_game griefer

# perhost: -N 2 -T 5 and a join every 2 s from each of four ports of the
# attacker's own address (no forging). Without -H it holds both slots of
# the lobby; with -H 1 one, and an honest player takes the other. Once the
# attacker falls silent its slot times out and a second honest player
# takes it: the two play.
game_perhost() {
    local i held
    say "perhost: -N 2 -T $LOBBY_LIMIT, joins every 2 s from each of four ports of $ATK_IP, without and with -H 1"
    start_server perhost-off -N 2 -T "$LOBBY_LIMIT"
    flood perhost-off --from "$ATK_IP" --from-port 42101 --ports 4 --kind join --rate 2 --seconds 6
    wait_line "$WORK/perhost-off.server.out" "^Join by $ATK_IP:.* as player 1\$" 10 ||
        die "perhost: without -H the attacker's ports did not take both slots"
    flood_wait perhost-off
    stop "$SERVER_PID"
    say "perhost: without -H the attacker's ports took both slots"

    start_server perhost -N 2 -T "$LOBBY_LIMIT" -H 1
    flood perhost-joins --from "$ATK_IP" --from-port 42101 --ports 4 --kind join --rate 2 \
        --seconds $(( SECONDS_EACH + 6 ))
    wait_line "$WORK/perhost.server.out" "^Join by $ATK_IP:.* as player 0\$" 10 ||
        die "perhost: the attacker did not join at all"
    start_client perhost 1 2 20
    wait_line "$WORK/perhost.server.out" "^Join by ${C_IP[1]}:.* as player 1\$" 10 ||
        die "perhost: the honest player did not get the second slot"
    flood_wait perhost-joins
    held=$(grep -c "^Join by $ATK_IP:" "$WORK/perhost.server.out")
    [ "$held" -eq 1 ] || die "perhost: the attacker was given $held slots under -H 1"
    say "perhost: with -H 1 the attacker's $SENT joins held one slot and the honest player the other"
    wait_line "$WORK/perhost.server.out" '^Player 0 timed out before the game$' $(( LOBBY_LIMIT + 5 )) ||
        die "perhost: the attacker's slot was not freed after it fell silent"
    start_client perhost 0 2 20
    for i in 0 1; do expect_client_ok perhost $i $(( CLIENT_LIFE + 30 )); done
    expect_server_exit perhost 0
    same_digests perhost 0 1
    say "perhost: two honest players then played $TICS tics in lockstep"
}
add_game perhost

# ---------------------------------------------------------------- run

parse_args "--server SERVER --client CLIENT --flood FLOOD --seconds SECONDS_EACH --tics TICS --rate RATE
            --flood-rate FLOOD_RATE --games GAMES --keep KEEP=1" "$@" || bad_usage "unknown argument $BAD_ARG"

[ -x "$SERVER" ] && [ -x "$CLIENT" ] && [ -x "$FLOOD" ] || { usage >&2; exit 2; }
for n in "$SECONDS_EACH" "$TICS" "$RATE" "$FLOOD_RATE"; do
    case "$n" in ''|*[!0-9]*) die "--seconds, --tics, --rate and --flood-rate take numbers" ;; esac
done
[ "$SECONDS_EACH" -ge 1 ] && [ "$SECONDS_EACH" -le 120 ] || die "--seconds must lie in 1..120"
[ "$TICS" -ge 200 ] || die "--tics must be at least 200"
[ "$RATE" -ge 600 ] || die "--rate must be at least 600"
[ -n "$GAMES" ] || GAMES="${ALL_GAMES[*]}"
for game in $GAMES; do declare -F "game_$game" >/dev/null || bad_usage "unknown game $game"; done
[ "$(id -u)" -eq 0 ] || die "needs root to make network namespaces and raw sockets"
for tool in ip nft; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

SERVER_LIFE=$(( 300 + TICS / 20 ))
CLIENT_LIFE=$(( 120 + TICS / 20 ))
GAME_TICS=$TICS
make_work lsh-soak-hostile "logs in"

say "games: $GAMES; $SECONDS_EACH s each at $RATE a second (flood $FLOOD_RATE), $TICS tics; subnet $NET.0/24, server $SRV_IP:$PORT, victim $VICTIM_IP, $SPRAY_NET and $SPRAY_NET6, names $P-*"
make_network
for game in $GAMES; do "game_$game"; done
say "PASS"
