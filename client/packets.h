// Builders and parsers for test clients: every packet a client sends, and
// the server's packets taken apart. Builders return the bytes with the
// checksum already in byte 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/protocol.h"

using Bytes = std::vector<uint8_t>;

// Writes the checksum into byte 0 and returns the packet.
Bytes Seal(Bytes packet);

// A header of `type` and `tic`, reserved bytes 0, followed by `body`.
Bytes MakePacket(uint8_t type, int32_t tic, const Bytes& body = {});

Bytes JoinPacket(int16_t slot = -1);
Bytes GoPacket(uint8_t slot);
Bytes ClientTicsPacket(int32_t first_tic, uint8_t slot, const std::vector<TicCommand>& commands);
Bytes ResendPacket(int32_t tic, uint8_t slot);
Bytes MiscPacket(uint8_t slot, const Bytes& rest = {});
Bytes QuitPacket(int32_t tic, uint8_t slot);
Bytes WadRequestPacket(uint8_t slot, const std::string& name);

// The server's PKT_WAD answer when it has a URL for the wad.
Bytes WadFoundReply(const std::string& name, const std::string& url);

uint8_t TypeOf(const Bytes& packet);
int32_t TicOf(const Bytes& packet);
bool ChecksumOk(const Bytes& packet);

// A PKT_SERVER_TICS taken apart. Two groups (vectors of entries) are the
// same when they hold the same players in the same order with the same
// commands.
struct ServerTicEntry {
    uint8_t slot;
    TicCommand command;
    bool operator==(const ServerTicEntry&) const = default;
};
struct ServerTics {
    int32_t first_tic = 0;
    std::vector<std::vector<ServerTicEntry>> tics;  // one group per tic
    size_t length = 0;                              // bytes the groups used
};
// nullopt when the packet is not a well-formed PKT_SERVER_TICS.
std::optional<ServerTics> ParseServerTics(const Bytes& packet);

// The 75 bytes a setup record puts on the wire, for whole-record comparisons.
std::array<uint8_t, kSetupRecordLength> RecordBytes(const SetupRecord& record);

// A command whose bytes say which player and tic it belongs to.
TicCommand CommandFor(int slot, int32_t tic);
