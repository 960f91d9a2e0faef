// Lets a test show that something did not happen without sleeping: the
// server handles datagrams in arrival order, so once it has reported an
// unknown packet sent after the others, everything it sent in answer to them
// is already queued on loopback.
#pragma once

#include "tests/support/server_process.h"
#include "client/test_client.h"

// Type byte of the marker packets; no handler has it.
inline constexpr uint8_t kBarrierType = 99;

inline bool Barrier(ServerProcess& server, TestClient& client) {
    client.Send(MakePacket(kBarrierType, 0));
    return server.WaitForLine(Stream::Out, "Unrecognised packet type 99").has_value();
}
