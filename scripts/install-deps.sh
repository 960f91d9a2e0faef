#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# As root it runs apt-get; otherwise it prints the one command to run as root.
#   install-deps.sh run      what building the server alone needs (make run)
#   install-deps.sh          that and everything the tests need (make test)
#   install-deps.sh package  that and what make package and test-package need
#   install-deps.sh agones   that and what make test-agones needs
set -eu

# Building the server and the test client: a C++20 compiler, CMake, make.
packages="cmake make g++"
if [ "${1:-}" != "run" ]; then
    packages="$packages libgtest-dev"  # the tests
    packages="$packages libcurl4-openssl-dev libjansson-dev pkg-config"  # lumdra_agones: its HTTP client and the GameServer JSON it reads
    packages="$packages groff-base"  # the man page check
    packages="$packages clang-format"  # the layout check (make format-check)
    packages="$packages clang libclang-rt-14-dev"  # the libFuzzer targets (make fuzz)
    packages="$packages valgrind"  # the memcheck run of a game
    packages="$packages iproute2 nftables vde-switch vde-wirefilter"  # the network soak (make soak-net)
    packages="$packages tshark lua5.2"  # the Wireshark dissector's tests (tshark brings dumpcap, text2pcap)
    packages="$packages ${LUMDRA_EXTRA_PACKAGES:-}"
fi
# `install-deps.sh package`: also what make package, make image and make
# test-package need (the .deb, lintian, podman and a Debian root file system).
if [ "${1:-}" = "package" ]; then
    packages="$packages dpkg-dev file lintian"
    packages="$packages podman runc netavark aardvark-dns iptables uidmap mmdebstrap iproute2"
    packages="$packages skopeo"  # make image-agones-archive: the image as a docker-archive under its cluster name
    packages="$packages python3"  # raw datagrams and the JSON checks of test-package
fi

# `install-deps.sh agones`: also what make test-agones needs (the manifests'
# validation, and curl for reading the SDK server's GameServer).
if [ "${1:-}" = "agones" ]; then
    packages="$packages curl python3 python3-yaml python3-jsonschema"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

# wireshark-common asks whether users outside the wireshark group may
# capture; answer no, as its default does, so nothing waits for an answer.
preseed=""
case " $missing " in
    *" tshark "*) preseed="echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections && " ;;
esac
# The package lists first: on a fresh system there are none.
install="apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends$missing"

if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    sh -c "$preseed$install"
else
    echo "Missing packages:$missing" >&2
    echo "Install them with:  sudo sh -c \"$preseed$install\"" >&2
    exit 1
fi
