#include "file/file_lock.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "base/err.h"
#include "base/function_ref.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/status.h"
#include "file/file.h"
#include "file/file_io.h"
#include "file/lock_identity.h"
#include "file/lock_member.h"
#include "file/path.h"
#include "file/retry.h"
#include "file/temp_directory.h"

namespace morvantile {
namespace {

using Kind = LockNameKind;

constexpr uint32_t kDirectoryMode = 0777;
constexpr uint32_t kMemberMode = 0644;
constexpr uint32_t kIdShift = 8;
constexpr uint32_t kIdMask = 0xFFFF;

// While somebody is choosing a ticket the others look again at this pace, and give up on it at this age.
constexpr uint32_t kEntryPauseMs = 200;
constexpr uint32_t kMaxEntryAgeMs = 8000;

// A waiter polls quickly at first, then ever more slowly.
constexpr uint32_t kQuickPauses = 21;
constexpr uint32_t kPauseStepMs = 100;
constexpr uint32_t kMaxPauseMs = 2000;
constexpr uint32_t kMaxSleepMs = 900;

// For tidying up, which must neither fail nor hide the reason for an earlier failure.
void RemoveDirectoryIfEmpty(const std::string& path) {
    const platform::PreserveLastError preserve;
    static_cast<void>(FileRemoveDirectoryRetry(path, kFileLockRetryBudgetMs));
}

void RemoveFileIfPresent(const std::string& path) {
    const platform::PreserveLastError preserve;
    static_cast<void>(FileLockRemoveLockingFile(path));
}

// Tells apart two members under one name: the one that was read earlier, and a later locker's that drew its id.
bool IsSameMember(const LockMember& a, const LockMember& b) {
    return std::tie(a.machineId, a.executionId, a.ticket, a.mode, a.creationTime, a.locationChecksum) ==
           std::tie(b.machineId, b.executionId, b.ticket, b.mode, b.creationTime, b.locationChecksum);
}

// One attempt to take a lock.
class LockRequest {
public:
    LockRequest(std::string directory, FileLockMode mode, uint32_t waitMaxMsec)
        : directory_(std::move(directory)),
          self_{.machineId = FileLockGetMachineID(),
                .executionId = FileLockGetExecutionID(),
                .mode = mode,
                .creationTime = FileLockGetCreationTime(),
                .locationChecksum = FileLockLocationChecksum(directory_)},
          waitMaxMsec_(waitMaxMsec) {}

    // Picks an id and announces under it that a ticket is being chosen.
    FileError CreateEntryDirectory();

    // Chooses the ticket and waits for its turn. A failure leaves nothing behind.
    FileError Acquire();

    std::string MemberPath() const { return PathOf(Kind::Member, self_.id); }

private:
    using Visitor = FunctionRef<FileError(const LockMember&)>;

    std::string PathOf(Kind kind, uint32_t id) const { return File_JoinPath(directory_, LockName{kind, id}.Text()); }

    FileError EnsureLockDirectory() const;
    FileError ChooseTicket();
    void Withdraw() const;
    FileError FindOwnMember() const;
    FileError CreateMemberFile(FileIODescriptor& entryFile) const;

    FileError ListNames(std::vector<LockName>* names) const;
    FileError VisitMembers(const std::vector<LockName>& names, Visitor visit) const;
    std::optional<std::string> ReasonToDiscard(const LockMember& member) const;
    FileError AwaitChoosers(std::vector<LockName>* names) const;
    FileError AbandonEntry(uint32_t id) const;

    FileError WaitForPossession(const LockMember& member);
    FileError Pause(uint32_t pausesSoFar);

    const std::string directory_;
    LockMember self_;
    const uint32_t waitMaxMsec_;
    uint64_t msecWaited_ = 0;
};

constexpr const char* kEntryName = "FileLockCreateEntryDirectory";

FileError CreationFailure(const std::string& path, FileError error) {
    Log("FILE: %s creation failure on '%s': %s\n", kEntryName, path, File_ErrorString(error));
    return error;
}

FileError LockRequest::EnsureLockDirectory() const {
    // Never through a link: the scan deletes whatever it does not recognise.
    FileData data;
    const FileError error = FileMapErrorToErrno(kEntryName, platform::GetLinkStatus(directory_, &data));
    if (error == FileError::NotFound) {
        const FileError created = FileCreateDirectoryRetry(directory_, kDirectoryMode, kFileLockRetryBudgetMs);
        if (created == FileError::Exists) {
            return EnsureLockDirectory();
        }
        return Failed(created) ? CreationFailure(directory_, created) : created;
    }
    if (Failed(error)) {
        Log("FILE: %s stat failure on '%s': %s\n", kEntryName, directory_, File_ErrorString(error));
        return error;
    }
    if (data.kind != platform::FileKind::Directory) {
        Log("FILE: %s: '%s' exists; an old style lock file?\n", kEntryName, directory_);
        return FileError::Busy;
    }
    return FileError::Success;
}

FileError LockRequest::CreateEntryDirectory() {
    for (;;) {
        RETURN_IF_ERROR(EnsureLockDirectory());
        self_.id = (FileSimpleRandom() >> kIdShift) & kIdMask;
        const std::string entry = PathOf(Kind::EntryDirectory, self_.id);
        const FileError error = FileCreateDirectoryRetry(entry, kDirectoryMode, kFileLockRetryBudgetMs);
        if (!Failed(error)) {
            const FileError member = FileAttributesRetry(MemberPath(), kFileLockRetryBudgetMs);
            if (member == FileError::NotFound) {
                return FileError::Success;
            }
            RemoveDirectoryIfEmpty(entry);
            RETURN_IF_ERROR(member);
        } else if (error != FileError::Exists && error != FileError::NotFound) {
            RemoveDirectoryIfEmpty(directory_);
            return CreationFailure(entry, error);
        }
    }
}

FileError LockRequest::Acquire() {
    ScopeGuard withdraw([this] { Withdraw(); });
    const FileError chosen = ChooseTicket();
    const FileError removed = [&] {
        const platform::PreserveLastError preserve;
        return FileRemoveDirectoryRetry(PathOf(Kind::EntryDirectory, self_.id), kFileLockRetryBudgetMs);
    }();
    RETURN_IF_ERROR(chosen);
    // Somebody took us for a locker that died while choosing and has deleted what we wrote, or soon will.
    if (removed == FileError::NotFound) {
        return FileError::WouldBlock;
    }

    std::vector<LockName> names;
    RETURN_IF_ERROR(AwaitChoosers(&names));
    RETURN_IF_ERROR(VisitMembers(names, [this](const LockMember& member) { return WaitForPossession(member); }));
    // If we stalled while choosing, another locker has given up on us and deleted our member, and a later one may
    // have drawn our id since; then we hold nothing.
    if (FindOwnMember() != FileError::Success) {
        return FileError::WouldBlock;
    }
    withdraw.Dismiss();
    return FileError::Success;
}

// Once others have given up on us, a later locker may have drawn our id; its member stays.
void LockRequest::Withdraw() const {
    const FileError error = [&] {
        const platform::PreserveLastError preserve;
        return FindOwnMember();
    }();
    if (error != FileError::NotFound) {
        RemoveFileIfPresent(MemberPath());
    }
    RemoveDirectoryIfEmpty(directory_);
}

// NotFound when the member under our id is missing or another locker's.
FileError LockRequest::FindOwnMember() const {
    LockMember found = {.id = self_.id};
    const FileError error = FileLockMemberValues(MemberPath(), &found);
    return Failed(error) || IsSameMember(found, self_) ? error : FileError::NotFound;
}

FileError LockRequest::ChooseTicket() {
    const std::string path = PathOf(Kind::EntryFile, self_.id);
    FileIODescriptor entryFile;
    if (Failed(FileIOCreateRetry(path, FileIOOpenFlag::Write | FileIOOpenFlag::ShareDelete, FileIOOpenAction::CreateNew,
                                 kMemberMode, kFileLockRetryBudgetMs, &entryFile))) {
        return FileMapErrorToErrno("FileLockIntrinsicPortable", platform::LastError());
    }
    ScopeGuard discard([&] {
        entryFile = {};
        RemoveFileIfPresent(path);
    });
    std::vector<LockName> names;
    RETURN_IF_ERROR(ListNames(&names));
    RETURN_IF_ERROR(VisitMembers(names, [this](const LockMember& member) {
        self_.ticket = std::max(self_.ticket, member.ticket);
        return FileError::Success;
    }));
    // A ticket that wrapped would jump the queue.
    if (++self_.ticket == 0) {
        return FileError::WouldBlock;
    }
    RETURN_IF_ERROR(CreateMemberFile(entryFile));
    discard.Dismiss();
    return FileError::Success;
}

FileError LockRequest::CreateMemberFile(FileIODescriptor& entryFile) const {
    constexpr const char* kName = "FileLockCreateMemberFile";
    const std::string path = entryFile.fileName;
    const Bytes record = FileLockMemberRecord(self_);
    uint64_t written = 0;
    if (Failed(FileIO_Write(entryFile, record, &written))) {
        Log("FILE: %s write of '%s' failed: %s\n", kName, path, Err_ErrString());
    } else if (written != record.size()) {
        Log("FILE: %s write length issue on '%s': %Id and %Id\n", kName, path, written, record.size());
        return FileError::Io;
    } else if (Failed(FileIO_Close(entryFile))) {
        Log("FILE: %s close of '%s' failed: %s\n", kName, path, Err_ErrString());
    } else if (Failed(File_Rename(path, MemberPath()))) {
        Log("FILE: %s FileRename of '%s' to '%s' failed: %s\n", kName, path, MemberPath(), Err_ErrString());
    } else {
        return FileError::Success;
    }
    return FileMapErrorToErrno(kName, platform::LastError());
}

// Deletes the names that have no place in a lock directory.
FileError LockRequest::ListNames(std::vector<LockName>* names) const {
    constexpr const char* kName = "FileLockScanDirectory";
    const std::optional<std::vector<std::string>> texts = FileListDirectoryRetry(directory_, kFileLockRetryBudgetMs);
    if (!texts) {
        Log("FILE: %s: Could not read the directory '%s': %d\n", kName, directory_, platform::LastError());
        return FileError::Unlistable;
    }
    names->clear();
    for (const std::string& text : *texts) {
        if (const std::optional<LockName> name = LockName::Parse(text)) {
            names->push_back(*name);
        } else {
            Log("FILE: %s discarding %s from %s'; invalid file name.\n", kName, text, directory_);
            RETURN_IF_ERROR(FileLockRemoveLockingFile(File_JoinPath(directory_, text)));
        }
    }
    return FileError::Success;
}

// Shows `visit` the live members other than our own, and deletes the stale ones.
FileError LockRequest::VisitMembers(const std::vector<LockName>& names, Visitor visit) const {
    for (const LockName& name : names) {
        if (name.kind != Kind::Member || name.id == self_.id) {
            continue;
        }
        const std::string path = PathOf(name.kind, name.id);
        LockMember member = {.id = name.id};
        const FileError error = FileLockMemberValues(path, &member);
        if (error == FileError::NotFound) {
            continue;
        }
        RETURN_IF_ERROR(error);
        if (const std::optional<std::string> reason = ReasonToDiscard(member)) {
            Log("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory", name.Text(), directory_, *reason);
            RETURN_IF_ERROR(FileLockRemoveLockingFile(path));
        } else {
            RETURN_IF_ERROR(visit(member));
        }
    }
    return FileError::Success;
}

std::optional<std::string> LockRequest::ReasonToDiscard(const LockMember& member) const {
    if (!FileLockIsOurMachine(member.machineId)) {
        return std::nullopt;
    }
    if (!FileLockValidExecutionID(member.executionId)) {
        return Str_Format("invalid executionID %s.", member.executionId);
    }
    if (member.executionId == self_.executionId && member.locationChecksum &&
        member.locationChecksum != self_.locationChecksum) {
        return "lock file has been moved.";
    }
    return std::nullopt;
}

// Lists the directory until nobody in it is choosing a ticket: one who is may yet come out ahead of us.
FileError LockRequest::AwaitChoosers(std::vector<LockName>* names) const {
    std::map<uint32_t, uint32_t> agesMs;
    for (;;) {
        RETURN_IF_ERROR(ListNames(names));
        std::map<uint32_t, uint32_t> seen;
        for (const LockName& name : *names) {
            if (name.kind == Kind::EntryDirectory && name.id != self_.id) {
                seen[name.id] = agesMs[name.id];
            }
        }
        if (seen.empty()) {
            return FileError::Success;
        }
        agesMs.clear();
        for (const auto& [id, ageMs] : seen) {
            if (ageMs <= kMaxEntryAgeMs) {
                agesMs[id] = ageMs + kEntryPauseMs;
            } else {
                RETURN_IF_ERROR(AbandonEntry(id));
            }
        }
        FileSleeper(kEntryPauseMs, kEntryPauseMs);
    }
}

// Fails when the entry cannot be removed, as it would then hold everybody up for ever.
FileError LockRequest::AbandonEntry(uint32_t id) const {
    Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", LockName{Kind::EntryDirectory, id}.Text(),
        directory_);
    // The entry goes first: when it has gone already, its locker finished choosing after our last look (or another
    // locker gave up on it before us), and the member under its id is a live one.
    const FileError error = FileRemoveDirectoryRetry(PathOf(Kind::EntryDirectory, id), kFileLockRetryBudgetMs);
    if (error == FileError::NotFound) {
        return FileError::Success;
    }
    RETURN_IF_ERROR(error);
    RemoveFileIfPresent(PathOf(Kind::Member, id));
    RemoveFileIfPresent(PathOf(Kind::EntryFile, id));
    return FileError::Success;
}

FileError LockRequest::WaitForPossession(const LockMember& member) {
    constexpr const char* kName = "FileLockWaitForPossession";
    const bool isAhead = std::tie(member.ticket, member.id) < std::tie(self_.ticket, self_.id);
    if (!isAhead || (member.mode == FileLockMode::Shared && self_.mode == FileLockMode::Shared)) {
        return FileError::Success;
    }
    const std::string path = PathOf(Kind::Member, member.id);
    const bool isLocal = FileLockIsOurMachine(member.machineId);
    for (uint32_t pauses = 0; !Failed(Pause(pauses)); ++pauses) {
        // The name alone does not say that the member is still there: once it has left, a newcomer may draw the same
        // id. Its ticket is above ours and it waits for us, so waiting on for the name would stall both for ever.
        LockMember now = {.id = member.id};
        const FileError error = FileLockMemberValues(path, &now);
        if (error == FileError::NotFound) {
            return FileError::Success;
        }
        RETURN_IF_ERROR(error);
        if (!IsSameMember(now, member)) {
            return FileError::Success;
        }
        if (isLocal && !FileLockValidExecutionID(member.executionId)) {
            Warning("FILE: %s discarding file '%s'; invalid executionID.\n", kName, path);
            return FileLockRemoveLockingFile(path);
        }
    }
    if (waitMaxMsec_ != kFileLockTryOnce && isLocal) {
        Log("FILE: %s timeout on '%s' due to a local process '%s'\n", kName, path, member.executionId);
    } else if (waitMaxMsec_ != kFileLockTryOnce) {
        Log("FILE: %s timeout on '%s' due to another machine '%s'\n", kName, path, member.machineId);
    }
    return FileError::WouldBlock;
}

FileError LockRequest::Pause(uint32_t pausesSoFar) {
    if (waitMaxMsec_ == kFileLockTryOnce || (waitMaxMsec_ != kFileLockWaitForever && msecWaited_ > waitMaxMsec_)) {
        return FileError::WouldBlock;
    }
    const uint32_t steps = pausesSoFar < kQuickPauses ? 1 : pausesSoFar - kQuickPauses + 2;
    uint32_t leftMs = std::min(steps, kMaxPauseMs / kPauseStepMs) * kPauseStepMs;
    msecWaited_ += leftMs;
    while (leftMs != 0) {
        const uint32_t sleepMs = std::min(leftMs, kMaxSleepMs);
        leftMs -= FileSleeper(sleepMs, sleepMs);
    }
    return FileError::Success;
}

// Every spelling of a file's directory leads to the same text, which the location checksum relies on.
FileError FindLockDirectory(const std::string& path, std::string* lockDirectory) {
    FileData data;
    PathParts parts = File_GetDirAndBase(File_StripTrailingSeparators(path));
    if (!Failed(platform::GetStatus(path, &data)) && data.kind == platform::FileKind::Drive) {
        const std::optional<std::string> temporary = File_GetSafeTmpDir(true);
        parts = temporary ? PathParts{*temporary, "pd" + std::to_string(data.driveNumber)} : PathParts{};
    }
    if (parts.base.empty()) {
        return FileMapErrorToErrno("FileLock_Lock", SystemError::InvalidParameter);
    }
    std::string directory;
    const SystemError error = platform::ResolvePath(parts.directory.empty() ? "." : parts.directory, &directory);
    *lockDirectory = File_JoinPath(directory, parts.base) + std::string(kFileLockSuffix);
    return FileMapErrorToErrno("FileLock_Lock", error);
}

FileError FileLockIntrinsicPortable(const std::string& path, FileLockMode mode, uint32_t waitMaxMsec,
                                    std::unique_ptr<FileLockToken>* token) {
    std::string directory;
    RETURN_IF_ERROR(FindLockDirectory(path, &directory));
    LockRequest request(std::move(directory), mode, waitMaxMsec);
    const FileError error = request.CreateEntryDirectory();
    if (mode == FileLockMode::Shared && (error == FileError::AccessDenied || error == FileError::ReadOnlyMedia)) {
        Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable", FileLockTypeText(mode),
                path);
        *token = std::make_unique<FileLockToken>("");
        return FileError::Success;
    }
    RETURN_IF_ERROR(error);
    RETURN_IF_ERROR(request.Acquire());
    *token = std::make_unique<FileLockToken>(request.MemberPath());
    return FileError::Success;
}

void AppendFailure(MsgList* messages, FileError error) {
    const platform::PreserveLastError preserve;
    MsgList_Append(messages, CATALOGUE("msg.fileLock.win32", "A file locking error (%d [errno %d]) has occurred: %s"),
                   platform::LastError(), error, Err_ErrString());
}

}  // namespace

FileLockToken::~FileLockToken() {
    const platform::PreserveLastError preserve;
    static_cast<void>(Release());
}

FileError FileLockToken::Release() {
    const std::string path = std::exchange(memberPath_, {});
    if (path.empty()) {
        return FileError::Success;
    }
    const FileError error = FileDeletionRetry(path, kFileLockRetryBudgetMs);
    RemoveDirectoryIfEmpty(File_GetDirAndBase(path).directory);
    return error;
}

std::unique_ptr<FileLockToken> FileLock_Lock(const std::string& path, FileLockMode mode, uint32_t waitMaxMsec,
                                             FileError* error, MsgList* messages) {
    std::unique_ptr<FileLockToken> token;
    const FileError result = FileLockIntrinsicPortable(path, mode, waitMaxMsec, &token);
    if (result == FileError::WouldBlock) {
        platform::SetLastError(SystemError::LockViolation);
    }
    if (Failed(result)) {
        AppendFailure(messages, result);
    }
    if (error != nullptr) {
        *error = result == FileError::WouldBlock ? FileError::Success : result;
    }
    return token;
}

FileError FileLock_Unlock(std::unique_ptr<FileLockToken> token, MsgList* messages) {
    const FileError error = token->Release();
    if (Failed(error)) {
        AppendFailure(messages, error);
    }
    return error;
}

}  // namespace morvantile
