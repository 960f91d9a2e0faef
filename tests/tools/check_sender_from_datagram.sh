#!/bin/sh
# Fails when code under server/ reads a datagram's sender anywhere but from
# the Datagram the loop hands on: no "last sender" query of the transport
# (none is declared in net/transport.h either), and I_ReceivePacket, which
# reports the sender, called only where the loop takes the datagram
# (ReceiveDatagram in server/loop.cpp).
#   check_sender_from_datagram.sh SOURCE_DIR
set -u
src="${1:?source folder}"
failed=0
if [ ! -d "$src/server" ] || [ ! -f "$src/net/transport.h" ]; then
    echo "no server/ or net/transport.h under $src" >&2
    exit 1
fi
found=$(grep -rnE 'I_LastSender|LastSender(Address|Channel)' "$src/server" "$src/net/transport.h")
if [ -n "$found" ]; then
    printf 'the sender read from the transport:\n%s\n' "$found" >&2
    failed=1
fi
found=$(grep -rn 'I_ReceivePacket' "$src/server" | grep -v "^$src/server/loop.cpp:")
if [ -n "$found" ]; then
    printf 'I_ReceivePacket outside the loop:\n%s\n' "$found" >&2
    failed=1
fi
calls=$(grep -c 'I_ReceivePacket' "$src/server/loop.cpp")
if [ "$calls" -ne 1 ]; then
    echo "server/loop.cpp calls I_ReceivePacket $calls times, expected once (ReceiveDatagram)" >&2
    failed=1
fi
exit $failed
