// Wad lookup end to end: a client asks the running server where to download
// a wad and reads the reply off loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/barrier.h"
#include "client/packets.h"
#include "tests/support/server_process.h"
#include "client/test_client.h"

namespace {

const std::vector<std::string> kWadArgs = {
    "-w", "maps.wad,mirror/maps.zip",  //
    "-w", "extra.wad",                 // no URL
    "-w", "maps2.wad,",                // an empty URL
    "-w", "a.wad",                     // shadows the next entry
    "-w", "A.WAD,mirror/a.zip",        //
    "-w", "c.wad,http://h/c.zip,v=2",  // later commas belong to the URL
};

// A request with its own tic and reserved bytes, which the empty reply keeps.
Bytes Request(uint8_t slot, const std::string& name) {
    Bytes p = WadRequestPacket(slot, name);
    p[OFS_RESERVED0] = 0x5a;
    p[OFS_RESERVED1] = 0xa5;
    PutI32(p, OFS_TIC, 0x12345678);
    return Seal(p);
}

Bytes EmptyReply() { return Seal({0, PKT_WAD, 0x5a, 0xa5, 0x78, 0x56, 0x34, 0x12, 0}); }

TEST(WadE2E, RepliesToAnUnjoinedRequester) {
    struct Case {
        std::string name;
        Bytes reply;
        std::string line;  // at verbosity 1
    };
    const std::vector<Case> cases = {
        {"MAPS.WAD", WadFoundReply("maps.wad", "mirror/maps.zip"),
         "Request for MAPS.WAD sending mirror/maps.zip"},
        {"extra.wad", EmptyReply(), "Request for extra.wad n/a"},
        {"maps2.wad", WadFoundReply("maps2.wad", ""), "Request for maps2.wad sending "},
        {"unknown.wad", EmptyReply(), "Request for unknown.wad n/a"},
        {"A.wad", EmptyReply(), "Request for A.wad n/a"},  // only the first match counts
        {"c.wad", WadFoundReply("c.wad", "http://h/c.zip,v=2"),
         "Request for c.wad sending http://h/c.zip,v=2"},
    };
    std::vector<std::string> args = kWadArgs;
    args.push_back("-v");
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort(args));
    TestClient client(server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.Send(Request(2, c.name));
        EXPECT_EQ(client.ReceiveType(PKT_WAD), c.reply);
        EXPECT_EQ(server.WaitForLine(Stream::Out, "Request for"), c.line);
    }
    EXPECT_EQ(WadFoundReply("maps.wad", "mirror/maps.zip").size(), 33u);
    EXPECT_EQ(WadFoundReply("maps2.wad", "").size(), 19u);
}

TEST(WadE2E, SendingLineAtEveryVerbosity) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort(kWadArgs));
    TestClient client(server.port());
    client.Send(Request(0, "maps.wad"));
    ASSERT_TRUE(client.ReceiveType(PKT_WAD));
    client.Send(Request(0, "extra.wad"));
    ASSERT_TRUE(client.ReceiveType(PKT_WAD));
    ASSERT_TRUE(Barrier(server, client));
    std::vector<std::string> lines;
    for (const std::string& line : server.Lines(Stream::Out))
        if (line.find("sending") != std::string::npos || line.find("n/a") != std::string::npos ||
            line.find("Request") != std::string::npos)
            lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string>{"sending mirror/maps.zip"});
}

TEST(WadE2E, ReplyReachesTheRequesterNotThePlayerOnTheSlotsChannel) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort(kWadArgs));
    TestClient player(server.port()), asker(server.port());
    player.Send(JoinPacket(0));  // slot 0 on channel 0, which free slots also hold
    ASSERT_TRUE(player.ReceiveType(PKT_SETUP));
    ASSERT_TRUE(player.ReceiveType(PKT_SETUP));

    // Slot 0 is in use: no reply.
    asker.Send(Request(0, "maps.wad"));
    ASSERT_TRUE(Barrier(server, asker));
    EXPECT_FALSE(asker.Poll());

    // Free slot 1 never joined, so its channel is still 0: the player's.
    asker.Send(Request(1, "maps.wad"));
    EXPECT_EQ(asker.ReceiveType(PKT_WAD), WadFoundReply("maps.wad", "mirror/maps.zip"));
    asker.Send(Request(3, "extra.wad"));
    EXPECT_EQ(asker.ReceiveType(PKT_WAD), EmptyReply());
    ASSERT_TRUE(Barrier(server, player));
    EXPECT_FALSE(player.Poll());

    // A joined client asking on behalf of a free slot gets its answer on its
    // own channel.
    player.Send(Request(2, "maps.wad"));
    EXPECT_EQ(player.ReceiveType(PKT_WAD), WadFoundReply("maps.wad", "mirror/maps.zip"));
    ASSERT_TRUE(Barrier(server, asker));
    EXPECT_FALSE(asker.Poll());
}

}  // namespace
