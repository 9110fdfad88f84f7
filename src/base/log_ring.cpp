/*
 * Holds the newest log text in one string of complete records, followed by at most one open
 * record. Store adds to the open record, Append erases whole records from the front to make room,
 * and openLength_ tells TakeCompleteRecords where the open part begins.
 */
#include "base/log_ring.h"

#include "base/bytes.h"
#include "base/strings.h"

namespace morvantile {

void LogRing::Store(const LogLineHeader& header, bool startsLine, std::string_view text) {
    if (startsLine && openLength_ != 0) {
        EndLine();  // Its rest went straight to an output.
    }
    if (openLength_ == 0) {
        Append(AsText(BytesOf(header)));
    }

    const bool endsLine = text.ends_with('\n');
    text.remove_suffix(endsLine ? 1 : 0);
    // Reserving a byte for the newline keeps the open record within the capacity, so Append never
    // has to drop it. With 100 bytes open, the room is 32768 - 100 - 1 = 32667.
    const size_t room = kCapacity - openLength_ - sizeof '\n';
    const bool fits = text.size() <= room;
    Append(fits ? text : text.substr(0, Str_Utf8Boundary(text.substr(0, room))));
    if (endsLine || !fits) {
        EndLine();
    }
}

std::string LogRing::TakeCompleteRecords() {
    std::string complete = records_.substr(0, records_.size() - openLength_);
    records_.erase(0, complete.size());
    return complete;
}

void LogRing::Append(std::string_view bytes) {
    size_t dropped = 0;
    while (records_.size() - dropped + bytes.size() > kCapacity) {
        dropped += FirstRecordLength(std::string_view(records_).substr(dropped));
    }
    records_.erase(0, dropped).append(bytes);
    openLength_ += bytes.size();
}

void LogRing::EndLine() {
    Append("\n");
    openLength_ = 0;
}

}  // namespace morvantile
