#include "formats/sparse/copy_back.h"

#include <algorithm>

#include "base/err.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/strings.h"
#include "extent/disk_name.h"
#include "extent/file_extent.h"
#include "extent/settings.h"
#include "file/file.h"
#include "file/file_io.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

// A note is a line with the copy's path and, once the copy is whole and the file is about to be written over, a line
// with the copy's length in bytes.
constexpr size_t kMaxNoteBytes = 4096;
constexpr ExtentFileStyle kCopyBackStyle{.tag = "DISKLIB-SPARSE", .closeFunction = "SparseExtentClose"};

struct CopyBackNote {
    std::string copyPath;
    std::optional<uint64_t> bytes;  // none while the copy is being made, and the file is still whole
};

// Writes the note under a temporary name and renames it into place, so that it is either whole or absent.
bool WriteNote(const std::string& notePath, const CopyBackNote& note) {
    std::string staging = notePath;
    staging += kDiskLibSettings.temporarySuffix;
    const std::string text =
        note.bytes ? Str_Format("%s\n%I64u\n", note.copyPath, *note.bytes) : Str_Format("%s\n", note.copyPath);
    // Made new, so that nothing at the temporary name, a link least of all, is written through.
    (void)File_UnlinkIfExists(staging);
    FileIODescriptor fd;
    bool written = !Failed(FileIO_Open(staging, FileIOOpenFlag::Write, FileIOOpenAction::CreateNew, &fd)) &&
                   !Failed(FileIO_Write(fd, AsBytes(text))) && !Failed(FileIO_Sync(fd));
    written = !Failed(FileIO_Close(fd)) && written;
    if (written && File_Rename(staging, notePath) == FileError::Success) {
        return true;
    }
    (void)File_UnlinkIfExists(staging);
    return false;
}

std::optional<CopyBackNote> ReadNote(const std::string& notePath) {
    FileIODescriptor fd;
    if (Failed(FileIO_Open(notePath, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &fd))) {
        return std::nullopt;
    }
    std::string text(kMaxNoteBytes + 1, '\0');
    uint64_t length = 0;
    const FileIOResult read =
        FileIO_Read(fd, MutableByteView(reinterpret_cast<uint8_t*>(text.data()), text.size()), &length);
    (void)FileIO_Close(fd);
    if (Failed(read) && read != FileIOResult::Eof) {
        return std::nullopt;
    }
    text.resize(length);
    const size_t end = text.find('\n');
    if (length > kMaxNoteBytes || end == std::string::npos || end == 0 || !text.ends_with('\n')) {
        return std::nullopt;
    }
    if (end + 1 == text.size()) {
        return CopyBackNote{text.substr(0, end), std::nullopt};
    }
    const std::string_view number = std::string_view(text).substr(end + 1, text.size() - end - 2);
    const auto bytes = StrUtil_ParseNumber<uint64_t>(number);
    if (bytes.length != number.size() || number.empty() || bytes.overflowed) {
        return std::nullopt;
    }
    return CopyBackNote{text.substr(0, end), bytes.value};
}

constexpr size_t kCopyPiece = 1024 * 1024;

// Writes all of the copy over the file, cuts the file to the copy's length and syncs it. The file is written through
// `target`: the extent's own open file, or one opened for the purpose by a process that holds the disk's lock already.
bool CopyOver(const CopyBackNote& note, const ExtentFile& target) {
    FileIODescriptor source;
    if (Failed(FileIO_Open(note.copyPath, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &source))) {
        return false;
    }
    AlignedBuffer piece(kCopyPiece);
    bool copied = true;
    const uint64_t bytes = note.bytes.value_or(0);
    for (uint64_t offset = 0; copied && offset < bytes; offset += kCopyPiece) {
        const uint64_t length = std::min<uint64_t>(kCopyPiece, bytes - offset);
        // The last piece is written in whole sectors, which the cut below takes back.
        const MutableByteView data = piece.view().first(RoundUp(length, kSectorSize));
        std::ranges::fill(data, 0);
        copied = !Failed(FileIO_Pread(source, data.first(length), offset)) && target.Write(offset, data).ok();
    }
    copied = copied && target.Truncate(bytes).ok() && target.Sync().ok();
    (void)FileIO_Close(source);
    return copied;
}

bool CopyOver(const CopyBackNote& note, const std::string& path) {
    ExtentFile target(kCopyBackStyle, path, File_GetDirAndBase(path).directory);
    bool copied = target.Open(OpenFlag::Buffered).ok() && CopyOver(note, target);
    copied = target.Close().ok() && copied;
    return copied;
}

bool IsCopyName(const std::string& copyPath, const std::string& path) {
    return File_GetDirAndBase(copyPath).base == SparseCopyPathIn("", path);
}

// The library makes its copies as regular files of one name: a link, or a second name of a file, at a copy's name
// leads to a file that is not the copy, and is left.
bool IsOwnCopy(const std::string& copyPath, const std::string& path) {
    platform::FileStatus status;
    return IsCopyName(copyPath, path) && platform::GetLinkStatus(copyPath, &status) == SystemError::Success &&
           status.kind == platform::FileKind::Regular && status.links == 1;
}

// The note is data: only a copy under the name that the library gives copies of this file is its to delete.
bool DeleteCopy(const std::string& copyPath, const std::string& path) {
    if (!IsOwnCopy(copyPath, path)) {
        if (File_NameIsTaken(copyPath)) {
            Log("DISKLIB-SPARSE: '%s' is not a copy of '%s'; it is left.\n", copyPath, path);
        }
        return true;
    }
    if (const FileError error = File_Unlink(copyPath); error != FileError::Success) {
        Log("DISKLIB-SPARSE: Failed to unlink '%s': %s\n", copyPath, File_ErrorString(error));
        return false;
    }
    return true;
}

// A copy that a defragment or shrink left when it was cut short before its copy-back began.
bool RemoveLeftCopy(const std::string& copyPath, const std::string& path) {
    if (!File_NameIsTaken(copyPath)) {
        return true;
    }
    if (IsOwnCopy(copyPath, path)) {
        Log("DISKLIB-SPARSE: Removing '%s', a copy of '%s' that a defragment or shrink left when it was cut short.\n",
            copyPath, path);
    }
    return DeleteCopy(copyPath, path);
}

bool DropNote(const std::string& notePath) {
    if (const FileError error = File_UnlinkIfExists(notePath); error != FileError::Success) {
        Log("DISKLIB-SPARSE: Failed to unlink '%s': %s\n", notePath, File_ErrorString(error));
        return false;
    }
    return true;
}

// The copy goes once the note has: the note is what tells an open that the file is not whole. A copy that was still
// being made goes first, so that a note stays for as long as it does.
void DropNoteAndCopy(const std::string& notePath, const CopyBackNote& note, const std::string& path) {
    if (!note.bytes) {
        if (DeleteCopy(note.copyPath, path)) {
            (void)DropNote(notePath);
        }
    } else if (DropNote(notePath)) {
        (void)DeleteCopy(note.copyPath, path);
    }
}

}  // namespace

DiskLibError SparseCopyBack(const std::string& copyPath, const std::string& path, bool* copyKept) {
    *copyKept = false;
    const std::optional<uint64_t> bytes = File_GetSizeByPath(copyPath);
    const std::string notePath = DiskLibMakeCopyBackNoteName(path);
    const CopyBackNote note{copyPath, bytes.value_or(0)};
    if (!bytes || !WriteNote(notePath, note)) {
        Log("DISKLIB-SPARSE: Failed to note the copy '%s' of '%s': %s\n", copyPath, path, Err_ErrString());
        return DiskLibError::FileIO;
    }
    if (!CopyOver(note, path)) {
        Log("DISKLIB-SPARSE: Failed to copy '%s' over '%s': %s. The next open of the disk copies it again.\n", copyPath,
            path, Err_ErrString());
        *copyKept = true;
        return DiskLibError::FileIO;
    }
    DropNoteAndCopy(notePath, note, path);
    return kSuccess;
}

DiskLibError SparseNoteCopyInSpare(const std::string& copyPath, const std::string& path) {
    if (!WriteNote(DiskLibMakeCopyBackNoteName(path), {copyPath, std::nullopt})) {
        Log("DISKLIB-SPARSE: Failed to note the copy '%s' of '%s': %s\n", copyPath, path, Err_ErrString());
        return DiskLibError::FileIO;
    }
    return kSuccess;
}

void SparseDropSpareCopyNote(const std::string& path) {
    (void)DropNote(DiskLibMakeCopyBackNoteName(path));
}

DiskLibError SparseFinishCopyBack(const ExtentFile& file, OpenFlags flags) {
    const std::string& path = file.path();
    const std::string notePath = DiskLibMakeCopyBackNoteName(path);
    if (!File_Exists(notePath)) {
        // An open that may write holds the disk's lock, so a copy beside the file is no live writer's.
        if (!flags.Has(OpenFlag::ReadOnly) && !flags.Has(OpenFlag::NoIO)) {
            SparseClearStaleCopy(SparseCopyPathIn(File_GetDirAndBase(path).directory, path), path);
        }
        return kSuccess;
    }
    const std::optional<CopyBackNote> note = ReadNote(notePath);
    if (!note) {
        Log("DISKLIB-SPARSE: '%s' is being replaced by a copy, and the note '%s' that names it cannot be read.\n", path,
            notePath);
        return DiskLibError::InvalidDisk;
    }
    // The descriptor's lock, when the disk was opened with one, stands for its extents.
    const bool writable = !flags.Has(OpenFlag::ReadOnly) && !flags.Has(OpenFlag::NoIO);
    if (!note->bytes) {
        // The copy was being made, and the file is whole. An open that may write holds the disk's lock, so the copy is
        // no live writer's.
        if (writable && RemoveLeftCopy(note->copyPath, path)) {
            (void)DropNote(notePath);
        }
        return kSuccess;
    }
    if (!writable) {
        Log("DISKLIB-SPARSE: '%s' is being replaced by its copy '%s'; an open for writing finishes that.\n", path,
            note->copyPath);
        return DiskLibError::NeedsRepair;
    }
    // The note is data: only a copy under the name that the library gives copies of this file is copied over it.
    if (!IsOwnCopy(note->copyPath, path)) {
        Log("DISKLIB-SPARSE: '%s' is being replaced by '%s', which its note names but which is no copy of it.\n", path,
            note->copyPath);
        return DiskLibError::InvalidDisk;
    }
    if (File_GetSizeByPath(note->copyPath) != note->bytes) {
        Log("DISKLIB-SPARSE: '%s' is being replaced by its copy '%s', which is gone or no longer %I64u bytes long.\n",
            path, note->copyPath, *note->bytes);
        return DiskLibError::InvalidDisk;
    }
    Log("DISKLIB-SPARSE: Copying '%s' over '%s' again, since that was cut short.\n", note->copyPath, path);
    if (!CopyOver(*note, file)) {
        Log("DISKLIB-SPARSE: Failed to copy '%s' over '%s': %s\n", note->copyPath, path, Err_ErrString());
        return DiskLibError::FileIO;
    }
    DropNoteAndCopy(notePath, *note, path);
    return kSuccess;
}

std::string SparseCopyPathIn(const std::string& directory, const std::string& path) {
    const std::string name = File_GetDirAndBase(path).base + std::string(kDiskLibSettings.temporarySuffix);
    return directory.empty() ? name : File_JoinPath(directory, name);
}

void SparseClearStaleCopy(const std::string& copyPath, const std::string& path) {
    if (IsCopyName(copyPath, path) && !File_Exists(DiskLibMakeCopyBackNoteName(path))) {
        (void)RemoveLeftCopy(copyPath, path);
    }
}

void SparseDropCopyBackNote(const std::string& path) {
    const std::string notePath = DiskLibMakeCopyBackNoteName(path);
    if (!File_Exists(notePath)) {
        return;
    }
    // A note that cannot be read names no copy that could be deleted, and it goes all the same.
    const std::optional<CopyBackNote> note = ReadNote(notePath);
    if (note) {
        DropNoteAndCopy(notePath, *note, path);
    } else {
        (void)DropNote(notePath);
    }
}

}  // namespace morvantile
