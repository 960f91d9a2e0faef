// lumdra_record's parts: reading a record file, and serving one as a game.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "record/reader.h"

// Exit statuses; the man page lists them. verify's come first, in the
// order it checks.
enum RecordToolStatus {
    kToolOk = 0,
    kToolUsage = 1,         // bad command line
    kToolUnreadable = 2,    // no such file, not a record, or a newer major version
    kToolBadChecksum = 3,   // a whole block whose checksum is wrong
    kToolMalformed = 4,     // a block whose fields do not fit it or make no sense
    kToolTics = 5,          // the tics are not each there once from 0 on
    kToolInconsistent = 6,  // the tics' slots do not agree with the start and the quits
    kToolIncomplete = 7,    // cut short, recording stopped, or no end
    kToolReplayFailed = 8,  // replay: the port could not be opened, or no game to replay
};

// A record's first failed check, as a status and a line saying it.
struct RecordVerdict {
    RecordToolStatus status = kToolOk;
    std::string why;
};
RecordVerdict VerifyRecord(const LoadedRecord& record);

struct ReplayOptions {
    uint16_t port = 5030;
    std::optional<PeerAddress> bind;
    double speed = 1;           // 0: as fast as the clients take the tics
    int clients = 1;            // clients that must join before the game begins
    uint32_t linger_ms = 1000;  // after the last tic, for resends, before PKT_SHUTDOWN
};

// Serves the recorded game; returns the exit status.
int ReplayRecord(const LoadedRecord& record, const ReplayOptions& options);
