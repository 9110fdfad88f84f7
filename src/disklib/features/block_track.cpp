#include "disklib/features/block_track.h"

#include <algorithm>

#include "base/log.h"
#include "base/panic.h"
#include "disklib/features/own_files.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

const char* StopVerb(BlockTrackStop mode) {
    return mode == BlockTrackStop::Suspend ? "suspend" : "stop";
}

// The tracking file lies beside the disk, whatever directory the descriptor names it in.
std::string TrackingPath(const std::string& diskPath, const std::string& changeTrackPath) {
    const PathParts parts = File_GetDirAndBase(diskPath);
    if (File_IsFullPath(diskPath) || !parts.directory.empty()) {
        return File_JoinPath(parts.directory, changeTrackPath);
    }
    return changeTrackPath;
}

// The descriptor names the tracking file, which the tracker may empty or make anew: it must be a file of its own beside
// the disk, not the descriptor, an extent, or anything elsewhere.
DiskLibError CheckTrackingName(const DiskLinkInfo& leaf) {
    const std::string& name = *leaf.changeTrackPath;
    const auto isDisksOwn = [&](const std::string& file) { return File_GetDirAndBase(file).base == name; };
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        isDisksOwn(leaf.fileName) ||
        std::ranges::any_of(leaf.extents, [&](const ExtentInfo& extent) { return isDisksOwn(extent.fileName); })) {
        Log("DISKLIB-LIB_BLOCKTRACK   : Invalid change track path '%s'.\n", name);
        return DiskLibError::InvalidDisk;
    }
    return kSuccess;
}

DiskLibError LeafInfo(const DiskLibHandle& disk, DiskLinkInfo* leaf) {
    DiskChainInfo info;
    RETURN_IF_ERROR(disk.chain().GetInfo(&info));
    *leaf = info.leaf();
    return kSuccess;
}

}  // namespace

DiskLibError DiskLibBlockTrackResume(DiskLibHandle& disk, const std::optional<std::string>& diskPath, OpenFlags flags,
                                     const DiskChainInfo& chainInfo) {
    if (disk.changeTracker() != nullptr || flags.Has(OpenFlag::NoFilters)) {
        return kSuccess;
    }
    const DiskLinkInfo& leaf = chainInfo.leaf();
    if (!leaf.changeTrackPath) {
        return kSuccess;
    }
    Log("DISKLIB-LIB_BLOCKTRACK   : Resuming change tracking.\n");
    RETURN_IF_ERROR(CheckTrackingName(leaf));
    const std::string& path = diskPath ? *diskPath : leaf.fileName;
    const std::string trackingPath = TrackingPath(path, *leaf.changeTrackPath);
    std::string why;
    const TrackingFile whose = DiskLib_OwnsCompanion(path, DiskCompanion::Tracking, *leaf.changeTrackPath, {}, &why)
                                   ? TrackingFile::Own
                                   : TrackingFile::Named;
    if (whose == TrackingFile::Named) {
        Log("DISKLIB-LIB_BLOCKTRACK   : The change track path '%s' is not this disk's own, since %s; it is only "
            "read.\n",
            *leaf.changeTrackPath, why);
    }
    ChangeTrackerPtr tracker;
    if (const ChangeTrackerError error = ChangeTracker_Open(trackingPath, path, flags, leaf.capacity, &tracker, whose);
        Failed(error)) {
        Log("DISKLIB-LIB_BLOCKTRACK   : Could not open change tracker %s: %s.\n", trackingPath,
            ChangeTracker_Err2String(error));
        return DiskLib_MakeErrorFromChangeTracker(error);
    }
    disk.SetChangeTracker(std::move(tracker));
    return kSuccess;
}

DiskLibError DiskLibBlockTrackStop(DiskLibHandle& disk, BlockTrackStop mode) {
    if (disk.changeTracker() == nullptr || mode == BlockTrackStop::Keep) {
        return kSuccess;
    }
    ChangeTrackerPtr tracker = disk.SetChangeTracker(nullptr);
    ChangeTrackerError result = ChangeTrackerError::Ok;
    DiskLibError descriptorResult;
    switch (mode) {
        case BlockTrackStop::Suspend: result = ChangeTracker_Close(std::move(tracker)); break;
        case BlockTrackStop::Stop:
            result = ChangeTracker_Delete(std::move(tracker));
            if (!Failed(result)) {
                descriptorResult = disk.chain().SetChangeTrackPath(0, std::nullopt);
                if (Failed(descriptorResult)) {
                    Log("DISKLIB-LIB_BLOCKTRACK   : Warning: Could not update disk descriptor.");
                }
            }
            break;
        default: NOT_IMPLEMENTED();
    }
    if (Failed(result)) {
        Log("DISKLIB-LIB_BLOCKTRACK   : Warning: could not %s change tracking info: %s (%d).\n", StopVerb(mode),
            ChangeTracker_Err2String(result), static_cast<uint32_t>(result));
    }
    return Failed(descriptorResult) ? descriptorResult : DiskLib_MakeErrorFromChangeTracker(result);
}

DiskLibError DiskLibBlockTrackCheckCreateType(const DiskLibHandle& disk, const DiskLibCreateParam& param) {
    const ChangeTracker* tracker = disk.changeTracker();
    if (tracker != nullptr && tracker->hasFile() && !DiskLibCreateTypeSupportsChangeTracking(param.createType)) {
        Log("DISKLIB-LIB_BLOCKTRACK   : Change tracking not supported for disk type %d\n",
            static_cast<int32_t>(param.createType));
        return DiskLibError::Inval;
    }
    return kSuccess;
}

DiskLibError DiskLibBlockTrackCloneToChild(DiskLibHandle& parent, const std::string& childPath, DiskLibHandle& child) {
    ChangeTracker* tracker = parent.changeTracker();
    if (tracker == nullptr || !tracker->hasFile()) {
        return kSuccess;
    }
    ChangeTrackerPtr copy;
    ChangeTrackerError error = ChangeTracker_Clone(*tracker, childPath, &copy);
    const uint64_t capacity = child.chain().capacity();
    if (!Failed(error) && copy->capacity() != capacity) {
        error = copy->Resize(capacity);
    }
    if (Failed(error)) {
        (void)ChangeTracker_Delete(std::move(copy));
        return DiskLib_MakeErrorFromChangeTracker(error);
    }
    const std::string name = copy->fileName();
    if (ChangeTrackerPtr previous = child.SetChangeTracker(std::move(copy))) {
        (void)ChangeTracker_Close(std::move(previous));
    }
    return child.chain().SetChangeTrackPath(0, name);
}

bool DiskLib_BlockTrackIsActive(const DiskLibHandle& disk) {
    if (!disk.isOpen()) {
        Log("DISKLIB-LIB_BLOCKTRACK   : %s called on invalid disk handle.\n", "DiskLib_BlockTrackIsActive");
        return false;
    }
    return disk.changeTracker() != nullptr;
}

std::optional<std::string> DiskLib_BlockTrackFileName(const DiskLibHandle& disk) {
    if (!disk.isOpen()) {
        Warning("%s: Provided diskHandle is invalid.\n", "DiskLib_BlockTrackFileName");
        return std::nullopt;
    }
    if (const ChangeTracker* tracker = disk.changeTracker()) {
        return tracker->fileName();
    }
    if (!disk.flags().Has(OpenFlag::NoFilters)) {
        return std::nullopt;
    }
    DiskLinkInfo leaf;
    if (const DiskLibError error = LeafInfo(disk, &leaf); Failed(error)) {
        Warning("%s: Failed to get chain info, %s.\n", "DiskLib_BlockTrackFileName", DiskLib_Err2String(error));
        return std::nullopt;
    }
    return leaf.changeTrackPath;
}

std::string DiskLib_BlockTrackMakeFileName(const std::string& diskPath) {
    return ChangeTracker_GetFileName(diskPath);
}

DiskLibError DiskLib_BlockTrackSetFileName(DiskLibHandle& disk) {
    DiskLinkInfo leaf;
    RETURN_IF_ERROR(LeafInfo(disk, &leaf));
    return DiskLib_BlockTrackSetFileName(disk, leaf.fileName);
}

DiskLibError DiskLib_BlockTrackSetFileName(DiskLibHandle& disk, const std::string& diskPath) {
    const DiskLibError result = disk.chain().SetChangeTrackPath(0, ChangeTracker_GetFileName(diskPath));
    if (Failed(result)) {
        Log("DISKLIB-LIB_BLOCKTRACK   : %s: Failed to set change block tracking file name : %s (%d).\n",
            "DiskLib_BlockTrackSetFileName", DiskLib_Err2String(result), result);
    }
    return result;
}

DiskLibError DiskLib_BlockTrackRdmClone(const std::string& sourceFile, DiskLibHandle& destination) {
    DiskLinkInfo leaf;
    RETURN_IF_ERROR(LeafInfo(destination, &leaf));
    const std::string target = ChangeTracker_GetFileName(leaf.fileName);
    if (!File_Copy(sourceFile, target, /*overwrite=*/true)) {
        Log("DISKLIB-LIB_BLOCKTRACK   : %s: Failed to copy change tracking info from %s to %s.\n",
            "DiskLib_BlockTrackRdmClone", sourceFile, target);
        return DiskLibError::Inval;
    }
    ChangeTrackerPtr tracker;
    if (const ChangeTrackerError error =
            ChangeTracker_Open(target, leaf.fileName, destination.flags(), leaf.capacity, &tracker);
        Failed(error)) {
        Log("DISKLIB-LIB_BLOCKTRACK   : %s: Failed to resume change tracker from %s.\n", "DiskLib_BlockTrackRdmClone",
            target);
        return DiskLib_MakeErrorFromChangeTracker(error);
    }
    destination.SetChangeTracker(std::move(tracker));
    // The tracker runs already, but a descriptor that does not name it loses it at the next open: the caller is told.
    return destination.chain().SetChangeTrackPath(0, target);
}

}  // namespace morvantile
