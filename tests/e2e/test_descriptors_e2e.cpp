// A server started by a parent that leaks many descriptors into it: its
// socket lands on a descriptor at or above FD_SETSIZE, which select cannot
// watch, and the server must still wait, receive and play a whole game.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/sim_client.h"
#include "tests/support/server_process.h"

namespace {

// The highest descriptor of `pid` that is a socket, or -1.
int HighestSocket(pid_t pid) {
    int highest = -1;
    std::error_code error;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::error_code link_error;
        std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (link_error || target.rfind("socket:", 0) != 0) continue;
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

class InheritedDescriptors : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The child inherits the limit; it must leave room above the leaked
        // descriptors for the server's own.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        rlim_t wanted = static_cast<rlim_t>(GetParam()) + 64;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
            GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is below " << wanted;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
    }
};

TEST_P(InheritedDescriptors, ServerPlaysAWholeGame) {
    const int inherited = GetParam();
    ServerProcess server;
    server.InheritDescriptors(inherited);
    ASSERT_TRUE(server.StartOnFreePort({"-N", "2"}));
    // Its socket lies above every leaked descriptor.
    EXPECT_GE(HighestSocket(server.pid()), 3 + inherited);

    constexpr int32_t kTics = 200;
    std::vector<std::unique_ptr<SimClient>> owned;
    std::vector<SimClient*> clients;
    for (int i = 0; i < 2; ++i) {
        owned.push_back(std::make_unique<SimClient>(
            SimClientConfig{.server_port = server.port(), .quit_tic = kTics}));
        clients.push_back(owned.back().get());
    }
    auto done = [&] {
        for (const SimClient* c : clients)
            if (!c->shut_down()) return false;
        return true;
    };
    ASSERT_TRUE(RunSimClients(clients, done, std::chrono::seconds(30)));
    EXPECT_EQ(LockstepFaults(clients, kTics), "");
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_EQ(server.Text(Stream::Err).find("FD_SETSIZE"), std::string::npos);
}

// 50 leaked descriptors leave the socket far below FD_SETSIZE (1024); 1100
// push it past.
INSTANTIATE_TEST_SUITE_P(Leaks, InheritedDescriptors, ::testing::Values(50, FD_SETSIZE + 76));

// Room for the game socket (descriptor 3) but not for the one that lets a
// signal wake the loop: the server does not start, since a signal could
// then take minutes to end it, and it says why.
TEST(DescriptorLimit, NoRoomForTheWakeSocketEndsStartUp) {
    ServerProcess server;
    // The launcher closes whatever the test run leaked into it, so only
    // standard input, output and error are open when the limit is set. In a
    // sanitizer build the leak check at exit would want descriptors of its
    // own, which the limit leaves none for, and end with a status of its own.
    server.RunUnder({"bash", "-c",
                     "for f in /proc/$$/fd/*; do n=${f##*/}; "
                     "if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; fi; done; "
                     "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                     "ulimit -n 4 && exec \"$@\"",
                     "bash"});
    ASSERT_TRUE(server.Start({"-p", std::to_string(FreeUdpPort())}));
    EXPECT_EQ(server.WaitExit(), 255);
    std::string err = server.Text(Stream::Err);
    EXPECT_NE(err.find("InstallSignalHandlers: cannot open a socket to wake the loop: Too many "
                       "open files\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(server.Text(Stream::Out).find("Listening"), std::string::npos);
}

}  // namespace
