#include "file/lock_member.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "base/strings.h"
#include "file/file.h"
#include "file/file_io.h"

namespace morvantile {
namespace {

constexpr const char* kReaderName = "FileLockMemberValues";
constexpr size_t kRecordSize = 512;
constexpr size_t kIdDigits = 5;
constexpr size_t kMaxTokens = 16;
constexpr size_t kOldLayoutTokens = 6;

enum Field : size_t { kMachineId, kExecutionId, kTicket, kType, kCreationTime, kFirstPair };

using Tokens = std::vector<std::string>;

Tokens Tokenize(std::string_view line) {
    Tokens tokens;
    for (size_t start = line.find_first_not_of(' '); start != std::string_view::npos;) {
        const size_t end = line.find(' ', start);
        tokens.emplace_back(line.substr(start, end - start));
        start = line.find_first_not_of(' ', end);
    }
    return tokens;
}

bool ParseMember(const Tokens& tokens, LockMember* member) {
    if (tokens.size() < kFirstPair || tokens.size() > kMaxTokens) {
        return false;
    }
    member->machineId = tokens[kMachineId];
    member->executionId = tokens[kExecutionId];
    // In the older layout the execution id is the process id alone.
    if (tokens.size() == kOldLayoutTokens && member->executionId.find_first_of("-()") == std::string::npos) {
        member->executionId += "-" + tokens[kCreationTime];
    }
    for (const std::string& pair : std::span(tokens).subspan(kFirstPair)) {
        const size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
            return false;
        }
        if (pair.starts_with("lc=")) {
            member->locationChecksum = pair.substr(equals + 1);
        }
    }
    const ParsedNumber<uint32_t> ticket = StrUtil_ParseNumber<uint32_t>(tokens[kTicket]);
    member->ticket = ticket.value;
    member->mode = tokens[kType] == "X" ? FileLockMode::Exclusive : FileLockMode::Shared;
    member->creationTime = StrUtil_ParseNumber<uint64_t>(tokens[kCreationTime]).value;
    return ticket.length != 0 && tokens[kType] == FileLockTypeText(member->mode);
}

FileError ReadFailure(std::string_view format, const std::string& path) {
    const FileError error = FileMapErrorToErrno(kReaderName, platform::LastError());
    if (error != FileError::NotFound) {
        Log(format, kReaderName, path, File_ErrorString(error));
    }
    return error;
}

// Leaves `line` empty for a file of the wrong size.
FileError ReadLine(const std::string& path, std::string* line) {
    FileIODescriptor fd;
    if (Failed(FileIOCreateRetry(path, FileIOOpenFlag::Read | FileIOOpenFlag::ShareDelete,
                                 FileIOOpenAction::OpenExisting, 0, kFileLockRetryBudgetMs, &fd))) {
        return ReadFailure("FILE: %s open failure on '%s': %s\n", path);
    }
    const std::optional<uint64_t> size = FileIO_GetSize(fd);
    if (!size) {
        return ReadFailure("FILE: %s file size failure on '%s': %s\n", path);
    }
    if (*size != kRecordSize) {
        Log("FILE: %s file '%s': size %I64u, required size %Id\n", kReaderName, path, *size, kRecordSize);
        return FileError::Success;
    }
    Bytes record(kRecordSize);
    uint64_t count = 0;
    const FileIOResult result = FileIO_Read(fd, record, &count);
    if (result == FileIOResult::Eof) {
        Log("FILE: %s read length issue on '%s': %Id and %Id\n", kReaderName, path, count, kRecordSize);
        return FileError::Io;
    }
    if (Failed(result)) {
        return ReadFailure("FILE: %s read failure on '%s': %s\n", path);
    }
    *line = FieldText(AsText(record));
    return FileError::Success;
}

}  // namespace

std::optional<LockName> LockName::Parse(std::string_view text) {
    if (text.size() != 1 + kIdDigits + kFileLockSuffix.size() || !text.ends_with(kFileLockSuffix)) {
        return std::nullopt;
    }
    const auto kind = static_cast<LockNameKind>(text.front());
    const std::string_view digits = text.substr(1, kIdDigits);
    const bool isKnown =
        kind == LockNameKind::EntryDirectory || kind == LockNameKind::EntryFile || kind == LockNameKind::Member;
    if (!isKnown || !std::ranges::all_of(digits, IsAsciiDigit)) {
        return std::nullopt;
    }
    return LockName{kind, StrUtil_ParseNumber<uint32_t>(digits).value};
}

std::string LockName::Text() const {
    return static_cast<char>(kind) + Str_Format("%05u%s", id, kFileLockSuffix);
}

Bytes FileLockMemberRecord(const LockMember& member) {
    const std::string line =
        Str_Format("%s %s %u %s %I64u lc=%s", member.machineId, member.executionId, member.ticket,
                   FileLockTypeText(member.mode), member.creationTime, member.locationChecksum.value_or("0"));
    Bytes record(line.begin(), line.end());
    record.resize(kRecordSize);
    return record;
}

FileError FileLockMemberValues(const std::string& path, LockMember* member) {
    std::string line;
    RETURN_IF_ERROR(ReadLine(path, &line));
    const Tokens tokens = Tokenize(line);
    if (ParseMember(tokens, member)) {
        return FileError::Success;
    }
    Warning("FILE: %s removing problematic lock file '%s'\n", kReaderName, path);
    Log("FILE: %s '%s' contents are:\n", kReaderName, path);
    for (size_t i = 0; i < tokens.size(); ++i) {
        Log("FILE: %s %s argv[%u]: '%s'\n", kReaderName, path, i, tokens[i]);
    }
    RETURN_IF_ERROR(FileLockRemoveLockingFile(path));
    return FileError::NotFound;
}

FileError FileLockRemoveLockingFile(const std::string& path) {
    const FileError error = FileDeletionRetry(path, kFileLockRetryBudgetMs);
    if (!Failed(error) || error == FileError::NotFound) {
        return FileError::Success;
    }
    Log("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path, File_ErrorString(error));
    return error;
}

}  // namespace morvantile
