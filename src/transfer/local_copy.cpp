/*
 * Copies or moves one file or a whole directory tree on the local host, through the file kinds'
 * tables and with no peer involved. A request is checked first, and then a file goes to the
 * open-copy-close path while a directory is listed, rebuilt and filled file by file through the
 * same public entry points. A move is a copy followed by a delete of the source, so the delete has
 * to wait for a copy that succeeded. Errors travel back as return codes, with reasons kept in the
 * session, and a refusal by a callback comes back as Cancelled.
 */
#include "transfer/local_copy.h"

#include <deque>

#include "extent/disk_name.h"
#include "file/file.h"
#include "file/path.h"
#include "net/zevk/log.h"
#include "platform/file_system.h"
#include "transfer/disk_support.h"
#include "transfer/file_layer.h"
#include "transfer/raw_file.h"

namespace morvantile {
namespace {

// Trailing slashes go, so "/a/t//" becomes "/a/t", but a lone "/" stays. Callers cut this path off
// the front of others and append "/" to it for prefix tests, and both need the bare form. When no
// full path can be had, the path as given is used.
std::string Absolute(const std::string& path) {
    std::optional<std::string> full = File_FullPath(path);
    std::string absolute = full ? *full : path;
    while (absolute.size() > 1 && absolute.back() == '/') {
        absolute.pop_back();
    }
    return absolute;
}

// Equal text settles it without asking the file system; only differently spelled paths need the
// second test.
bool SameFile(const std::string& first, const std::string& second) {
    return first == second || File_IsSameFile(first, second);
}

// A failed read or write always gives a code, also where the kind kept none.
ZevkError FailureOf(ZevkError mapped) {
    return Failed(mapped) ? mapped : ZevkError::FileError;
}

// The copy loop of an open pair: Success at the source's end.
ZevkError CopyContents(ZevkSession& session, ZevkFileHandle& source, ZevkFileHandle& destination,
                       const ZevkProgressCallback& progress) {
    ZevkStreamBuffer buffer;
    RETURN_IF_ERROR(buffer.Allocate(session, ZevkBlockSize(session)));
    // A kind's write may call the progress itself, and a refusal there must not pass as its own failure.
    struct Watch {
        const ZevkProgressCallback& inner;
        bool cancelled = false;

        static bool Call(void* self, int32_t percent) {
            auto& watch = *static_cast<Watch*>(self);
            // A refusal sticks: once `cancelled` is set, the inner callback is not asked again and
            // later calls get false at once.
            watch.cancelled = watch.cancelled || !watch.inner(percent);
            return !watch.cancelled;
        }
    } watch{progress};
    bool& cancelled = watch.cancelled;
    // Holds a pointer to `watch`, so it must not outlive this function.
    const ZevkProgressCallback watched{Watch::Call, &watch};
    ZevkRateControl& rate = session.rateControl;
    if (rate.enabled()) {
        rate.Start();
    }
    for (;;) {
        // A positive count is the bytes read, 0 is the end of the source, and a negative count is
        // a failure.
        const int32_t count = source.file->Read(buffer.view());
        if (count == 0) {
            ZevkLogDebug("%s: got eof", "ZevkFile_LocalCopy");
            return ZevkError::Success;
        }
        if (count < 0) {
            ZevkLogError("%s: read failed", "ZevkFile_LocalCopy");
            return ZevkSetSessionError(session, FailureOf(source.file->MapError()), "Failed to read the file",
                                       source.file->ErrorString());
        }
        // The last read may fill only part of the buffer, so just the bytes read are passed on.
        const ByteView piece = buffer.view().first(static_cast<size_t>(count));
        // A short write counts as a failure too. The cancel is tested first because a kind that
        // stops when its progress call is refused also returns a different count, and that has to
        // come back as Cancelled with no error recorded.
        if (const int32_t written = destination.file->Write(piece, watched); written != count) {
            if (cancelled) {
                return ZevkError::Cancelled;
            }
            ZevkLogError("%s: write failed. expected %d, got  %d", "ZevkFile_LocalCopy", count, written);
            return ZevkSetSessionError(session, FailureOf(destination.file->MapError()),
                                       "Failed to write to the target file", destination.file->ErrorString());
        }
        // The wait comes before this piece is accounted, so it can only reflect the pieces of
        // earlier rounds.
        if (rate.enabled()) {
            rate.Wait();
            rate.Account(static_cast<uint64_t>(count));
        }
        // A write may return the full count although the callback refused during it; `cancelled`
        // catches that case. Otherwise the caller is asked once more here, after each piece.
        if (cancelled || !progress(destination.file->Progress())) {
            return ZevkError::Cancelled;
        }
    }
}

// Declared ahead because this and CopySidecars call each other. The recursion stops after one
// level: sidecars are copied with at most the Overwrite flag, so WithSidecars is not set for them.
ZevkError CopyOpenFile(ZevkSession& session, const std::string& source, const char* passPhrase,
                       const std::string& destination, ZevkFileType type, ZevkTransferFlags flags,
                       const ZevkCopyCallbacks& callbacks);

// The copy of a disk gets a copy of each sidecar that is the source's own, under the name that its key takes beside
// the copy, which its entries already record.
ZevkError CopySidecars(ZevkSession& session, const std::string& source, const std::string& copy,
                       ZevkTransferFlags flags, const ZevkProgressCallback& progress) {
    static constexpr const char* kCaller = "ZevkFile_LocalCopy";
    const ZevkDiskSupport* disks = ZevkGetDiskSupport();
    // With no disk support registered there is no way to list sidecars, and the copy of the disk
    // stands as it is.
    if (disks == nullptr) {
        return ZevkError::Success;
    }
    std::vector<ZevkSidecar> sidecars;
    RETURN_IF_ERROR(disks->GetSidecarFiles(source, &sidecars));
    // Only the leave to overwrite carries over; the other flags were meant for the disk.
    const ZevkTransferFlags sidecarFlags =
        flags.Has(ZevkTransferFlag::Overwrite) ? ZevkTransferFlags(ZevkTransferFlag::Overwrite) : ZevkTransferFlags();
    for (const ZevkSidecar& sidecar : sidecars) {
        // The path found is checked against the name that the key gives beside the source. One
        // that does not pass is left out, without failing the copy.
        if (!ZevkFile_IsOwnCompanion(sidecar.path, disks->SidecarMakeFileName(source, sidecar.key),
                                     ZevkCompanionUse::Read, kCaller)) {
            continue;
        }
        // The same key is applied to the copy's path, so the new name follows the copy and not the
        // source.
        const std::optional<std::string> name = disks->SidecarMakeFileName(copy, sidecar.key);
        if (!name) {
            ZevkLogError("%s: Failed to generate sidecar file name for '%s'.", kCaller, sidecar.path);
            return ZevkError::InvalidRequest;
        }
        // Sidecars are plain bytes here: type Raw and no pass phrase. Each reports its own percent
        // to the same callback, so the caller may see the figure start again after the disk.
        if (const ZevkError error =
                CopyOpenFile(session, sidecar.path, nullptr, *name, ZevkFileType::Raw, sidecarFlags, {{}, progress});
            Failed(error)) {
            ZevkLogError("%s: Failed to copy sidecar file '%s': %d", kCaller, sidecar.path, error);
            return error;
        }
    }
    return ZevkError::Success;
}

// Opens the source, then the destination with the source's parameters, asks the caller, copies,
// closes and only then turns to sidecars. Every failure once both are open runs through the same
// clean-up, so a new step between the opens and the closes should set `result` rather than return.
ZevkError CopyOpenFile(ZevkSession& session, const std::string& source, const char* passPhrase,
                       const std::string& destination, ZevkFileType type, ZevkTransferFlags flags,
                       const ZevkCopyCallbacks& callbacks) {
    ZevkFileHandle from;
    from.params.sourceSide = true;
    from.params.flags = flags;
    if (const ZevkError error = ZevkFile_Open(session, source, passPhrase, type, &from); Failed(error)) {
        ZevkLogError("ZevkFile_LocalCopy: Failed to open file");
        // The reason is copied out before the session error is set anew, since the new record is
        // built from it.
        const std::string reason = Zevk_GetLastError(session);
        return ZevkSetSessionError(session, error, "Failed to open source file", reason);
    }
    ZevkFileHandle to;
    // Taken after the source is open, when its params hold the real size and space used; the
    // destination is made from those.
    to.params = from.params;
    to.params.sourceSide = false;
    to.params.flags = flags;
    // A grain size of the source that is out of range is not handed on for a sparse destination; 0
    // goes in its place.
    if (flags.Has(ZevkTransferFlag::SeSparse) && !ZevkGrainInRange(to.params.grainSize)) {
        to.params.grainSize = 0;
    }
    to.params.createAsDigest = IsDigestType(type);
    // The pass phrase serves the source alone; the destination is opened with none.
    if (const ZevkError error = ZevkFile_Open(session, destination, nullptr, type, &to); Failed(error)) {
        ZevkLogError("ZevkFile_LocalCopy: Open failed:");
        // Saved before the source is closed, so that the close cannot change which reason is
        // reported.
        const std::string reason = Zevk_GetLastError(session);
        (void)ZevkFile_Close(from);
        return ZevkSetSessionError(session, error, "Failed to open destination file", reason);
    }
    // The caller is asked with the name really opened, which may differ from `destination`. The
    // destination already exists by then, so a refusal becomes a failed result and is deleted
    // below.
    ZevkError result =
        callbacks.open(to.localName) ? CopyContents(session, from, to, callbacks.progress) : ZevkError::Cancelled;
    ZevkLogDebug("%s: copy to '%s' %s.", "ZevkFile_LocalCopy", DiskLibPrintableName(destination),
                 Failed(result) ? "failed" : "succeeded");
    // Closing can fail as well, and then sets `result`, so the test after it covers a failed copy
    // and a failed close alike.
    if (!Failed(result)) {
        result = ZevkFile_CloseComplete(to);
    }
    if (Failed(result)) {
        (void)ZevkFile_Delete(to);
    }
    (void)ZevkFile_Close(from);
    if (!Failed(result) && HasCompanions(type) && flags.Has(ZevkTransferFlag::WithSidecars)) {
        // Sidecar names derive from the name the copy really has; the requested path is the
        // fallback when the handle holds none.
        const std::string made = to.localName.empty() ? destination : to.localName;
        result = CopySidecars(session, source, made, flags, callbacks.progress);
        // A copy that lacks a sidecar is discarded, although it was closed complete. The outcome
        // of the discard is ignored, so the caller gets the sidecar's error.
        if (const ZevkFileOps* ops = ZevkFileGetOps(type, made); Failed(result) && ops != nullptr) {
            (void)ops->Discard(made);
        }
    }
    return result;
}

// How far a tree has come: whole items done, and the share of the current one.
struct TreeProgress {
    // All three use one scale: a file weighs its size in bytes and a directory weighs 1.
    uint64_t done = 0;
    uint64_t current = 0;
    uint64_t total = 0;
    ZevkProgressCallback callback;

    bool operator()(int32_t percent) const {
        if (callback.function == nullptr) {
            return true;
        }
        // With kPercentComplete as 100, done 301, current 200, total 802 and percent 50, the part
        // is 100 and the callback gets the percent of 401 in 802.
        const auto part = static_cast<int64_t>(current) * percent / kPercentComplete;
        const int64_t sum = static_cast<int64_t>(done) + part;
        return callback(total == 0 ? kPercentComplete : ZevkPercent(static_cast<uint64_t>(sum), total));
    }
};

// Fits TreeProgress to the plain function and pointer pair of a callback; `record` must be a live
// TreeProgress.
bool ZevkFileTreeProgress(void* record, int32_t percent) {
    return (*static_cast<const TreeProgress*>(record))(percent);
}

ZevkError DeleteMovedFile(const std::string& source) {
    const std::string local = ZevkFileLocalizePath(source);
    // A source that is already gone is what a move wants, so it counts as success.
    if (!File_Exists(local)) {
        return ZevkError::Success;
    }
    // The delete goes through the object table when the path is kept as an object, and through the
    // raw one otherwise.
    const ZevkFileOps& ops = *(ZevkFileUseObjOps(ZevkFileType::Raw, local) ? ZevkFileGetOps(ZevkFileType::Object, local)
                                                                           : &ZevkRawFileOps());
    if (Failed(ops.Delete(local))) {
        ZevkLogError("%s: Copy succeeded, but failed to remove %s", "ZevkFile_MoveExplicit", local);
        return ZevkError::FileError;
    }
    return ZevkError::Success;
}

ZevkError MoveOneFile(ZevkSession& session, const std::string& source, const std::string& destination,
                      ZevkTransferFlags flags, bool copy, const ZevkCopyCallbacks& callbacks) {
    // Makes files that exist at the destination replaceable, which ZevkFile_LocalCopy would refuse
    // without Overwrite. It holds for a single file as well, since that comes through here too.
    if (flags.Has(ZevkTransferFlag::OverwriteInTree)) {
        flags |= ZevkTransferFlag::Overwrite;
    }
    // This must come before the copy. ZevkFile_LocalCopy also reports Success for one and the same
    // file, and a move would then go on to delete it.
    if (SameFile(ZevkFileLocalizePath(source), ZevkFileLocalizePath(destination))) {
        return ZevkError::Success;
    }
    // A failed copy returns here, before the source is touched.
    RETURN_IF_ERROR(ZevkFile_LocalCopy(session, source, nullptr, destination, ZevkFileType::Raw, flags, callbacks));
    return copy ? ZevkError::Success : DeleteMovedFile(source);
}

struct TreeItems {
    // Parents stand before their children, with the root first, so directories can be created in
    // this order.
    std::vector<std::string> directories;
    std::vector<std::pair<std::string, uint64_t>> files;
};

// Whether the link at `path` leads to a file inside the tree whose path, free of links, is `realRoot`.
bool LeadsInsideTree(const std::string& path, const std::string& realRoot) {
    std::string resolved;
    // The closing slash keeps neighbours out: for "/data/t", the path "/data/t2/x" does not match
    // but "/data/t/x" does.
    const std::string prefix = realRoot.ends_with('/') ? realRoot : realRoot + "/";
    return platform::ResolvePath(path, &resolved) == SystemError::Success && resolved.starts_with(prefix);
}

// Breadth first, in the order of the listings. A link is copied as the file it leads to only when that file lies in
// the tree; any other would bring in a file from elsewhere, and a link to a directory could lead round in the tree.
ZevkError ListTree(const std::string& root, TreeItems* items, uint64_t* total) {
    // Links resolve to paths free of links, so the root is resolved too; a root reached through a
    // link would otherwise match none of them.
    std::string realRoot;
    if (platform::ResolvePath(root, &realRoot) != SystemError::Success) {
        return ZevkError::FileError;
    }
    std::deque<std::string> pending{root};
    items->directories.push_back(root);
    *total += 1;
    while (!pending.empty()) {
        const std::string directory = pending.front();
        pending.pop_front();
        const std::optional<std::vector<std::string>> names = File_ListDirectory(directory);
        if (!names) {
            return ZevkError::FileError;
        }
        for (const std::string& name : *names) {
            std::string path = directory;
            path += '/';
            path += name;
            platform::FileStatus status;
            // Looks at the entry itself and does not follow a link, which is what lets the next
            // test see one.
            if (Failed(platform::GetLinkStatus(path, &status))) {
                return ZevkError::FileError;
            }
            // The order matters: GetStatus replaces `status` with that of the link's target. A
            // link to a regular file of 10 bytes in the tree therefore goes on below as a regular
            // file of 10 bytes, under the link's own path.
            if (status.kind == platform::FileKind::Link &&
                (!LeadsInsideTree(path, realRoot) || Failed(platform::GetStatus(path, &status)) ||
                 status.kind != platform::FileKind::Regular)) {
                ZevkLogError("%s: Cannot copy %s, a link to no plain file of the tree", "ZevkFile_MoveExplicit", path);
                return ZevkError::FileError;
            }
            if (status.kind == platform::FileKind::Regular) {
                items->files.emplace_back(path, status.size);
                *total += status.size;
            } else if (status.kind == platform::FileKind::Directory) {
                items->directories.push_back(path);
                pending.push_back(path);
                *total += 1;
            } else {
                // One such entry fails the listing, and MoveTree then makes nothing at the
                // destination.
                ZevkLogError("%s: Cannot copy %s, which is no plain file or directory", "ZevkFile_MoveExplicit", path);
                return ZevkError::FileError;
            }
        }
    }
    return ZevkError::Success;
}

// Whether `path` is a symbolic link, through which nothing of a tree is written.
bool IsLink(const std::string& path) {
    // A path whose status cannot be read, such as one not there yet, counts as no link.
    platform::FileStatus status;
    return !Failed(platform::GetLinkStatus(path, &status)) && status.kind == platform::FileKind::Link;
}

// Works in phases: list, make directories, copy files, then remove the source if moving. The first
// error ends the work, and what was made until then stays.
ZevkError MoveTree(ZevkSession& session, const std::string& source, const std::string& destination,
                   ZevkTransferFlags flags, bool copy, const ZevkCopyCallbacks& callbacks) {
    const char* const verb = copy ? "Copy" : "Move";
    const std::string root = Absolute(source);
    TreeProgress progress{0, 0, 0, callbacks.progress};
    // Each file reports through `progress`, which turns its percent into that of the tree. The
    // open callback is passed on as it is, so the caller is asked for the destination here and
    // again for files as they are copied.
    const ZevkCopyCallbacks perItem{callbacks.open, {ZevkFileTreeProgress, &progress}};
    if (!callbacks.open(destination)) {
        return ZevkError::Cancelled;
    }
    TreeItems items;
    ZevkError error = ListTree(root, &items, &progress.total);
    ZevkLogDebug("%s: Finished directory traversal. Files=%d, Directories=%d", "ZevkFile_MoveExplicit",
                 items.files.size(), items.directories.size());
    // Swaps the root for the destination: with root "/src/t" and destination "/dst", "/src/t/a/b"
    // becomes "/dst/a/b", and the root itself gives "/dst". It relies on listed paths starting
    // with `root` exactly.
    const auto target = [&](const std::string& path) { return destination + path.substr(root.size()); };
    for (const std::string& directory : items.directories) {
        if (Failed(error)) {
            break;
        }
        const std::string made = target(directory);
        // The destination itself may be a link, as the caller named it; only paths below it are
        // tested. A directory that is already there is used as it stands, so trees merge.
        if (made != destination && IsLink(made)) {
            ZevkLogError("%s: Cannot write through the link %s", "ZevkFile_MoveExplicit", made);
            error = ZevkError::WouldOverwrite;
        } else if (File_Exists(made) && !File_IsDirectory(made)) {
            ZevkLogError("%s: Cannot overwrite non-directory file %s", "ZevkFile_MoveExplicit", made);
            error = ZevkError::WouldOverwrite;
        } else if (!File_Exists(made) && !File_CreateDirectory(made)) {
            ZevkLogError("%s: Failed to create target directory %s", "ZevkFile_MoveExplicit", made);
            error = ZevkError::FileError;
        } else {
            // The directory is reported as the finished current item before it is added to `done`;
            // the other way round it would count twice.
            progress.current = 1;
            if (!progress(kPercentComplete)) {
                ZevkLogError("%s: Callback requested a cancel", "ZevkFile_MoveExplicit");
                error = ZevkError::Cancelled;
            }
            progress.done += 1;
        }
    }
    ZevkLogDebug("%s: Completed making target directories", "ZevkFile_MoveExplicit");
    // In a move each source file is deleted as soon as its own copy is done, not at the end.
    for (const auto& [file, size] : items.files) {
        if (Failed(error)) {
            break;
        }
        progress.current = size;
        if (IsLink(target(file))) {
            ZevkLogError("%s: Cannot write through the link %s", "ZevkFile_MoveExplicit", target(file));
            error = ZevkError::WouldOverwrite;
            break;
        }
        error = MoveOneFile(session, file, target(file), flags, copy, perItem);
        if (Failed(error)) {
            ZevkLogError("%s: %s failed for file %s", "ZevkFile_MoveExplicit", verb, file);
        }
        // Adds the size from the listing, the same figure that went into the total, even if the
        // file has changed since.
        progress.done += size;
    }
    ZevkLogDebug("%s: Completed %s files", "ZevkFile_MoveExplicit", copy ? "copying" : "moving");
    if (Failed(error)) {
        return error;
    }
    // Reached only when the loops above ended without an error; it takes away what is left of the
    // source, its directories above all.
    if (!copy && !File_DeleteDirectoryTree(root)) {
        ZevkLogError("%s: Failed to remove source directory-tree %s", "ZevkFile_MoveExplicit", root);
        return ZevkError::FileError;
    }
    (void)callbacks.progress(kPercentComplete);
    if (!copy) {
        ZevkLogDebug("%s: Deleted source directory-tree", "ZevkFile_MoveExplicit");
    }
    return ZevkError::Success;
}

}  // namespace

ZevkError ZevkFile_LocalCopy(ZevkSession& session, const std::string& source, const char* passPhrase,
                             const std::string& destination, ZevkFileType type, ZevkTransferFlags flags,
                             const ZevkCopyCallbacks& callbacks) {
    const std::string from = ZevkFileLocalizePath(source);
    const std::string to = ZevkFileLocalizePath(destination);
    // A type may have no table, as the disk types before they are registered.
    if (ZevkFileGetOps(type, from) == nullptr || to.empty()) {
        return ZevkError::InvalidArgument;
    }
    if (from == to) {
        return ZevkError::Success;
    }
    if (!File_Exists(from)) {
        return ZevkError::FileMissing;
    }
    // Catches a second name for the source before the overwrite tests, so the source is not opened
    // as its own destination.
    if (SameFile(from, to)) {
        return ZevkError::Success;
    }
    if (File_Exists(to)) {
        if (File_IsDirectory(from) != File_IsDirectory(to)) {
            return ZevkSetSessionError(session, ZevkError::PathExists,
                                       "Either source or destination is a directory and other is not", from);
        }
        // An existing directory needs no Overwrite to be copied into; the files inside it are
        // tested one by one when their turn comes.
        if (!File_IsDirectory(to) && !flags.Has(ZevkTransferFlag::Overwrite)) {
            return ZevkSetSessionError(session, ZevkError::WouldOverwrite, "Cannot overwrite existing file", to);
        }
    }
    // The type and pass phrase end here: files of a tree are copied as Raw. The call comes back to
    // this function for each file, and stops there because a file is no directory.
    if (File_IsDirectory(from)) {
        return ZevkFile_MoveExplicit(session, from, to, flags, true, callbacks);
    }
    return CopyOpenFile(session, from, passPhrase, to, type, flags, callbacks);
}

ZevkError ZevkFile_MoveExplicit(ZevkSession& session, const std::string& source, const std::string& destination,
                                ZevkTransferFlags flags, bool copy, const ZevkCopyCallbacks& callbacks) {
    const std::string from = ZevkFileLocalizePath(source);
    const std::string to = ZevkFileLocalizePath(destination);
    // A source that does not exist is no directory either, so it takes this way and
    // ZevkFile_LocalCopy reports it missing.
    if (!File_IsDirectory(from)) {
        return MoveOneFile(session, from, to, flags, copy, callbacks);
    }
    const std::string root = Absolute(from);
    // The slash keeps "/a/t2" allowed for the root "/a/t", while "/a/t" and "/a/t/x" are refused.
    // In a move, removing the source tree at the end would take such a destination with it.
    if (const std::string target = Absolute(to); target == root || target.starts_with(root + "/")) {
        ZevkLogError("%s: %s lies inside %s", "ZevkFile_MoveExplicit", target, root);
        return ZevkSetSessionError(session, ZevkError::InvalidArgument, "Destination lies inside the source", to);
    }
    return MoveTree(session, from, to, flags, copy, callbacks);
}

}  // namespace morvantile
