// The names in a lock directory, and the record in a member file. For use inside the file layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "file/file_error.h"
#include "file/file_lock.h"

namespace morvantile {

inline constexpr std::string_view kFileLockSuffix = ".lck";
inline constexpr uint32_t kFileLockRetryBudgetMs = 2000;

// The three names of one locker differ only in their first letter.
enum class LockNameKind : char {
    EntryDirectory = 'D',  // exists while the locker is choosing its ticket
    EntryFile = 'E',       // the member file while it is being written
    Member = 'M',
};

struct LockName {
    LockNameKind kind;
    uint32_t id;

    static std::optional<LockName> Parse(std::string_view text);
    std::string Text() const;
};

struct LockMember {
    uint32_t id = 0;  // of its name; not stored in the record
    std::string machineId;
    std::string executionId;
    uint32_t ticket = 0;
    FileLockMode mode = FileLockMode::Shared;
    uint64_t creationTime = 0;
    std::optional<std::string> locationChecksum;
};

constexpr const char* FileLockTypeText(FileLockMode mode) {
    return mode == FileLockMode::Exclusive ? "X" : "S";
}

Bytes FileLockMemberRecord(const LockMember& member);

// Reads the member file at `path`. One that is damaged is deleted, and then NotFound like one that has just left.
FileError FileLockMemberValues(const std::string& path, LockMember* member);

// A file that somebody else has already deleted is success.
FileError FileLockRemoveLockingFile(const std::string& path);

}  // namespace morvantile
