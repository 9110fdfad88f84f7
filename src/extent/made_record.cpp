/*
 * Appends to a text record what a staged creation is about to make and has made, and later reads
 * that record back to tell the creation's own files from others. The text holds two kinds of
 * lines: a base name, written before the file exists, and a volume and inode pair, written after.
 * Append writes both kinds, and MadeRecord::Read sorts them into two separate lists with no link
 * between a name and an identity. The queries then check a path's present status against those
 * lists, so their answers can change as files on disk change. Name before file before identity is
 * the order that DiskLibCreateListedObject keeps.
 */
#include "extent/made_record.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "extent/error_conversion.h"
#include "extent/object.h"
#include "extent/settings.h"
#include "file/file.h"
#include "file/file_io.h"
#include "file/path.h"

namespace morvantile {
namespace {

// The trailing space belongs to the prefix, so whatever follows it up to the line end is the name,
// spaces included.
constexpr std::string_view kNameLine = "name ";
constexpr std::string_view kMadeLine = "made ";
// Far more than the lines of the most extents that a disk can have.
constexpr uint64_t kRecordReach = uint64_t{64} << 20;

// Opens, writes and closes the record for each line, creating it on first use. A record path that
// is a symbolic link is refused through NoFollow.
DiskLibError Append(const std::string& record, const std::string& line) {
    FileIODescriptor file;
    DiskLibError error = DiskLib_MakeErrorFromFileIO(
        FileIO_OpenWithMode(record, FileIOOpenFlag::Write | FileIOOpenFlag::Append | FileIOOpenFlag::NoFollow,
                            FileIOOpenAction::OpenOrCreate, kDiskLibSettings.newFileMode, &file));
    if (error.ok()) {
        error = DiskLib_MakeErrorFromFileIO(FileIO_Write(file, AsBytes(line)));
        // The file is closed even after a failed write. The write's error takes precedence, and a
        // failed close alone still fails the call, so a line is not reported as listed when
        // closing it went wrong.
        const DiskLibError closed = DiskLib_MakeErrorFromFileIO(FileIO_Close(file));
        error = error.ok() ? closed : error;
    }
    if (Failed(error)) {
        Log("DISKLIB-LIB_CREATE   : Cannot list what is made in '%s': %s\n", record, DiskLib_Err2String(error));
    }
    return error;
}

// Looks at the path itself without following a link, and gives nothing for a non-regular file or
// one above 64 MiB, which bounds the memory that a read takes.
std::optional<std::string> ReadAll(const std::string& path) {
    platform::FileStatus status;
    if (platform::GetLinkStatus(path, &status) != SystemError::Success || status.kind != platform::FileKind::Regular ||
        status.size > kRecordReach) {
        return std::nullopt;
    }
    return FileIO_ReadStart(path, status.size, FileIOOpenFlag::NoFollow);
}

// Takes a decimal number off the front of the text: "12 34" yields 12 and leaves " 34". A leading
// space, a sign or a value beyond 64 bits fails and leaves the text as it was.
bool ReadNumber(std::string_view* text, uint64_t* number) {
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *number);
    if (error != std::errc{}) {
        return false;
    }
    text->remove_prefix(static_cast<size_t>(end - text->data()));
    return true;
}

}  // namespace

std::string DiskLibMadeRecordPath(const std::string& stagingPath) {
    return stagingPath + kDiskLibMadeRecordSuffix;
}

// Looks for the record first, so that a missing one is passed over in silence. A failed removal is
// logged and not returned.
void DiskLibDropMadeRecord(const std::string& record) {
    platform::FileStatus status;
    if (!record.empty() && platform::GetLinkStatus(record, &status) == SystemError::Success &&
        Failed(File_UnlinkIfExists(record))) {
        Log("DISKLIB-LIB_CREATE   : Cannot remove the record '%s'.\n", record);
    }
}

DiskLibError DiskLibCreateListedObject(ObjLibCreateParams* params, const std::string& record) {
    const bool plainFile = !record.empty() && params->extParams != nullptr &&
                           params->extParams->type == ObjLibObjType::File && !params->path.empty();
    const std::string name(File_GetDirAndBase(params->path).base);
    // A name that would break the record's lines is not listed, and so never cleared by a retry.
    if (!plainFile || name.find('\n') != std::string::npos) {
        return DiskLibCreateObjectWithParams(params);
    }
    // The name must be in the record before the file exists. A kill between the two steps then
    // leaves a name without a file, which matches nothing.
    RETURN_IF_ERROR(Append(record, std::string(kNameLine).append(name).append("\n")));
    RETURN_IF_ERROR(DiskLibCreateObjectWithParams(params));
    const DiskLibError listed = DiskLibListMade(record, params->path);
    // Without its identity in the record, the file would stop counting as the attempt's once it
    // held data, so it is removed here. The caller gets the listing's error, whatever the removal
    // did.
    if (Failed(listed)) {
        (void)File_UnlinkIfExists(params->path);
    }
    return listed;
}

DiskLibError DiskLibListMade(const std::string& record, const std::string& path) {
    platform::FileStatus status;
    if (platform::GetLinkStatus(path, &status) != SystemError::Success) {
        return DiskLib_LastFailure();
    }
    // Volume 7 and inode 42 become the line "made 7 42", which Read parses back with exactly one
    // space between the numbers.
    return Append(record, Str_Format("%s%I64u %I64u\n", kMadeLine, status.volume, status.inode));
}

DiskLibError DiskLibListExisting(const std::string& record, const std::string& path) {
    const std::string name(File_GetDirAndBase(path).base);
    // A line end in the name would split it into two lines. Unlike DiskLibCreateListedObject,
    // which goes on without listing, this refuses the call.
    if (name.find('\n') != std::string::npos) {
        Log("DISKLIB-LIB_CREATE   : Cannot list '%s' in '%s': its name holds a line end.\n", path, record);
        return DiskLibError::Inval;
    }
    RETURN_IF_ERROR(Append(record, std::string(kNameLine).append(name).append("\n")));
    return DiskLibListMade(record, path);
}

// Lines with an unknown prefix or malformed numbers are skipped, and the rest of the record still
// counts.
std::optional<MadeRecord> MadeRecord::Read(const std::string& path) {
    const std::optional<std::string> text = ReadAll(path);
    if (!text) {
        return std::nullopt;
    }
    MadeRecord record;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // A line cut short by a kill lists nothing.
        if (end == std::string_view::npos) {
            break;
        }
        platform::FileStatus made;
        if (line.starts_with(kNameLine)) {
            record.names_.emplace_back(line.substr(kNameLine.size()));
        } else if (line.starts_with(kMadeLine)) {
            line.remove_prefix(kMadeLine.size());
            if (ReadNumber(&line, &made.volume) && line.starts_with(' ')) {
                line.remove_prefix(1);
                // The line must end right after the second number: "made 7 42" is kept, "made 7
                // 42x" is dropped.
                if (ReadNumber(&line, &made.inode) && line.empty()) {
                    record.made_.push_back(made);
                }
            }
        }
    }
    return record;
}

bool MadeRecord::ListsALeftFile(std::string_view directory) const {
    return std::ranges::any_of(names_, [&](const std::string& name) { return Lists(File_JoinPath(directory, name)); });
}

std::vector<std::string> MadeRecord::LeftFiles(std::string_view directory) const {
    std::vector<std::string> files;
    for (const std::string& name : names_) {
        std::string file = File_JoinPath(directory, name);
        platform::FileStatus status;
        // The same name can be listed more than once, so a path already collected is not added
        // again.
        if (IsPlainFileOfOneName(file, &status) && GivesIdentityOf(status) &&
            std::ranges::find(files, file) == files.end()) {
            files.push_back(std::move(file));
        }
    }
    return files;
}

// A file with a second hard link does not qualify, and neither does a symbolic link, since the
// status is that of the link itself.
bool MadeRecord::IsPlainFileOfOneName(const std::string& path, platform::FileStatus* status) {
    return platform::GetLinkStatus(path, status) == SystemError::Success &&
           status->kind == platform::FileKind::Regular && status->links == 1;
}

bool MadeRecord::GivesIdentityOf(const platform::FileStatus& status) const {
    return std::ranges::any_of(made_, [&](const platform::FileStatus& made) { return made.IsSameFile(status); });
}

bool MadeRecord::Lists(const std::string& path) const {
    platform::FileStatus status;
    if (!IsPlainFileOfOneName(path, &status)) {
        return false;
    }
    // The second case covers an attempt that stopped after making the file and before listing its
    // identity. It compares the base name alone, so the caller must pass a path in the record's
    // own directory.
    return GivesIdentityOf(status) ||
           (status.size == 0 && std::ranges::find(names_, File_GetDirAndBase(path).base) != names_.end());
}

}  // namespace morvantile
