# The child-process and wait helpers both network runs share. The sourcing
# script sets SOAK (its name in messages), CHILDREN, MADE_NS, WORK and KEEP.

alive() {  # pid: our child, still running (not exited, not a zombie)
    local state parent
    read -r state parent < <(awk '{print $3, $4}' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$parent" = "$$" ]
}

forget() {  # pid: reaped, drop it from the list
    local keep=() p
    for p in "${CHILDREN[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
    CHILDREN=("${keep[@]}")
}

# Waits up to $2 seconds for process $1 to end; returns its exit status, or
# 255 and leaves it running when it did not end in time.
wait_exit() {
    local pid=$1 limit=$2 i status
    for (( i = 0; i < limit * 10; i++ )); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && return 255
    wait "$pid" 2>/dev/null
    status=$?
    forget "$pid"
    return $status
}

stop() {  # pid: TERM, then KILL after 5 s
    local pid=$1
    alive "$pid" && kill -TERM "$pid" 2>/dev/null
    wait_exit "$pid" 5 && return 0
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait_exit "$pid" 5
}

cleanup() {
    local status=$? p ns
    trap - EXIT INT TERM HUP
    for p in "${CHILDREN[@]}"; do alive "$p" && kill -TERM "$p" 2>/dev/null; done
    for p in "${CHILDREN[@]}"; do stop "$p"; done
    exec 7>&-  # the soak's fd to a delay hub, when it opened one
    for ns in "${MADE_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    for ns in "${MADE_NS[@]}"; do
        [ -e "/run/netns/$ns" ] && echo "$SOAK: could not remove namespace $ns" >&2
    done
    if [ $status -eq 0 ] && [ $KEEP -eq 0 ]; then rm -rf "$WORK"; else echo "$SOAK: logs in $WORK"; fi
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Waits up to $3 seconds for a line matching the extended regex $2 in $1.
wait_line() {
    local i
    for (( i = 0; i < $3 * 10; i++ )); do
        grep -Eq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Waits up to $3 seconds until client log $1 shows progress to tic $2.
wait_progress() {
    local i last
    for (( i = 0; i < $3 * 10; i++ )); do
        last=$(grep '^progress ' "$1" 2>/dev/null | tail -n 1 | cut -d' ' -f2)
        [ -n "$last" ] && [ "$last" -ge "$2" ] && return 0
        sleep 0.1
    done
    return 1
}
