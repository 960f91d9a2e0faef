// The server binary over loopback UDP: banner, status line, joins, unknown
// and corrupt packets, and the shutdown on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/support/barrier.h"
#include "client/packets.h"
#include "tests/support/server_process.h"
#include "client/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Spine, FirstPassPrintsTheStatusLine) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    TestClient client(server.port());
    client.Send(MakePacket(kBarrierType, 0));  // ends the first wait
    EXPECT_TRUE(server.WaitForLine(Stream::Err, "Player states: [    ]"));

    client.Send(JoinPacket());
    ASSERT_TRUE(client.ReceiveType(PKT_SETUP));
    // A player's PKT_MISC comes back to it, so each one ends when its pass
    // has run. Packets that arrive together share a pass, so a few make at
    // most a few passes: too few for the next line, which comes 16 passes on.
    auto misc_round_trip = [&] {
        client.Send(MiscPacket(0));
        return client.ReceiveType(PKT_MISC).has_value();
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(misc_round_trip());
    auto status_lines = [&] {
        int n = 0;
        for (const std::string& line : server.Lines(Stream::Err))
            n += line.rfind("Player states: [", 0) == 0;
        return n;
    };
    EXPECT_EQ(status_lines(), 1);
    // Under load several can share a pass, so allow plenty of them.
    for (int i = 0; i < 400 && status_lines() < 2; ++i) ASSERT_TRUE(misc_round_trip());
    EXPECT_TRUE(server.WaitForLine(Stream::Err, "Player states: [c   ]"));
}

TEST(Spine, JoinIsAnsweredWithTwoIdenticalSetups) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    TestClient client(server.port());
    // The server pauses between the two sends, so the second cannot arrive
    // sooner than that after the join left (a bound that cannot flake; the
    // gap between the two arrivals can, when the first is read late).
    auto sent_at = Clock::now();
    client.Send(JoinPacket());
    std::optional<Bytes> first = client.Receive();
    std::optional<Bytes> second = client.Receive();
    auto second_at = Clock::now();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->size(), 83u);
    EXPECT_TRUE(ChecksumOk(*first));
    EXPECT_EQ(TypeOf(*first), PKT_SETUP);
    EXPECT_EQ((*first)[SETUP_RECORD + SR_YOUR_PLAYER], 0);
    EXPECT_EQ((*first)[SETUP_RECORD + SR_PLAYERS], 2);
    EXPECT_GE(second_at - sent_at, std::chrono::milliseconds(9));
    EXPECT_EQ(server.WaitForLine(Stream::Out, "Join by"),
              "Join by 127.0.0.1:" + std::to_string(client.local_port()) +
                  " (channel 0) as player 0");
}

TEST(Spine, TimeStampIsTheStartTime) {
    int64_t before = time(nullptr);
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    int64_t after = time(nullptr);
    TestClient client(server.port());
    client.Send(JoinPacket());
    std::optional<Bytes> setup = client.ReceiveType(PKT_SETUP);
    ASSERT_TRUE(setup);
    const uint8_t* b = &(*setup)[SETUP_RECORD + SR_GAME_OPTIONS + OPTION_TIMESTAMP];
    uint32_t stamp = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    EXPECT_GE(stamp, static_cast<uint32_t>(before));
    EXPECT_LE(stamp, static_cast<uint32_t>(after));
}

TEST(Spine, SlotRequestsAgainstThePlayerCount) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    TestClient asks_three(server.port()), first(server.port()), second(server.port()),
        third(server.port());

    // Slot 3 can never take part in a two-player game: asking for it is
    // asking for any free slot.
    asks_three.Send(JoinPacket(3));
    std::optional<Bytes> setup = asks_three.ReceiveType(PKT_SETUP);
    ASSERT_TRUE(setup);
    EXPECT_EQ((*setup)[SETUP_RECORD + SR_YOUR_PLAYER], 0);

    first.Send(JoinPacket(0));  // taken: the lowest free below the count
    setup = first.ReceiveType(PKT_SETUP);
    ASSERT_TRUE(setup);
    EXPECT_EQ((*setup)[SETUP_RECORD + SR_YOUR_PLAYER], 1);

    second.Send(JoinPacket(2));  // 0 and 1 taken, 2 is the count: full
    third.Send(JoinPacket(3));   // and 3 is beyond it: full as well
    ASSERT_TRUE(Barrier(server, third));
    EXPECT_FALSE(second.Poll());
    EXPECT_FALSE(third.Poll());

    std::vector<std::string> joins;
    for (const std::string& line : server.Lines(Stream::Out))
        if (line.rfind("Join by", 0) == 0) joins.push_back(line);
    auto line = [](const TestClient& c, int channel, int slot) {
        return "Join by 127.0.0.1:" + std::to_string(c.local_port()) + " (channel " +
               std::to_string(channel) + ") as player " + std::to_string(slot);
    };
    EXPECT_EQ(joins, (std::vector<std::string>{line(asks_three, 0, 0), line(first, 1, 1)}));
}

TEST(Spine, UnknownTypesAreReportedAndCorruptPacketsDropped) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    TestClient client(server.port());
    for (int type : {1, 4, 8, 10, 11, 255}) {
        client.Send(MakePacket(static_cast<uint8_t>(type), 0));
        EXPECT_TRUE(
            server.WaitForLine(Stream::Out, "Unrecognised packet type " + std::to_string(type)));
    }
    Bytes corrupt = JoinPacket();
    corrupt[0] ^= 1;
    client.Send(corrupt);
    client.Send(Bytes{0});  // a 1-byte datagram has no type: dropped silently
    ASSERT_TRUE(Barrier(server, client));
    EXPECT_FALSE(client.Poll());
    for (const std::string& line : server.Lines(Stream::Out))
        EXPECT_EQ(line.find("Join"), std::string::npos);
}

TEST(Spine, SignalSendsShutdownToEveryJoinedClientAndExitsPromptly) {
    for (int signo : {SIGINT, SIGTERM}) {
        ServerProcess server;
        ASSERT_TRUE(server.StartOnFreePort());
        TestClient a(server.port()), b(server.port()), bystander(server.port());
        a.Send(JoinPacket());
        b.Send(JoinPacket());
        ASSERT_TRUE(a.ReceiveType(PKT_SETUP));
        ASSERT_TRUE(b.ReceiveType(PKT_SETUP));
        ASSERT_TRUE(Barrier(server, bystander));  // the server is idle in its wait now
        a.Drain();
        b.Drain();

        auto sent_at = Clock::now();
        server.Signal(signo);
        std::optional<int> status = server.WaitExit(10s);
        ASSERT_EQ(status, 1);
        EXPECT_LT(Clock::now() - sent_at, std::chrono::seconds(5));
        std::string expected = "Received signal: signal " + std::to_string(signo);
        EXPECT_TRUE(server.WaitForLine(Stream::Out, expected));
        for (TestClient* c : {&a, &b}) {
            std::optional<Bytes> notice = c->ReceiveType(PKT_SHUTDOWN, 2s);
            ASSERT_TRUE(notice);
            EXPECT_EQ(*notice, Seal({0, PKT_SHUTDOWN, 0, 0, 0, 0, 0, 0}));
        }
        EXPECT_FALSE(bystander.Poll());
    }
}

TEST(Spine, PortInUseIsFatal) {
    ServerProcess holder;
    ASSERT_TRUE(holder.StartOnFreePort());
    ServerProcess second;
    ASSERT_TRUE(second.Start({"-p", std::to_string(holder.port())}));
    EXPECT_EQ(second.WaitExit(), 255);
    EXPECT_TRUE(second.WaitForLine(Stream::Err, "I_InitSockets: failed to open UDP port " +
                                                    std::to_string(holder.port())));
    EXPECT_EQ(second.Text(Stream::Out).find("Listening"), std::string::npos);
}

}  // namespace
