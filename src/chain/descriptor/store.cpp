/*
 * Stores descriptor bytes either inside an area of a larger file or as a whole file of their own.
 * A text first has its lines measured, then takes the same path as raw bytes: size check, optional
 * creation, opening with retries while the file is locked, writing, closing. An embedded area is
 * overwritten where it lies. A whole file goes through a synced temporary that is renamed over it,
 * with an in-place rewrite through the still open handle as the fallback. Failing steps are logged
 * where they happen, and the write's error takes precedence over that of the close.
 */
#include "chain/descriptor/store.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "base/util.h"
#include "chain/descriptor/line_reader.h"
#include "chain/descriptor/open.h"
#include "extent/error_conversion.h"
#include "extent/object.h"
#include "extent/settings.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

// The helpers log under this name, because `__func__` inside them would give the helper's own
// name.
constexpr const char* kCaller = "DescriptorWriteFromBuffer";
// 0.3 seconds per wait, so 10 retries would add up to 3 seconds of sleep.
constexpr uint64_t kLockRetryMicroseconds = 300'000;
// Bounds the zeros added per write, and so the memory needed for a large area.
constexpr uint64_t kEmbeddedWriteSize = 1 * kMiB;

DiskLibError RefuseAsTooLong() {
    Log("DISKLIB-DSCPTR: %s: The new descriptor file is longer than the embedded descriptor size.\n", kCaller);
    return DiskLibError::Inval;
}

// Logs a failed step, of which `format` takes the file's name and the error's text and value.
DiskLibError Report(DiskLibError error, std::string_view format, const std::string& path) {
    if (Failed(error)) {
        Log(format, path, DiskLib_Err2String(error), error);
    }
    return error;
}

// For the steps other than a write, whose failures are reported by their system error.
DiskLibError SystemErrorOf(FileIOResult result) {
    return Failed(result) ? DiskLib_LastFailure() : kSuccess;
}

// Writes from offset 0 and leaves the file's length alone when it is longer, so what lies beyond
// `content` is the caller's concern.
DiskLibError Write(const FileIODescriptor& file, ByteView content) {
    return Report(DiskLib_MakeErrorFromFileIO(FileIO_Pwrite(file, content, 0)),
                  "DISKLIB-DSCPTR: Could not update descriptor \"%s\": %s (%d)\n", file.fileName);
}

DiskLibError Commit(const FileIODescriptor& file, std::string_view step) {
    const DiskLibError error = SystemErrorOf(FileIO_Sync(file));
    if (Failed(error)) {
        Log("DISKLIB-DSCPTR: Could not commit descriptor \"%s\" after %s: %s (%d)\n", file.fileName, step,
            DiskLib_Err2String(error), error);
    }
    return error;
}

// By an advisory lock, or by an open that refuses to share the file.
bool IsLocked(FileIOResult result) {
    return result == FileIOResult::Lock || result == FileIOResult::Cancelled;
}

// Any failure to read counts as "not stored", which makes the caller go on trying to write instead
// of dropping the update.
bool IsAlreadyStored(const DescriptorInfo& descriptor) {
    // With the lock in our own hands, asking for it again would only wait in vain.
    OpenFlags flags = OpenFlag::ReadOnly;
    flags.Set(OpenFlag::Lock, descriptor.lock.lockToken == nullptr);

    DescriptorInfo stored;
    if (const DiskLibError error = DescriptorOpen(descriptor.fileName, flags, {}, &stored); Failed(error)) {
        Log("DISKLIB-DSCPTR: %s(): Failed to read the descriptor (%s). Will try updating it anyway: %s(%d)\n", kCaller,
            descriptor.PrintableName(), DiskLib_Err2String(error), error);
        return false;
    }
    // Only the databases are compared; a difference elsewhere in the descriptor does not count.
    return stored.ddb == descriptor.ddb;
}

// Succeeds with `file` still closed when another writer has done the work.
DiskLibError OpenForWriting(const DescriptorTarget& target, FileIODescriptor* file) {
    // A rename onto a symbolic link would replace the link and leave the real descriptor stale.
    const std::string path = Util_GetCanonicalPath(target.path).value_or(target.path);

    FileIOResult result = FileIO_Open(path, kFileIOReadWrite, FileIOOpenAction::OpenExisting, file);
    // Only a lock is worth waiting for; any other error ends the loop at once. With 3 retries
    // there are up to 4 opens and 3 sleeps, and with 0 a single open.
    for (uint32_t attempt = 1; IsLocked(result) && attempt <= kDiskLibSettings.lockRetries; ++attempt) {
        Log("DISKLIB-DSCPTR: %s: %s: Descriptor file is locked (try %u/%d).\n", kCaller, target.path, attempt,
            kDiskLibSettings.lockRetries);
        Util_Usleep(kLockRetryMicroseconds);
        // Asked after the sleep, when the other writer has had time to finish. A file that opens
        // at the first try is written without this comparison.
        if (target.unlessStored != nullptr && IsAlreadyStored(*target.unlessStored)) {
            Log("DISKLIB-DSCPTR: %s: Descriptor file %s up-to-date. Skip updating it again\n", kCaller, target.path);
            return kSuccess;
        }
        result = FileIO_Open(path, kFileIOReadWrite, FileIOOpenAction::OpenExisting, file);
    }
    return Report(DiskLib_MakeErrorFromFileIO(result),
                  "DISKLIB-DSCPTR: %s: Couldn't open descriptor file for writing: %s (%d).\n", kCaller);
}

// An area of any ordinary size takes one write, so that the new text and the zeros that end it arrive together.
DiskLibError WriteEmbedded(const FileIODescriptor& file, DescriptorArea area, ByteView content) {
    // Needs `content` to be no longer than the area, or the first `resize` would cut it;
    // DescriptorWriteFromBuffer checks this beforehand.
    Bytes buffer(content.begin(), content.end());
    for (uint64_t done = 0; done < area.size; buffer.clear()) {
        // `resize` appends the zeros. With 600 bytes for an area of 10,240, one write carries the
        // text and 9,640 zeros. An area of 3 MiB takes three: 1 MiB + 600 bytes, 1 MiB, and 1 MiB
        // - 600 bytes.
        buffer.resize(std::min(area.size - done, buffer.size() + kEmbeddedWriteSize));
        RETURN_IF_ERROR(Report(DiskLib_MakeErrorFromFileIO(FileIO_Pwrite(file, buffer, area.offset + done)),
                               "DISKLIB-DSCPTR: Could not update embedded descriptor in \"%s\": %s (%d)\n",
                               file.fileName));
        // Must be counted before the loop header clears the buffer, after which the following
        // rounds hold nothing but zeros.
        done += buffer.size();
    }
    return kSuccess;
}

DiskLibError OpenTemporary(const FileIODescriptor& file, FileIODescriptor* temporary) {
    FileIOResult result = FileIO_AtomicTempFile(file, temporary);
    for (uint32_t attempt = 1; IsLocked(result) && attempt <= kDiskLibSettings.lockRetries; ++attempt) {
        Log("DISKLIB-DSCPTR: %s: Temporary descriptor file is locked (try %u).\n", kCaller, attempt);
        Util_Usleep(kLockRetryMicroseconds);
        result = FileIO_AtomicTempFile(file, temporary);
    }
    return Report(DiskLib_MakeErrorFromFileIO(result),
                  "DISKLIB-DSCPTR: %s: Couldn't open temporary descriptor file for writing: %s (%d).\n", kCaller);
}

// `temporary` belongs to the caller, who has to close and unlink it if a step after its opening
// fails.
DiskLibError ReplaceByRename(FileIODescriptor& file, ByteView content, FileIODescriptor* temporary) {
    RETURN_IF_ERROR(OpenTemporary(file, temporary));
    RETURN_IF_ERROR(Write(*temporary, content));
    // The new text has to be on disk before the rename, or a crash could leave the name pointing
    // at a file whose content never arrived.
    RETURN_IF_ERROR(Commit(*temporary, "update"));
    return Report(FileIO_AtomicReplace(*temporary, file) ? kSuccess : DiskLib_LastFailure(),
                  "DISKLIB-DSCPTR: Error while updating descriptor file \"%s\": %s (%d)\n", file.fileName);
}

// A NUL ends the text for every reader, so the file holds a whole text, old or new, after each of these steps.
DiskLibError DescriptorWriteInPlace(const FileIODescriptor& file, ByteView content) {
    // From 500 bytes to 800: extend, sync, write 800, sync. From 800 to 500: write 501, sync,
    // truncate to 500, sync. An unknown size takes the second way, which suits any old length.
    const std::optional<uint64_t> size = FileIO_GetSize(file);
    // Extending first puts zeros behind the old text, which therefore still ends where it did. An
    // empty file has no old text to protect and skips this.
    if (size && *size != 0 && *size < content.size()) {
        RETURN_IF_ERROR(Report(SystemErrorOf(FileIO_Truncate(file, content.size())),
                               "DISKLIB-DSCPTR: Could not extend descriptor \"%s\": %s (%d)\n", file.fileName));
        RETURN_IF_ERROR(Commit(file, "extend"));
    }
    if (size && *size <= content.size()) {
        RETURN_IF_ERROR(Write(file, content));
    } else {
        // The NUL hides the rest of a longer old text until the truncation removes both, so a
        // crash between the two steps does no harm.
        Bytes terminated(content.begin(), content.end());
        terminated.push_back(0);
        RETURN_IF_ERROR(Write(file, terminated));
        RETURN_IF_ERROR(Commit(file, "write"));
        RETURN_IF_ERROR(Report(SystemErrorOf(FileIO_Truncate(file, content.size())),
                               "DISKLIB-DSCPTR: Could not truncate descriptor \"%s\" after write: %s (%d)\n",
                               file.fileName));
    }
    return Commit(file, "update");
}

DiskLibError WriteWholeFile(FileIODescriptor& file, ByteView content) {
    FileIODescriptor temporary;
    // A failure here is not passed on, since the rewrite in place may still succeed; its result is
    // the one that counts.
    if (ReplaceByRename(file, content, &temporary).ok()) {
        return kSuccess;
    }
    if (FileIO_IsValid(temporary)) {
        // Copied beforehand because the message is put together after the descriptor has been
        // closed.
        const std::string name = temporary.fileName;
        std::ignore = Report(
            SystemErrorOf(FileIO_CloseAndUnlink(temporary)),
            "DISKLIB-DSCPTR: Ignoring error while closing and unlinking temporary descriptor \"%s\": %s (%d)\n", name);
    }
    return DescriptorWriteInPlace(file, content);
}

DiskLibError WriteExistingFile(const DescriptorTarget& target, ByteView content) {
    FileIODescriptor file;
    RETURN_IF_ERROR(OpenForWriting(target, &file));
    // Success without an open file means that another writer has already stored the same database.
    if (!FileIO_IsValid(file)) {
        return kSuccess;
    }
    const DiskLibError error =
        target.area.IsEmbedded() ? WriteEmbedded(file, target.area, content) : WriteWholeFile(file, content);
    // The file is closed whether or not the write worked, and the close error is returned only if
    // there is no earlier one.
    const DiskLibError closeError =
        Report(SystemErrorOf(FileIO_Close(file)),
               Failed(error) ? "DISKLIB-DSCPTR: Additional error while closing descriptor \"%s\": %s (%d)\n"
                             : "DISKLIB-DSCPTR: Error while closing descriptor \"%s\": %s (%d)\n",
               target.path);
    return Failed(error) ? error : closeError;
}

}  // namespace

DiskLibError DescriptorWriteFromBuffer(const DescriptorTarget& target, ByteView content) {
    // Comes before any creation or opening, so refused content touches nothing. Content of exactly
    // the area's size is accepted and gets no zeros behind it.
    if (target.area.IsEmbedded() && content.size() > target.area.size) {
        return RefuseAsTooLong();
    }

    bool created = false;
    if (target.create) {
        const DiskLibError error = DescriptorCreateFile(target.path);
        // An existing file is simply written to. `created` then stays false, which keeps the
        // cleanup below from deleting a file that this call did not make.
        if (Failed(error) && error != DiskLibError::FileExists) {
            Log("DISKLIB-DSCPTR: %s: %s: Couldn't create descriptor file.\n", __func__, target.path);
            return error;
        }
        created = error.ok();
    }

    const DiskLibError error = WriteExistingFile(target, content);
    if (Failed(error) && created) {
        DescriptorDiscardFile(target.path);
    }
    return error;
}

DiskLibError DescriptorWriteText(const DescriptorTarget& target, std::string_view text) {
    // Applies to clear text only: an encrypted package goes directly to DescriptorWriteFromBuffer,
    // as its bytes are not lines.
    if (StrUtil_LongestLineLength(text) > kMaxDescriptorLineLength) {
        return RefuseAsTooLong();
    }
    return DescriptorWriteFromBuffer(target, AsBytes(text));
}

DiskLibError DescriptorCreateFile(const std::string& path) {
    // `params` points to this local, which therefore has to live until the call returns.
    const ObjLibExtParams plainFile{.type = ObjLibObjType::File};
    ObjLibCreateParams params{.path = path, .extParams = &plainFile};
    return DiskLibCreateObjectWithParams(&params);
}

// A failure is only logged, because the caller is already returning the error that led here.
void DescriptorDiscardFile(const std::string& path) {
    std::ignore = Report(Failed(File_Unlink(path)) ? DiskLib_LastFailure() : kSuccess,
                         "DISKLIB-DSCPTR: Additional error while deleting descriptor \"%s\": %s (%d)\n", path);
}

}  // namespace morvantile
