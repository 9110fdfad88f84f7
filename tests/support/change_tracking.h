// The entries of a change-tracking file, read back from its bytes.
#pragma once

#include <string>
#include <vector>

#include "disklib/features/change_tracker.h"
#include "support/temp_dir.h"

namespace morvantile::test {

inline std::vector<uint32_t> ChangeTrackerEntriesOf(const std::string& file) {
    const Bytes bytes = ReadFile(file);
    std::vector<uint32_t> entries;
    for (size_t offset = kChangeTrackerEntryOffset; offset + 4 <= bytes.size(); offset += 4) {
        entries.push_back(LoadRecord<LittleEndian<uint32_t>>(bytes, offset));
    }
    return entries;
}

}  // namespace morvantile::test
