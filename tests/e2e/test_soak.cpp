// The soak: four simulated clients play a whole game on the server binary,
// each through its own lossy proxy (10% loss, 5% duplication, 5% reordering,
// 0 to 20 ms of delay, both ways). One player leaves a third of the way in,
// the others at the end. Every tic must reach every client that stays with
// identical commands, each the one its player made, and the one who left is
// relayed the rest of the game alike; the server must exit 0 after the last
// quit and send every client PKT_SHUTDOWN.
//
// LUMDRA_SOAK_TICS sets the length of the game (a few thousand by default,
// `make soak` plays 100000); LUMDRA_SOAK_SEED replays a run. The seed is
// printed at the start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/lossy_proxy.h"
#include "tests/support/server_process.h"
#include "client/sim_client.h"

namespace {

constexpr int32_t kDefaultTics = 5000;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(Soak, FourPlayersThroughLossyLinksStayInLockstep) {
    const int32_t tics = static_cast<int32_t>(EnvNumber("LUMDRA_SOAK_TICS", kDefaultTics));
    const uint64_t seed = EnvNumber("LUMDRA_SOAK_SEED", std::random_device{}());
    const int32_t early = tics / 3;
    std::cout << "soak: " << tics << " tics, seed " << seed
              << " (LUMDRA_SOAK_TICS and LUMDRA_SOAK_SEED replay it)" << std::endl;
    RecordProperty("soak_seed", std::to_string(seed));
    RecordProperty("soak_tics", std::to_string(tics));
    SCOPED_TRACE("soak seed " + std::to_string(seed));

    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePort({"-N", "4", "-x", "1"}));
    FaultSettings faults{
        .loss = 0.10, .duplicate = 0.05, .reorder = 0.05, .min_delay_ms = 0, .max_delay_ms = 20};
    std::vector<std::unique_ptr<LossyProxy>> links;
    std::vector<std::unique_ptr<SimClient>> owned;
    std::vector<SimClient*> clients;
    for (int i = 0; i < 4; ++i) {
        links.push_back(std::make_unique<LossyProxy>(server.port(), seed * 4 + i, faults));
        owned.push_back(std::make_unique<SimClient>(SimClientConfig{
            .server_port = links.back()->port(),
            .quit_tic = i == 1 ? early : tics,
            .lead = 16,
        }));
        clients.push_back(owned.back().get());
    }

    // About 100 tics a second get through these links; allow four times
    // as long.
    auto budget = std::chrono::milliseconds(60'000 + int64_t{tics} * 40);
    auto began = std::chrono::steady_clock::now();
    std::optional<int> status;
    bool ended = RunSimClients(
        clients, [&] { return (status = server.WaitExit(0ms)).has_value(); }, budget);
    // Whatever is still on its way through the proxies arrives within their
    // longest delay; the shutdown notices among it.
    RunSimClients(
        clients,
        [&] {
            for (const SimClient* c : clients)
                if (!c->shut_down()) return false;
            return true;
        },
        500ms);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    int notified = 0;
    for (const SimClient* c : clients) notified += c->shut_down();
    std::cout << "soak: game over after " << seconds << " s; " << notified
              << " of 4 clients got PKT_SHUTDOWN" << std::endl;
    ASSERT_TRUE(ended) << "the game did not end within the time allowed";
    EXPECT_EQ(status, 0);

    // Every tic, every client that stays; the leaver's commands stop at its
    // quit tic. The leaver goes on being sent the game, but the last quit of
    // the others ends the server at once: when the leaver's link loses one of
    // the last packets, the server is gone before the leaver's resend request
    // reaches it. So the leaver must have every tic up to its quit tic, tics
    // beyond it, and each tic it has alike with the others'.
    EXPECT_EQ(LockstepFaults(clients, tics, LeaverTics::UpToQuit), "");
    EXPECT_TRUE(clients[1]->quit_taken());
    EXPECT_GT(clients[1]->received_up_to(), early) << "the leaver was sent nothing after its quit";
    for (int i : {0, 2, 3}) EXPECT_EQ(clients[i]->received_up_to(), tics) << "client " << i;

    // The server sent each client its PKT_SHUTDOWN once; each client has it
    // unless its link dropped that very datagram. (The links ignore
    // datagrams from other programs on the loopback, which may include
    // another server's shutdown notice.)
    uint64_t drops = 0, dups = 0, reorders = 0;
    for (int i = 0; i < 4; ++i) {
        const LossyProxy& link = *links[i];
        EXPECT_EQ(link.received_of_type(Direction::ToClient, PKT_SHUTDOWN), 1u) << "link " << i;
        if (!clients[i]->shut_down()) {
            EXPECT_EQ(link.dropped_of_type(Direction::ToClient, PKT_SHUTDOWN), 1u)
                << "client " << i << " never got PKT_SHUTDOWN, and its link did not drop it";
        }
        for (Direction d : {Direction::ToServer, Direction::ToClient}) {
            drops += link.counts(d).dropped;
            dups += link.counts(d).duplicated;
            reorders += link.counts(d).reordered;
        }
    }
    std::cout << "soak: links dropped " << drops << ", duplicated " << dups << ", held back "
              << reorders << " datagrams" << std::endl;
    EXPECT_GT(drops, 0u);
    EXPECT_GT(dups, 0u);
    EXPECT_GT(reorders, 0u);
}

}  // namespace
