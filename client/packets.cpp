/*
 * Builds a client's packets as byte vectors and takes received ones apart. The builders lay out a
 * body and hand it to MakePacket, which puts the header in front and calls Seal last, because the
 * checksum must cover the finished bytes. On the reading side, TypeOf and TicOf answer short input
 * with a marker value, and ParseServerTics walks groups of varying size. No state is kept between
 * calls.
 */
#include "client/packets.h"

#include <algorithm>
#include <span>

// Any change made after sealing leaves byte 0 stale, and ChecksumOk then fails. An empty packet
// comes back unchanged.
Bytes Seal(Bytes packet) {
    if (!packet.empty()) packet[0] = PacketChecksum(packet);
    return packet;
}

Bytes MakePacket(uint8_t type, int32_t tic, const Bytes& body) {
    Bytes p(kHeaderLength);
    PutHeader(p, type, tic);
    p.insert(p.end(), body.begin(), body.end());
    return Seal(std::move(p));
}

Bytes JoinPacket(int16_t slot) {
    Bytes body(2);
    PutI16(body, 0, slot);
    return MakePacket(PKT_JOIN, 0, body);
}

Bytes GoPacket(uint8_t slot) { return MakePacket(PKT_GO, 0, {slot}); }

// Callers keep to at most 255 commands, since the count travels in one byte. Command i starts at
// body offset 2 + i * kTicCommandLength.
Bytes ClientTicsPacket(int32_t first_tic, uint8_t slot, const std::vector<TicCommand>& commands) {
    // Sized up front: growing a two-byte vector by insert draws a false
    // out-of-bounds warning from GCC 12 at -O2.
    Bytes body(2 + commands.size() * kTicCommandLength);
    body[0] = static_cast<uint8_t>(commands.size());
    body[1] = slot;
    for (size_t i = 0; i < commands.size(); ++i)
        std::copy(commands[i].begin(), commands[i].end(), body.begin() + 2 + i * kTicCommandLength);
    return MakePacket(PKT_CLIENT_TICS, first_tic, body);
}

Bytes ResendPacket(int32_t tic, uint8_t slot) { return MakePacket(PKT_RESEND, tic, {slot}); }

Bytes MiscPacket(uint8_t slot, const Bytes& rest) {
    // Byte 0 is left at the vector's zero fill; the slot goes second.
    Bytes body(2 + rest.size());
    body[1] = slot;
    std::copy(rest.begin(), rest.end(), body.begin() + 2);
    return MakePacket(PKT_MISC, 0, body);
}

Bytes QuitPacket(int32_t tic, uint8_t slot) { return MakePacket(PKT_QUIT, tic, {slot}); }

Bytes WadRequestPacket(uint8_t slot, const std::string& name) {
    Bytes body(1 + name.size() + 1);  // the slot, the name, its zero
    body[0] = slot;
    std::copy(name.begin(), name.end(), body.begin() + 1);
    return MakePacket(PKT_WAD, 0, body);
}

Bytes WadFoundReply(const std::string& name, const std::string& url) {
    Bytes body(name.begin(), name.end());
    body.push_back(0);
    body.insert(body.end(), url.begin(), url.end());
    body.push_back(0);
    return MakePacket(PKT_WAD, 0, body);
}

uint8_t TypeOf(const Bytes& packet) { return packet.size() > OFS_TYPE ? packet[OFS_TYPE] : 0xff; }

int32_t TicOf(const Bytes& packet) {
    return packet.size() >= kHeaderLength ? GetI32(packet, OFS_TIC) : INT32_MIN;
}

bool ChecksumOk(const Bytes& packet) {
    return !packet.empty() && packet[0] == PacketChecksum(packet);
}

// Bytes after the last group are accepted, and length counts from the packet's start: groups of 1
// and 0 entries end at SERVER_TICS_GROUPS + 2 + kServerTicsEntryLength.
std::optional<ServerTics> ParseServerTics(const Bytes& p) {
    if (p.size() < SERVER_TICS_GROUPS || TypeOf(p) != PKT_SERVER_TICS) return std::nullopt;
    ServerTics out;
    out.first_tic = TicOf(p);
    size_t at = SERVER_TICS_GROUPS;
    for (int t = 0; t < p[SERVER_TICS_COUNT]; ++t) {
        if (at >= p.size()) return std::nullopt;
        int k = p[at++];
        std::vector<ServerTicEntry> group;
        for (int e = 0; e < k; ++e) {
            // The slot and command reads below are unchecked, so the whole entry must fit first.
            if (!HasBytes(p.size(), at, kServerTicsEntryLength)) return std::nullopt;
            ServerTicEntry entry{p[at], {}};
            std::copy_n(p.begin() + static_cast<long>(at) + 1, kTicCommandLength,
                        entry.command.begin());
            group.push_back(entry);
            at += kServerTicsEntryLength;
        }
        out.tics.push_back(std::move(group));
    }
    out.length = at;
    return out;
}

// Slot 1, tic 258 gives 0xA1, then 2, 1, 0, 0 (the tic, low byte first), 39 (295 mod 256), 26
// (3354 mod 256) and 0x5A.
TicCommand CommandFor(int slot, int32_t tic) {
    TicCommand c{};
    uint32_t u = static_cast<uint32_t>(tic);
    c[0] = static_cast<uint8_t>(0xA0 + slot);
    for (int i = 0; i < 4; ++i) c[1 + i] = static_cast<uint8_t>(u >> (8 * i));
    c[5] = static_cast<uint8_t>(slot * 37 + tic);
    c[6] = static_cast<uint8_t>(u * 13);
    c[7] = 0x5A;
    return c;
}

std::array<uint8_t, kSetupRecordLength> RecordBytes(const SetupRecord& record) {
    std::array<uint8_t, kSetupRecordLength> out{};
    PutSetupRecord(out, record);
    return out;
}
