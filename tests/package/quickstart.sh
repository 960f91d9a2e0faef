#!/bin/bash
# The README's quick start on a fresh machine: a minimal Debian bookworm
# (mmdebstrap minbase, nothing added) under podman, the checkout copied in
# (its tracked files, as a clone has them). As root: the README's first
# command (make and git), then `make run` to the banner, a first game with
# the test client, and `make test`; what each installs, its size and its time
# are measured and checked against the README's figures. Then, in a second
# fresh container, as another user (with sudo): the line each target prints
# is run as printed, after which `make run` reaches its banner, nothing is
# missing for `make test` and wireshark-common's question was answered; with
# capture then allowed to the wireshark group only, CMake says why dumpcap
# cannot be run by that user.
#
#   tests/package/quickstart.sh
#
# Every container and image it makes carries a name unique to this run and
# is removed by that name when the script ends, however it ends. Every wait
# is bounded.
set -euo pipefail

ME=test-quickstart
STARTED=$(date +%s)
# shellcheck source=tests/support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
export CONTAINERS_CONF="${CONTAINERS_CONF:-$REPO/packaging/containers.conf}"
JOBS=${JOBS:-4}

run_id=$(run_name lumdra-quickstart)
base="localhost/$run_id-fresh:latest"
root_box="$run_id-root"
user_box="$run_id-user"
make_work "$run_id"

remove_all() {
    remove_containers "$root_box" "$user_box"
    remove_images "$base"
    say "removed $root_box, $user_box, $base ($( [ "$1" -eq 0 ] && echo passed || echo failed ))"
}
at_exit remove_all

readme="$REPO/README.md"
FIGURES_DOC=README.md
# Times depend on the machine and its load: a stated time only has to be
# within a factor of three of the measured one.
about() {
    if [ -z "$2" ]; then
        echo "README.md states no figure for $3 (measured $1)" >>"$WORK/figures_off"
        return
    fi
    awk -v a="$1" -v s="$2" 'BEGIN { exit !(a <= 3 * s && s <= 3 * a) }' ||
        echo "README.md says $3 about $2 s, measured $1 s" >>"$WORK/figures_off"
}

in_box() { local box=$1; shift; podman exec "$box" "$@"; }
# The packages installed in BOX, one a line.
packages_of() { in_box "$1" dpkg-query -W -f='${Package}\n' | sort; }
# The installed size of the packages in FILE, in MiB.
mib_of() {
    # shellcheck disable=SC2046
    in_box "$1" dpkg-query -W -f='${Installed-Size}\n' $(cat "$2") |
        awk '{ s += $1 } END { printf "%.0f", s / 1024 }'
}

say "1. a fresh Debian bookworm: mmdebstrap minbase, nothing added"
timeout 900 mmdebstrap --quiet --variant=minbase bookworm "$WORK/rootfs.tar" || die "mmdebstrap"
timeout 300 podman import --quiet "$WORK/rootfs.tar" "$base" >/dev/null || die "podman import"
rm -f "$WORK/rootfs.tar"
# The checkout as a clone has it: the tracked files, in one commit.
git -C "$REPO" ls-files -z | tar -C "$REPO" --null -T - -cf "$WORK/source.tar"

# start_box NAME: a container of the fresh image that sleeps, with the source
# in /src.
start_box() {
    podman run -d --quiet --name "$1" --hostname "$1" "$base" sleep 3600 >/dev/null || die "start $1"
    in_box "$1" mkdir -p /src
    podman cp "$WORK/source.tar" "$1:/tmp/source.tar"
    in_box "$1" tar -C /src -xf /tmp/source.tar
    in_box "$1" rm /tmp/source.tar
}

say "2. as root: the README's first command"
first=$(grep -m1 -E '^apt-get update && apt-get install -y --no-install-recommends make git' "$readme") ||
    die "README.md has no 'apt-get update && apt-get install -y --no-install-recommends make git ...' line"
first=${first%%#*}
say "   README.md: $first"
start_box "$root_box"
timeout 600 podman exec -e DEBIAN_FRONTEND=noninteractive "$root_box" sh -c "$first" >"$WORK/first.log" 2>&1 ||
    { cat "$WORK/first.log"; die "the first command"; }
in_box "$root_box" sh -c 'cd /src && git init -q && git add -A && git -c user.name=t -c user.email=t@example.org commit -qm source'

say "3. as root: make run, to the server's banner"
packages_of "$root_box" >"$WORK/p0"
run_started=$(now_tenths)
spawn timeout 900 podman exec -e JOBS="$JOBS" "$root_box" sh -c 'cd /src && make run JOBS=$JOBS' >"$WORK/run.log" 2>&1
run=$CHILD
banner() { grep -q '^Listening on port 5030, waiting for 2 players$' "$WORK/run.log"; }
wait_until 900 banner || { cat "$WORK/run.log"; die "no banner from make run"; }
run_seconds=$(( ($(now_tenths) - run_started + 5) / 10 ))
packages_of "$root_box" >"$WORK/p1"
comm -13 "$WORK/p0" "$WORK/p1" >"$WORK/run_added"
run_packages=$(wc -l <"$WORK/run_added")
run_mib=$(mib_of "$root_box" "$WORK/run_added")
say "   make run: $run_packages packages, $run_mib MiB, the banner after ${run_seconds}s"
in_box "$root_box" test -x /src/build/lumdra_server || die "no build/lumdra_server"
in_box "$root_box" test -e /src/build/tests && die "make run built the tests"
grep -Eq 'Building CXX object .*tests/' "$WORK/run.log" && die "make run compiled test sources"

say "4. as root: the README's first game, from a second shell"
game=$(grep -m1 -E '^make testclient && build/lumdra_testclient 127\.0\.0\.1' "$readme") ||
    die "README.md has no 'make testclient && build/lumdra_testclient 127.0.0.1' line"
game=${game%%#*}
timeout 600 podman exec -e JOBS="$JOBS" "$root_box" sh -c "cd /src && $game" >"$WORK/game.log" 2>&1 ||
    { cat "$WORK/game.log"; die "the first game"; }
grep -q '^Game played cleanly.$' "$WORK/game.log" || { cat "$WORK/game.log"; die "the first game was not clean"; }
grep -E '^(Joined|Lockstep|Game played)' "$WORK/game.log" | sed 's/^/    /'
# The game's end ends the server, and with it make run.
wait_exit "$run" 60 || { cat "$WORK/run.log"; die "make run ended $EXIT_STATUS after the game"; }
grep -q '^Game over: ' "$WORK/run.log" || die "no Game over line from make run"

say "5. as root: make test"
test_started=$(now_tenths)
timeout 1800 podman exec "$root_box" sh -c "cd /src && make test JOBS=$JOBS" >"$WORK/test.log" 2>&1 ||
    { tail -n 60 "$WORK/test.log"; die "make test"; }
test_seconds=$(( ($(now_tenths) - test_started + 5) / 10 ))
packages_of "$root_box" >"$WORK/p2"
comm -13 "$WORK/p1" "$WORK/p2" >"$WORK/test_added"
test_packages=$(wc -l <"$WORK/test_added")
test_mib=$(mib_of "$root_box" "$WORK/test_added")
tests_run=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$WORK/test.log")
[ -n "$tests_run" ] || { tail -n 30 "$WORK/test.log"; die "make test did not pass every test"; }
say "   make test: $test_packages more packages, $test_mib MiB, $tests_run tests passed, ${test_seconds}s in all"

# The README's figures: "`make run` installs **N packages** (**M MiB**) and
# shows its banner in about **T s**; `make test` installs **N more
# packages** (**M MiB**) and runs every test in about **T s**".
run_said=$(tr '\n' ' ' <"$readme" | grep -oE 'make run` installs \*\*[0-9]+ packages\*\* \(\*\*[0-9]+ MiB\*\*\) and shows its banner in about \*\*[0-9]+ s\*\*' | head -n1 | grep -oE '[0-9]+' | tr '\n' ' ' || true)
test_said=$(tr '\n' ' ' <"$readme" | grep -oE 'make test` installs \*\*[0-9]+ more packages\*\* \(\*\*[0-9]+ MiB\*\*\) and runs every test in about \*\*[0-9]+ s\*\*' | head -n1 | grep -oE '[0-9]+' | tr '\n' ' ' || true)
read -r said_run_packages said_run_mib said_run_seconds <<<"$run_said" || true
read -r said_test_packages said_test_mib said_test_seconds <<<"$test_said" || true
near "$run_packages" "${said_run_packages:-}" "packages make run installs:" 2
near "$run_mib" "${said_run_mib:-}" "MiB make run installs:" 10
about "$run_seconds" "${said_run_seconds:-}" "seconds to make run's banner:"
near "$test_packages" "${said_test_packages:-}" "packages make test adds:" 3
near "$test_mib" "${said_test_mib:-}" "MiB make test adds:" 20
about "$test_seconds" "${said_test_seconds:-}" "seconds for make test:"
podman rm -f "$root_box" >/dev/null 2>&1 || true

say "6. as another user: the printed line, run as printed"
start_box "$user_box"
timeout 600 podman exec -e DEBIAN_FRONTEND=noninteractive "$user_box" sh -c "${first} sudo" >"$WORK/first_user.log" 2>&1 ||
    { cat "$WORK/first_user.log"; die "the first command (and sudo)"; }
in_box "$user_box" sh -c 'useradd -m player && echo "player ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/player && chown -R player /src'
# The other user's shell in the container, as a command prefix.
as_player=(podman exec -u player -w /src -e HOME=/home/player "$user_box")
# printed_line LOG: the command the install script printed.
printed_line() { sed -n 's/^Install them with:  //p' "$1"; }
for target in run test; do
    rc=0
    timeout 300 "${as_player[@]}" make "$target" >"$WORK/user_$target.log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || die "make $target as another user went ahead with packages missing"
    line=$(printed_line "$WORK/user_$target.log")
    [ -n "$line" ] || { cat "$WORK/user_$target.log"; die "make $target printed no install line"; }
    say "   make $target printed: $line"
    # Run as printed, by the user's shell, with nothing to answer.
    timeout 1200 "${as_player[@]}" sh -c "$line" </dev/null >"$WORK/user_install_$target.log" 2>&1 ||
        { tail -n 40 "$WORK/user_install_$target.log"; die "the line make $target printed failed"; }
    grep -q "debconf: unable to initialize frontend" "$WORK/user_install_$target.log" && die "a debconf question asked"
    if [ "$target" = run ]; then
        # Now make run goes to its banner, and the first game ends it.
        spawn timeout 600 "${as_player[@]}" make run JOBS="$JOBS" >"$WORK/user_run2.log" 2>&1
        user_run=$CHILD
        user_banner() { grep -q '^Listening on port 5030, waiting for 2 players$' "$WORK/user_run2.log"; }
        wait_until 600 user_banner || { cat "$WORK/user_run2.log"; die "no banner from make run as another user"; }
        timeout 600 "${as_player[@]}" sh -c "$game" >"$WORK/user_game.log" 2>&1 ||
            { cat "$WORK/user_game.log"; die "the first game as another user"; }
        wait_exit "$user_run" 60 || { cat "$WORK/user_run2.log"; die "make run as another user ended $EXIT_STATUS"; }
    fi
done
"${as_player[@]}" sh scripts/install-deps.sh || die "packages still missing for make test after the printed line"
in_box "$user_box" sh -c 'echo get wireshark-common/install-setuid | debconf-communicate wireshark-common 2>/dev/null' | grep -qx '0 false' ||
    die "wireshark-common's question was not answered no"
in_box "$user_box" test -x /usr/bin/dumpcap || die "no dumpcap"
# Where capturing was allowed to the wireshark group only, dumpcap is not
# this user's to run: CMake says so, and what to do.
in_box "$user_box" sh -c 'echo "wireshark-common wireshark-common/install-setuid boolean true" | debconf-set-selections &&
    dpkg-reconfigure -f noninteractive wireshark-common' >/dev/null 2>&1 || die "dpkg-reconfigure wireshark-common"
"${as_player[@]}" test -x /usr/bin/dumpcap && die "dumpcap still runs for a user outside the wireshark group"
"${as_player[@]}" cmake -S . -B build-user -DLUMDRA_TESTS=ON >"$WORK/cmake_user.log" 2>&1 || { cat "$WORK/cmake_user.log"; die "cmake as another user"; }
grep -q 'dumpcap is installed but this user may not run it' "$WORK/cmake_user.log" ||
    { cat "$WORK/cmake_user.log"; die "CMake did not say why dumpcap cannot be run"; }
say "   CMake: $(grep -m1 -o '/usr/bin/dumpcap is installed but this user may not run it' "$WORK/cmake_user.log")"

# The README's figures last, so one run shows every figure and the user's
# part too.
[ ! -s "$WORK/figures_off" ] || die "$(cat "$WORK/figures_off"): update README.md"
say "7. passed in $(($(date +%s) - STARTED))s"
