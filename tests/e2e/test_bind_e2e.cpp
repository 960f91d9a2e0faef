// The -b bind address on the built server: a socket bound to one address
// takes only what is sent there, :: takes IPv4 and IPv6 clients into one
// game and names each in its join line (an IPv4 client in IPv4 form), a
// signal still wakes a server bound to one address, and an address the host
// lacks ends start-up.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "client/packets.h"
#include "client/sim_client.h"
#include "client/test_client.h"
#include "tests/support/barrier.h"
#include "tests/support/server_process.h"

namespace {

PeerAddress Address(const char* literal) {
    PeerAddress address;
    EXPECT_TRUE(ParseIPAddress(literal, address)) << literal;
    return address;
}

TEST(BindE2E, OneAddressTakesOnlyWhatIsSentToIt) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-b", "127.0.0.2"}));
    TestClient elsewhere(server.port());  // to 127.0.0.1
    TestClient there(server.port(), Address("127.0.0.2"));
    elsewhere.Send(JoinPacket());
    there.Send(JoinPacket());
    std::optional<Bytes> setup = there.ReceiveType(PKT_SETUP);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(Barrier(server, there));
    EXPECT_FALSE(elsewhere.Poll());
    // The banner names the address; only the one join reached the server.
    std::vector<std::string> lines = server.Lines(Stream::Out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Listening on port " + std::to_string(server.port()) +
                            " at 127.0.0.2, waiting for 2 players");
    std::vector<std::string> joins;
    for (const std::string& line : lines)
        if (line.rfind("Join by ", 0) == 0) joins.push_back(line);
    ASSERT_EQ(joins.size(), 1u);
    std::string tail = ":" + std::to_string(there.local_port()) + " (channel 0) as player 0";
    EXPECT_TRUE(joins[0].ends_with(tail)) << joins[0];
}

// -H 1 on a dual-stack socket: a second port of 127.0.0.1 gets no slot,
// ::1 is another host and gets one; off, both ports of 127.0.0.1 do.
TEST(BindE2E, SlotsPerHostCountAddressesNotPorts) {
    for (bool limited : {true, false}) {
        SCOPED_TRACE(limited);
        ServerProcess server;
        std::vector<std::string> args{"-b", "::", "-N", "3"};
        if (limited) args.insert(args.end(), {"-H", "1"});
        ASSERT_TRUE(server.StartOnFreePort(args));
        TestClient first(server.port());
        TestClient second(server.port());
        TestClient six(server.port(), Address("::1"));
        first.Send(JoinPacket());
        ASSERT_TRUE(first.ReceiveType(PKT_SETUP));
        second.Send(JoinPacket());
        six.Send(JoinPacket());
        ASSERT_TRUE(six.ReceiveType(PKT_SETUP));
        ASSERT_TRUE(Barrier(server, six));
        if (limited) EXPECT_FALSE(second.Poll());
        else EXPECT_TRUE(second.ReceiveType(PKT_SETUP));
    }
}

TEST(BindE2E, DualStackSocketPlaysIPv4AndIPv6ClientsInOneGame) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-b", "::"}));
    SimClient v4(SimClientConfig{.server_port = server.port(), .quit_tic = 200});
    SimClient v6(SimClientConfig{.server_port = server.port(),
                                 .quit_tic = 220,
                                 .server_address = Address("::1")});
    std::vector<SimClient*> clients{&v4, &v6};
    ASSERT_TRUE(RunSimClients(
        clients, [&] { return v4.shut_down() && v6.shut_down(); }, 60s));
    EXPECT_EQ(server.WaitExit(10s), 0);
    // Each was sent the other's commands, tic for tic.
    EXPECT_EQ(LockstepFaults(clients, 220), "");
    EXPECT_NE(v4.slot(), v6.slot());
    // The IPv4 client arrived v4-mapped and is named in IPv4 form.
    EXPECT_TRUE(
        server.WaitForLine(Stream::Out,
                           "Join by 127.0.0.1:" + std::to_string(v4.local_port()) + " (channel "));
    EXPECT_TRUE(server.WaitForLine(Stream::Out, "Join by [::1]:" + std::to_string(v6.local_port()) +
                                                    " (channel "));
    for (const std::string& line : server.Lines(Stream::Out))
        EXPECT_EQ(line.find("::ffff:"), std::string::npos) << line;
}

TEST(BindE2E, WithoutBindAddressIPv6ClientsAreNotHeard) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort());
    TestClient v6(server.port(), Address("::1"));
    TestClient v4(server.port());
    v6.Send(JoinPacket());
    ASSERT_TRUE(Barrier(server, v4));
    EXPECT_FALSE(v6.Poll());
    for (const std::string& line : server.Lines(Stream::Out))
        EXPECT_EQ(line.find("Join by"), std::string::npos) << line;
}

// The signal's wake-up datagram must reach a socket that is not on 0.0.0.0;
// the wait would otherwise last its full two minutes.
TEST(BindE2E, SignalEndsAServerBoundToOneAddress) {
    for (const char* local : {"::1", "127.0.0.2"}) {
        SCOPED_TRACE(local);
        ServerProcess server;
        ASSERT_TRUE(server.StartOnFreePort({"-b", local}));
        TestClient client(server.port(), Address(local));
        client.Send(JoinPacket());
        ASSERT_TRUE(client.ReceiveType(PKT_SETUP));
        ASSERT_TRUE(Barrier(server, client));
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(10s), 1);
        EXPECT_TRUE(server.WaitForLine(Stream::Out, "Received signal: signal 15"));
        EXPECT_TRUE(client.ReceiveType(PKT_SHUTDOWN, 2s));
    }
}

TEST(BindE2E, AnAddressTheHostLacksEndsStartUp) {
    // Documentation ranges: no host holds them. Port 0 would scan every
    // port; the failure is the address's, so it ends at once.
    for (const char* local : {"192.0.2.1", "2001:db8::1"}) {
        for (bool scan : {false, true}) {
            SCOPED_TRACE(std::string(local) + (scan ? " -p 0" : ""));
            int port = scan ? 0 : FreeUdpPort();
            ServerProcess server;
            ASSERT_TRUE(server.Start({"-p", std::to_string(port), "-b", local}));
            EXPECT_EQ(server.WaitExit(10s), 255);
            EXPECT_EQ(server.Lines(Stream::Err),
                      std::vector<std::string>{"I_InitSockets: failed to open UDP port " +
                                               std::to_string(port) + " at " + local +
                                               ": Cannot assign requested address"});
            EXPECT_EQ(server.Text(Stream::Out).find("Listening"), std::string::npos);
        }
    }
}

}  // namespace
