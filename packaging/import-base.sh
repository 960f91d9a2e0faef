#!/bin/sh
# Makes the base image the Containerfile starts from when no registry can
# provide it: a minimal Debian bookworm from the Debian archive (mmdebstrap,
# which uses this machine's apt sources), imported into podman as NAME.
#   packaging/import-base.sh debian:bookworm-slim
set -eu
name="$1"
work=$(mktemp -d /tmp/lumdra-base.XXXXXX)
trap 'rm -rf "$work"' EXIT
mmdebstrap --quiet --variant=minbase bookworm "$work/rootfs.tar"
podman import --quiet "$work/rootfs.tar" "$name" >/dev/null
echo "imported a Debian bookworm root file system as $name"
