#!/bin/sh
# Installs the "wireshark" component of the build in $2 with cmake ($1) into
# a scratch prefix and checks that the dissector $3 lands in
# share/lumdra_server/wireshark/.
set -eu
cmake=$1
build=$2
dissector=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --component wireshark --prefix "$prefix"
installed="$prefix/share/lumdra_server/wireshark/lumdra_server.lua"
if ! cmp "$dissector" "$installed"; then
    echo "the dissector was not installed as $installed" >&2
    exit 1
fi
echo "installed $installed"
