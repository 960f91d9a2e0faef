// Whole games on the server binary, played by simulated clients from the
// first join to the server's exit: every client must be sent the same
// commands for every tic, each the one its player made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/lossy_proxy.h"
#include "tests/support/server_process.h"
#include "client/sim_client.h"

namespace {

// One client per quit tic, aimed at `port`.
struct Players {
    Players(int port, const std::vector<int32_t>& quit_tics) {
        for (int32_t quit : quit_tics) {
            owned.push_back(std::make_unique<SimClient>(
                SimClientConfig{.server_port = port, .quit_tic = quit}));
            clients.push_back(owned.back().get());
        }
    }
    std::vector<std::unique_ptr<SimClient>> owned;
    std::vector<SimClient*> clients;  // the same, as RunSimClients takes them
};

bool AllShutDown(const std::vector<SimClient*>& clients) {
    for (const SimClient* c : clients)
        if (!c->shut_down()) return false;
    return true;
}

// Plays until every client was told the server shut down, for a minute at
// most; whether they all were.
bool PlayToShutdown(const std::vector<SimClient*>& clients) {
    return RunSimClients(
        clients, [&] { return AllShutDown(clients); }, 60s);
}

TEST(GameE2E, TwoPlayersFromJoinToExit) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-v"}));
    Players players(server.port(), {300, 320});
    const std::vector<SimClient*>& clients = players.clients;
    ASSERT_TRUE(PlayToShutdown(clients));
    EXPECT_EQ(server.WaitExit(10s), 0);

    EXPECT_EQ(LockstepFaults(clients, 320), "");
    const SimClient& first = *clients[0];
    const SimClient& second = *clients[1];
    EXPECT_NE(first.slot(), second.slot());
    EXPECT_TRUE(first.quit_taken());
    // The first quit reached both; the last one ended the game unrelayed.
    std::pair<int, int32_t> quit{first.slot(), 300};
    for (const SimClient* c : clients) EXPECT_EQ(c->quits(), std::vector{quit});
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "quits at 300 (1 left)"));
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "quits at 320 (0 left)"));
}

TEST(GameE2E, FourPlayersOneLeavesMidGame) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "4"}));
    Players players(server.port(), {300, 150, 300, 300});
    const std::vector<SimClient*>& clients = players.clients;
    ASSERT_TRUE(PlayToShutdown(clients));
    EXPECT_EQ(server.WaitExit(10s), 0);

    // The leaver's commands stop at tic 150; it is still sent the others'.
    EXPECT_EQ(LockstepFaults(clients, 300), "");
    const SimClient& leaver = *clients[1];
    for (const SimClient* c : clients) {
        ASSERT_FALSE(c->quits().empty());
        EXPECT_EQ(c->quits()[0], std::make_pair(leaver.slot(), 150));
        EXPECT_EQ(c->counts().gaps, 0);
    }
}

TEST(GameE2E, ExtraTicsRepeatTicsAlreadySent) {
    for (int extra : {1, 2}) {
        ServerProcess server;
        ASSERT_TRUE(server.StartOnFreePort({"-x", std::to_string(extra)}));
        Players players(server.port(), {200, 200});
        const std::vector<SimClient*>& clients = players.clients;
        ASSERT_TRUE(PlayToShutdown(clients));
        EXPECT_EQ(server.WaitExit(10s), 0);

        EXPECT_EQ(LockstepFaults(clients, 200), "") << "extra " << extra;
        for (const SimClient* c : clients) {
            EXPECT_EQ(c->setup()[SETUP_RECORD + SR_EXTRA_TICS], extra);
            EXPECT_EQ(c->counts().gaps, 0);
            int repeating = 0;
            for (const SimTicPacket& p : c->tic_packets()) {
                EXPECT_LE(p.count, kMaxTicsPerPacket);
                if (p.received_before == 0) continue;
                // Every later packet carries again at least the last `extra`
                // tics the client already had.
                EXPECT_LE(p.first_tic, p.received_before - extra) << "extra " << extra;
                ++repeating;
            }
            EXPECT_GT(repeating, 10);
            EXPECT_GE(c->counts().repeats, extra * repeating);
        }
    }
}

// Every link drops, duplicates, delays and reorders datagrams both ways; the
// game still ends with every client sent the same game. The shutdown notice
// is sent once and may be lost, so the server's exit ends the run.
TEST(GameE2E, ALossyGameStaysInLockstep) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-x", "1"}));
    FaultSettings faults{.loss = 0.1, .duplicate = 0.05, .reorder = 0.05, .max_delay_ms = 2};
    LossyProxy first_link(server.port(), 1, faults), second_link(server.port(), 2, faults);
    SimClient first({.server_port = first_link.port(), .quit_tic = 300});
    SimClient second({.server_port = second_link.port(), .quit_tic = 320});
    std::vector<SimClient*> clients{&first, &second};
    std::optional<int> status;
    ASSERT_TRUE(RunSimClients(
        clients, [&] { return (status = server.WaitExit(0ms)).has_value(); }, 90s));
    EXPECT_EQ(status, 0);

    EXPECT_EQ(LockstepFaults(clients, 300), "");
    EXPECT_GE(second.received_up_to(), 320);
    EXPECT_TRUE(first.quit_taken());
    EXPECT_GT(first_link.counts(Direction::ToServer).dropped +
                  second_link.counts(Direction::ToClient).dropped,
              0u);
}

// A client that has said it is ready sends its first tics before the start.
// When both start signals and the first tics sent back are lost, the server
// already has every tic it can take from that client and says nothing more
// unasked: the client has to ask for its tics again, or the game stalls. A
// socket plays the server here, answering the join and nothing else.
TEST(GameE2E, AClientThatLostTheStartAsksForItsTics) {
    TestClient server(1);  // stands in for the server; it answers by hand
    SimClient client({.server_port = server.local_port()});
    std::vector<Bytes> heard;
    auto heard_type = [&](uint8_t type) {
        while (std::optional<Bytes> p = server.Poll()) heard.push_back(*p);
        for (const Bytes& p : heard)
            if (TypeOf(p) == type) return true;
        return false;
    };
    ASSERT_TRUE(RunSimClients(
        {&client}, [&] { return heard_type(PKT_JOIN); }, 10s));

    Bytes setup(kSetupMinLength, 0);
    setup[OFS_TYPE] = PKT_SETUP;
    setup[SETUP_RECORD + SR_YOUR_PLAYER] = 2;
    setup = Seal(setup);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(client.local_port()));
    ASSERT_EQ(sendto(server.fd(), setup.data(), setup.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(setup.size()));

    ASSERT_TRUE(RunSimClients(
        {&client}, [&] { return heard_type(PKT_CLIENT_TICS); }, 10s));
    EXPECT_TRUE(RunSimClients(
        {&client}, [&] { return heard_type(PKT_RESEND); }, 10s))
        << "the client waits for a start that will not come";
    EXPECT_FALSE(client.started());
    for (const Bytes& p : heard) {
        if (TypeOf(p) != PKT_RESEND) continue;
        EXPECT_EQ(TicOf(p), 0);
        EXPECT_EQ(p.at(RESEND_SLOT), 2);
    }
}

// A simulated client hears only the server: datagrams sent to its port from
// anywhere else (on a shared host, another program's traffic) change nothing.
TEST(GameE2E, DatagramsFromOtherSendersAreIgnored) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({}));
    Players players(server.port(), {200, 200});
    const std::vector<SimClient*>& clients = players.clients;
    ASSERT_TRUE(RunSimClients(
        clients, [&] { return clients[0]->joined() && clients[1]->joined(); }, 30s));

    Bytes tics = MakePacket(PKT_SERVER_TICS, 0, {1, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    for (SimClient* c : clients) {
        TestClient stranger(c->local_port());
        stranger.Send(MakePacket(PKT_SHUTDOWN, 0, {}));
        stranger.Send(tics);
    }
    ASSERT_TRUE(PlayToShutdown(clients));
    EXPECT_EQ(server.WaitExit(10s), 0);
    EXPECT_EQ(LockstepFaults(clients, 200), "");
    for (const SimClient* c : clients) {
        EXPECT_EQ(c->counts().unknown, 0);
        EXPECT_EQ(c->counts().mismatches, 0);
        EXPECT_EQ(c->quits().size(), 1u);
    }
}

}  // namespace
