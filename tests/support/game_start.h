// End-to-end steps shared by tests that need joined clients or a running
// game: join with both setups taken off the socket, and the whole readiness
// handshake.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "client/packets.h"
#include "tests/support/server_process.h"
#include "client/test_client.h"

// Joins `client` asking for `slot` and takes both setup datagrams; returns
// the slot it was given, or -1 when no setup came.
inline int JoinAndTakeSetup(TestClient& client, int16_t slot = -1) {
    client.Send(JoinPacket(slot));
    std::optional<Bytes> first = client.ReceiveType(PKT_SETUP);
    std::optional<Bytes> second = client.ReceiveType(PKT_SETUP);
    if (!first || !second) return -1;
    return (*first)[SETUP_RECORD + SR_YOUR_PLAYER];
}

// Joins `a` and `b` (slots 0 and 1) and says both ready; returns whether the
// server opened the confirmation window.
inline bool OpenWindowForTwo(ServerProcess& server, TestClient& a, TestClient& b) {
    if (JoinAndTakeSetup(a) != 0 || JoinAndTakeSetup(b) != 1) return false;
    a.Send(GoPacket(0));
    b.Send(GoPacket(1));
    return server.WaitForLine(Stream::Out, "All players ready, now confirming.").has_value();
}

// Every client says ready, then confirms once the window is open (a GO
// drained in the pass that opens it would not confirm). Returns whether the
// server began the game; the start signals stay queued on the clients.
inline bool RunHandshake(ServerProcess& server, const std::vector<TestClient*>& clients,
                         const std::vector<uint8_t>& slots) {
    for (size_t i = 0; i < clients.size(); ++i) clients[i]->Send(GoPacket(slots[i]));
    if (!server.WaitForLine(Stream::Out, "All players ready, now confirming.")) return false;
    for (size_t i = 0; i < clients.size(); ++i) clients[i]->Send(GoPacket(slots[i]));
    return server.WaitForLine(Stream::Out, "All players joined, beginning game.").has_value();
}
