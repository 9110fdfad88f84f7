// Keeps the newest log lines while they cannot be delivered.
#pragma once

#include <string>
#include <string_view>

#include "base/log_output.h"

namespace morvantile {

// Holds records, each a header and a text up to its "\n". Only the last record can lack its end.
class LogRing {
public:
    static constexpr size_t kCapacity = 32768;

    LogRing() { records_.reserve(kCapacity); }

    // Stores a line or a part of one, dropping the oldest lines to make room. A line too long for the ring is cut.
    void Store(const LogLineHeader& header, bool startsLine, std::string_view text);

    // Removes the complete records and returns them.
    std::string TakeCompleteRecords();

    // The length of the complete record that `records` begins with.
    static size_t FirstRecordLength(std::string_view records) { return records.find('\n', sizeof(LogLineHeader)) + 1; }

private:
    void Append(std::string_view bytes);
    void EndLine();

    std::string records_;
    size_t openLength_ = 0;  // of the last record while it lacks its end
};

}  // namespace morvantile
