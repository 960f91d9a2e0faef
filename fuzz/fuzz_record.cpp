// Guards the record reader: whatever bytes a record file holds, reading
// and checking it (what lumdra_record and the test client do) must neither
// crash nor read past the file or a block.
//
// The first input byte chooses the mode; the rest is the file. With bit 0
// set every block's checksum is made right before reading, so mutated
// bodies reach the decoders instead of stopping at the first checksum.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "record/format.h"
#include "record/reader.h"
#include "tools/record/record_tool.h"

namespace {

// Rewrites the checksum of every block whose frame fits in the file.
void Reseal(std::vector<uint8_t>& file) {
    size_t at = kFileHeaderLength;
    for (int i = 0; i < 1000000 && HasBytes(file.size(), at, BK_BODY); ++i) {
        size_t length = GetU16(file, at + BK_LENGTH);
        if (!HasBytes(file.size(), at, kBlockFrameLength + length)) return;
        PutU32(file, at + BK_BODY + length,
               RecordCrc(std::span(file).subspan(at, BK_BODY + length)));
        at += kBlockFrameLength + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceServerOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // A copy the exact size of the file, so the sanitizer sees any read past it.
    std::vector<uint8_t> file(data + 1, data + size);
    if (data[0] & 1) Reseal(file);
    LoadedRecord record = LoadRecord(file);
    RecordVerdict verdict = VerifyRecord(record);
    // What was read lies inside the file, and a complete record passes or
    // names its fault.
    FUZZ_CHECK(record.stop_offset <= file.size());
    FUZZ_CHECK(!verdict.why.empty());
    if (record.open == RecordOpen::kOk && record.stop == RecordStop::kBadChecksum)
        FUZZ_CHECK(verdict.status == kToolBadChecksum);
    for (const TicEvent& tic : record.tics) FUZZ_CHECK((tic.mask >> kMaxSlots) == 0);
    for (const QuitEvent& quit : record.quits) {
        FUZZ_CHECK(quit.packet.data() >= file.data() || quit.packet.empty());
        FUZZ_CHECK(quit.packet.empty() ||
                   quit.packet.data() + quit.packet.size() <= file.data() + file.size());
    }
    return 0;
}
