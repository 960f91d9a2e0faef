// A server started by a parent that leaks many descriptors into it: its
// socket may land on a descriptor the wait cannot watch, and then it must
// refuse to start with a message and status 255 rather than abort later.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <string>

#include "client/test_client.h"
#include "tests/support/game_start.h"
#include "tests/support/server_process.h"

namespace {

struct Case {
    int inherited;      // descriptors the parent leaves open, from 3 up
    bool starts;        // whether the server comes up
};

class InheritedDescriptors : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // The child inherits the limit; it must leave room above the leaked
        // descriptors for the server's own.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        rlim_t wanted = static_cast<rlim_t>(GetParam().inherited) + 64;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
            GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is below " << wanted;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
    }
};

TEST_P(InheritedDescriptors, ServerStartsOrRefusesCleanly) {
    const Case& c = GetParam();
    ServerProcess server;
    server.InheritDescriptors(c.inherited);
    int port = FreeUdpPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(server.Start({"-p", std::to_string(port)}));
    if (c.starts) {
        ASSERT_TRUE(server.WaitForLine(Stream::Out, "Listening on port"));
        // It serves: a join is answered with the setup.
        TestClient client(port);
        EXPECT_EQ(JoinAndTakeSetup(client), 0);
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(), 1);
        return;
    }
    std::optional<int> status = server.WaitExit();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_EQ(*status, 255);
    std::string err = server.Text(Stream::Err);
    EXPECT_NE(err.find("I_InitSockets: the UDP socket got descriptor "), std::string::npos) << err;
    EXPECT_NE(err.find("below " + std::to_string(FD_SETSIZE) + "; start the server with fewer open files"),
              std::string::npos)
        << err;
    EXPECT_EQ(server.Text(Stream::Out).find("Listening on port"), std::string::npos);
}

// 50 leaked descriptors leave the socket far below the limit; 1100 push it
// past FD_SETSIZE (1024).
INSTANTIATE_TEST_SUITE_P(Leaks, InheritedDescriptors,
                         ::testing::Values(Case{50, true}, Case{FD_SETSIZE + 76, false}));

}  // namespace
