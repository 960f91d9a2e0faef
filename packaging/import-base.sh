#!/bin/sh
# Makes the base image the Containerfile starts from when no registry can
# provide it: a minimal Debian bookworm from the Debian archive (mmdebstrap,
# which uses this machine's apt sources), imported into podman as NAME.
# Trimmed as Debian's slim images are: no manuals, documentation (but the
# copyright files), translations, nor apt's package lists and caches.
# /usr is merged by the hook rather than the usrmerge package, which would
# bring perl.
# NAME must be under localhost/, so the import never shadows an image of a
# registry (debian:bookworm-slim would stand for docker.io's).
#   packaging/import-base.sh localhost/lumdra-base:bookworm-slim
set -eu
name="$1"
case "$name" in
    localhost/?*) ;;
    *) echo "import-base.sh: $name is not under localhost/: an image imported under it would stand in for a registry's; name it localhost/... (or pull the real one with podman pull)" >&2
       exit 2 ;;
esac
work=$(mktemp -d /tmp/lumdra-base.XXXXXX)
trap 'rm -rf "$work"' EXIT
mmdebstrap --quiet --variant=minbase \
    --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/* "$1"/var/log/apt/* "$1"/var/log/dpkg.log' \
    bookworm "$work/rootfs.tar"
podman import --quiet "$work/rootfs.tar" "$name" >/dev/null
echo "imported a Debian bookworm root file system as $name"
