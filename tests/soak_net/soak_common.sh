# What both network runs share beyond tests/support/common.sh: their
# namespaces and links, waits on the logs, and the server and client checks.
# The sourcing script sets ME (its name in messages) first, and later P (its
# names' prefix), NS_NET and NS_SRV (the bridge's and the server's
# namespaces), SRV_IP, PORT, SERVER, WORK, SERVER_LIFE and CLIENT_PID.

# shellcheck source=tests/support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"

MADE_NS=()

# soak_names TAG SUBNET: the run's names, from TAG and our pid so two runs
# side by side never meet (interface names stay under 16 characters): P,
# NS_NET, NS_SRV, NS_C (the clients'); and its addresses in the private
# test subnet SUBNET.0/24, which exists only inside those namespaces: NET,
# SRV_IP, C_IP.
soak_names() {
    P="$1$(printf '%04x' $(( $$ % 65536 )))"
    NS_NET="$P-net"
    NS_SRV="$P-srv"
    NS_C=("$P-c0" "$P-c1" "$P-c2" "$P-c3")
    NET=$2
    SRV_IP=$NET.1
    C_IP=("$NET.10" "$NET.11" "$NET.12" "$NET.13")
}

# Waits up to $3 seconds for a line matching the extended regex $2 in $1.
wait_line() { wait_until "$3" grep -Eqs -- "$2" "$1"; }

# Waits up to $3 seconds until client log $1 shows progress to tic $2.
progress_reached() {
    local last
    last=$(grep '^progress ' "$1" 2>/dev/null | tail -n 1 | cut -d' ' -f2)
    [ -n "$last" ] && [ "$last" -ge "$2" ]
}
wait_progress() { wait_until "$3" progress_reached "$1" "$2"; }

# ---------------------------------------------------------------- network

# make_namespaces NS...: each with its loopback up, and the bridge $P-br in
# NS_NET that joins them.
make_namespaces() {
    local ns
    for ns in "$@"; do
        ip netns add "$ns" || die "cannot make namespace $ns"
        MADE_NS+=("$ns")
        ip -n "$ns" link set lo up
    done
    ip -n "$NS_NET" link add "$P-br" type bridge || die "cannot make the bridge"
    ip -n "$NS_NET" link set "$P-br" up
}

# One veth pair per host: its end $P-hSHORT in the host's namespace, the
# other on BRIDGE ($P-br when not given).
link_host() {  # namespace, short name, address[, bridge]
    ip link add "$P-v$2" netns "$NS_NET" type veth peer name "$P-h$2" netns "$1" ||
        die "cannot make the link of $1"
    ip -n "$NS_NET" link set "$P-v$2" master "${4:-$P-br}" up
    ip -n "$1" addr add "$3/24" dev "$P-h$2"
    ip -n "$1" link set "$P-h$2" up
}

mac_of() {  # namespace, device
    ip -n "$1" -o link show "$2" | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2
}

# Static neighbour entries between the server and a host (its namespace,
# short name and address), so nothing waits on ARP under load.
pin_neighbour() {
    ip -n "$1" neigh replace "$SRV_IP" lladdr "$(mac_of "$NS_SRV" "$P-hs")" dev "$P-h$2" nud permanent
    ip -n "$NS_SRV" neigh replace "$3" lladdr "$(mac_of "$1" "$P-h$2")" dev "$P-hs" nud permanent
}

# count_input NAMESPACE TABLE COUNTER MATCH [VERDICT]: an nft table there
# counting, in COUNTER, the datagrams coming in that MATCH.
count_input() {
    ip netns exec "$1" nft -f - <<EOF || die "nft failed in $1"
table ip $2 {
    counter $3 {}
    chain input {
        type filter hook input priority 0;
        $4 counter name $3 ${5:-}
    }
}
EOF
}

# On the way out, after the children: every namespace made goes, and with
# it every link and rule in it.
remove_namespaces() {
    local ns
    exec 7>&-  # the soak's fd to a delay hub, when it opened one
    for ns in "${MADE_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    for ns in "${MADE_NS[@]}"; do
        [ -e "/run/netns/$ns" ] && echo "$ME: could not remove namespace $ns" >&2
    done
    return 0
}
at_exit remove_namespaces

# ---------------------------------------------------------------- processes

# start_server GAME ARGS...: the server in its namespace, bounded by
# `timeout` in case this script dies without its trap; sets SERVER_PID (the
# timeout process, which passes signals on).
start_server() {
    local game=$1
    shift
    spawn ip netns exec "$NS_SRV" timeout -k 10 "$SERVER_LIFE" "$SERVER" -p "$PORT" "$@" \
        >"$WORK/$game.server.out" 2>"$WORK/$game.server.err"
    SERVER_PID=$CHILD
    wait_line "$WORK/$game.server.out" '^Listening on port' 10 || die "$game: the server did not start"
}

expect_server_exit() {  # game, status wanted
    local status
    wait_exit "$SERVER_PID" 30
    status=$?
    [ $status -eq "$2" ] || die "$1: the server ended with status $status, not $2"
}

# Waits for client i; fails the game unless it exited 0.
expect_client_ok() {  # game index seconds
    local status
    wait_exit "${CLIENT_PID[$2]}" "$3"
    status=$?
    [ $status -eq 0 ] || { grep -v '^progress' "$WORK/$1.client.$2" | sed 's/^/    /' >&2
        die "$1: client $2 ended with status $status"; }
}
