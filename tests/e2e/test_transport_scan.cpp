// Port 0 scans upwards from 1024 for a port it can open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/transport.h"

TEST(TransportScan, SkipsTakenPortsFrom1024) {
    // Hold 1024 (when nothing else does) so the scan must pass it.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1024);
    bool held = bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;

    ASSERT_TRUE(I_StartNetwork());
    ASSERT_TRUE(I_InitSockets(0));
    uint16_t port = I_LocalPort();
    if (held) EXPECT_GT(port, 1024);
    else EXPECT_GE(port, 1024);
    close(holder);
}
