# Helpers the test scripts share (bash): the run's report lines, its
# options, waits bounded in count and time, the children it starts and ends
# by pid, its scratch folder and what goes on the way out, podman names.
# The sourcing script sets ME (its name in messages) first:
#   ME=soak-net
#   . "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
# Sourcing sets the exit trap; a script adds its own steps with at_exit.

SUPPORT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$SUPPORT_DIR/../.." && pwd)

# ---------------------------------------------------------------- report

# say TEXT: one line of the run's report, "ME: TEXT"; with STARTED set (the
# run's start, date +%s) "[ME   Ns] TEXT" instead.
say() {
    if [ -n "${STARTED:-}" ]; then
        printf '[%s %4ds] %s\n' "$ME" $(( $(date +%s) - STARTED )) "$*"
    else
        printf '%s: %s\n' "$ME" "$*"
    fi
}

# die TEXT: the run fails: "FAIL: TEXT" on standard error, exit 1.
die() { say "FAIL: $*" >&2; exit 1; }

# bad_usage TEXT: a mistake in how the script was called: exit 2.
bad_usage() { echo "$ME: $*" >&2; exit 2; }

# parse_args SPEC ARGS...: SPEC holds pairs of words, an option and the
# variable it sets: "--tics TICS" takes the next argument, "--keep KEEP=1"
# sets the value given. False, with the argument in BAD_ARG, at one that
# SPEC does not name or that lacks its value. -h and --help, where the
# script has a usage function, print it and end the run with status 0.
parse_args() {
    local -a words
    local i var
    read -r -d '' -a words <<<"$1" || true  # SPEC may run over lines
    shift
    while [ $# -gt 0 ]; do
        case "$1" in -h|--help) declare -F usage >/dev/null && { usage; exit 0; } ;; esac
        var=""
        for (( i = 0; i + 1 < ${#words[@]}; i += 2 )); do
            [ "${words[i]}" = "$1" ] && { var=${words[i + 1]}; break; }
        done
        case "$var" in
            '') BAD_ARG=$1; return 1 ;;
            *=*) printf -v "${var%%=*}" '%s' "${var#*=}"; shift ;;
            *) [ $# -ge 2 ] || { BAD_ARG=$1; return 1; }
               printf -v "$var" '%s' "$2"; shift 2 ;;
        esac
    done
}

# ---------------------------------------------------------------- waits

# wait_until SECONDS COMMAND...: runs COMMAND ten times a second until it
# succeeds (true) or SECONDS have passed (false, after one last try).
wait_until() {
    local tenths=$(( $1 * 10 )) i start
    shift
    start=$(now_tenths)
    for (( i = 0; ; i++ )); do
        "$@" && return 0
        (( i < tenths && $(now_tenths) - start < tenths )) || return 1
        sleep 0.1
    done
}
now_tenths() { local t=${EPOCHREALTIME/./}; echo $(( t / 100000 )); }

# ---------------------------------------------------------------- children

# Pids of the processes this run started that may still run; spawn adds to
# it, and whatever is left there is ended on the way out.
CHILDREN=()

# spawn COMMAND... [redirections]: starts COMMAND in the background, with
# the output redirections given to spawn itself and standard input from
# /dev/null; its pid in CHILD. spawn_reading FILE COMMAND... reads FILE.
spawn() {
    "$@" &
    CHILD=$!
    CHILDREN+=("$CHILD")
}
spawn_reading() {
    local file=$1
    shift
    "$@" <"$file" &
    CHILD=$!
    CHILDREN+=("$CHILD")
}

# proc_state PID: PROC_STATE and PROC_PARENT from /proc, empty when PID is
# gone.
proc_state() {
    local line
    PROC_STATE=""
    PROC_PARENT=""
    line=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    read -r PROC_STATE PROC_PARENT _ <<<"${line##*) }"
}
running() {  # pid: runs (a zombie does not count)
    proc_state "$1"
    [ -n "$PROC_STATE" ] && [ "$PROC_STATE" != Z ]
}
ended() { ! running "$1"; }
alive() {  # pid: our child, still running
    running "$1" && [ "$PROC_PARENT" = "$$" ]
}

forget() {  # pid: reaped, drop it from CHILDREN
    local keep=() p
    for p in "${CHILDREN[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
    CHILDREN=("${keep[@]}")
}

# reap PID: waits for the child, forgets it; returns its exit status.
reap() {
    local status=0
    wait "$1" 2>/dev/null || status=$?
    forget "$1"
    return $status
}

# wait_exit PID SECONDS: waits up to SECONDS for PID to end; returns its
# exit status (also in EXIT_STATUS), or 255 and leaves it running when it
# did not end in time.
wait_exit() {
    if ! wait_until "$2" ended "$1"; then
        EXIT_STATUS=255
        return 255
    fi
    reap "$1" && EXIT_STATUS=0 || EXIT_STATUS=$?
    return "$EXIT_STATUS"
}

# stop PID: TERM, then KILL after 5 s. The shell's note of a child's death
# by a signal goes nowhere: stopping it was the point.
stop() {
    {
        running "$1" && kill -TERM "$1"
        wait_exit "$1" 5 && return 0
        running "$1" && kill -KILL "$1"
        wait_exit "$1" 5
    } 2>/dev/null
}

# end_children [now]: ends every process in CHILDREN that still runs (our
# children, and any a child of ours started that the script added, such as
# the server an adapter runs): TERM, then KILL after 5 s; with "now", KILL
# at once. Reaps ours and empties the list.
end_children() {
    local signal=TERM p
    [ "${1:-}" = now ] && signal=KILL
    {
        for p in "${CHILDREN[@]}"; do running "$p" && kill -"$signal" "$p"; done
        for p in "${CHILDREN[@]}"; do stop "$p"; done
    } 2>/dev/null
    CHILDREN=()
}

# ---------------------------------------------------------------- the way out

# make_work NAME [NOTE]: the run's scratch folder, WORK=/tmp/NAME.XXXXXX. It
# goes on the way out; with a NOTE, a failed run (or one with KEEP=1) keeps
# it and says "ME: NOTE WORK".
WORK=""
WORK_NOTE=""
make_work() {
    WORK=$(mktemp -d "/tmp/$1.XXXXXX") || die "cannot make a scratch folder in /tmp"
    WORK_NOTE=${2:-}
}

# at_exit FUNCTION: runs FUNCTION on the way out, given the exit status,
# after the children have ended and before the scratch folder goes; in the
# order given.
AT_EXIT=()
at_exit() { AT_EXIT+=("$1"); }

on_exit() {
    local status=$? step
    trap - EXIT INT TERM HUP
    set +e
    end_children
    for step in "${AT_EXIT[@]}"; do "$step" "$status"; done
    if [ -n "$WORK" ]; then
        if [ -n "$WORK_NOTE" ] && { [ "$status" -ne 0 ] || [ "${KEEP:-0}" -eq 1 ]; }; then
            say "$WORK_NOTE $WORK"
        else
            rm -rf "$WORK"
        fi
    fi
    exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT TERM HUP

# ---------------------------------------------------------------- podman

# run_name PREFIX: a name unique to this run, for its containers and images.
run_name() { echo "$1-$$-$(date +%s)"; }
remove_containers() { podman rm -f -t 0 "$@" >/dev/null 2>&1; }
remove_images() { podman rmi -f "$@" >/dev/null 2>&1; }
container_says() { podman logs "$1" 2>&1 | grep -qF -- "$2"; }  # name, text
container_exited() { [ "$(podman inspect -f '{{.State.Status}}' "$1")" = exited ]; }
container_status() { podman inspect -f '{{.State.ExitCode}}' "$1"; }
container_user() { podman inspect -f '{{.Config.User}}' "$1"; }

# build_image TAG BASE TARGET FOLDER: packaging/Containerfile's TARGET on
# BASE, from the packages in FOLDER; quiet, bounded.
build_image() {
    timeout 900 podman build --quiet --pull=never --build-arg "BASE=$2" --target "$3" \
        -f "$REPO/packaging/Containerfile" -t "$1" "$4" >/dev/null
}

# free_port tcp|udp: a port on 127.0.0.1 that nothing holds now.
free_port() {
    python3 -c '
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}

# ---------------------------------------------------------------- figures

# near ACTUAL STATED WHAT SLACK: a figure a document states (FIGURES_DOC
# names it) within 10 % of the measured one, or within SLACK for small
# ones; every figure that is off is listed in $WORK/figures_off.
near() {
    if [ -z "$2" ]; then
        echo "$FIGURES_DOC states no figure for $3 (measured $1)" >>"$WORK/figures_off"
        return
    fi
    awk -v a="$1" -v s="$2" -v k="$4" 'BEGIN { d = a - s; if (d < 0) d = -d; exit !(d <= 0.10 * s || d <= k) }' ||
        echo "$FIGURES_DOC says $3 $2, measured $1" >>"$WORK/figures_off"
}
