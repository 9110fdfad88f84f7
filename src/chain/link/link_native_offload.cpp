// The clones that a NAS plug-in makes of a link's files on the filer, with the descriptor that names the source as
// the new disk's native parent.
#include <vector>

#include "base/log.h"
#include "base/scope_guard.h"
#include "chain/descriptor/open.h"
#include "chain/descriptor/write.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link_native.h"
#include "chain/link/native_steps.h"
#include "extent/disk_name.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {

using namespace native;

namespace {

// Gives the progress record its full size: extents of 100 and 50 add up to 150, and a link without
// extents gives 0.
uint64_t TotalCapacity(const DiskLinkInfo& info) {
    uint64_t total = 0;
    for (const ExtentInfo& extent : info.extents) {
        total += extent.length;
    }
    return total;
}

// A source file and the name of its clone.
struct ClonePair {
    std::string source;
    std::string target;
};

// The names of the new disk's files, by the source's create type. A type that the offload does not know is
// NotSupported.
DiskLibError PairFiles(const DiskLinkInfo& info, const std::string& path, std::vector<ClonePair>* pairs) {
    using enum DiskLibCreateType;
    const DiskLibCreateType type = info.createType;
    // The index counts only for the types that number their files, namely LegacySparse,
    // SplitSparse and SplitFlat. For MonolithicSparse and StreamOptimized the single file is the
    // new path itself.
    const auto extentName = [&](size_t index) -> std::optional<std::string> {
        switch (type) {
            case MonolithicSparse:
            case StreamOptimized: return path;
            case MonolithicFlat: return DiskLibMakeFlatExtentFileName(path);
            case LegacySparse: return DiskLibMakeLegacyExtentFileName(path, static_cast<uint32_t>(index));
            case Krell:
            case KrellSparse:
            case SeSparse: return DiskLibMakeTypedExtentFileName(type, path);
            case SplitSparse: return DiskLibMakeSparseSplitExtentFileName(path, static_cast<uint32_t>(index));
            case SplitFlat: return DiskLibMakeFlatSplitExtentFileName(path, static_cast<uint32_t>(index));
            default: return std::nullopt;
        }
    };
    for (size_t i = 0; i < info.extents.size(); ++i) {
        std::optional<std::string> target = extentName(i);
        if (!target) {
            Log("%s %s(): Native clones of create type %d are not supported.\n", kTag, "DiskLinkNativeKrellCloneNew",
                static_cast<int>(type));
            return DiskLibError::NotSupported;
        }
        // Pairs are added in extent order, so the first pair belongs to the first extent.
        // DiskLinkNativeKrellCloneNew relies on this to find the descriptor of a LegacySparse
        // clone.
        pairs->push_back({info.extents[i].fileName, *target});
    }
    // In these types the descriptor sits inside an extent file and is cloned with it; for
    // MonolithicSparse a pair of its own would aim at the same target twice. The other types get
    // one more pair for the descriptor file, so a SplitSparse disk of three extents has four
    // pairs.
    const bool embedded = type == MonolithicSparse || type == StreamOptimized || type == LegacySparse;
    if (!embedded) {
        pairs->push_back({info.fileName, path});
    }
    return kSuccess;
}

// Points each extent line of `descriptor` at the clone of the file it names.
DiskLibError RenameExtentLines(const std::vector<ClonePair>& pairs, const std::string& path,
                               DescriptorInfo* descriptor) {
    for (DescriptorExtent& line : descriptor->extents) {
        std::string name;
        if (Failed(DescriptorExtractExtentName(line.rest, &name))) {
            continue;  // a line without a file
        }
        const std::string resolved = DiskLibResolveStoredName(File_SplitPath(descriptor->fileName).directory, name);
        for (const ClonePair& pair : pairs) {
            if (pair.source != resolved && pair.source != name) {
                continue;
            }
            // The new name is written as seen from the new descriptor, not as the full target
            // path.
            std::string hint;
            RETURN_IF_ERROR(DiskLibMakeParentHint(path, pair.target, &hint));
            // The search includes the quotes, so the replaced stretch is two characters longer
            // than the name: seven for a name of five. The rest of the line, before and after,
            // stays as it was.
            const size_t at = line.rest.find("\"" + name + "\"");
            line.rest.replace(at, name.size() + 2, "\"" + hint + "\"");
            break;
        }
    }
    return kSuccess;
}

// The parent hint of the copy names the same parent from the copy's place.
DiskLibError RebaseParentHint(const std::string& sourceFile, const std::string& path, DescriptorInfo* descriptor) {
    // A disk without a parent hint has no parent to rebase, so there is nothing to change.
    if (!descriptor->parentFileNameHint) {
        return kSuccess;
    }
    std::string parent = *descriptor->parentFileNameHint;
    // A relative hint holds only from the source's directory, so it is first turned into a full
    // path from there; read from the clone's place, the same text could lead to another file. A
    // hint that is already a full path is used directly.
    if (!File_IsFullPath(parent)) {
        if (const DiskLibError error = DiskLibGetParentFullPath(sourceFile, parent, false, &parent); Failed(error)) {
            Log("%s %s: Failed to compute full path to parent for '%s': %s (%d)\n", kTag, "DiskLinkNativeKrellCloneNew",
                path, DiskLib_Err2String(error), error.value());
            return error;
        }
    }
    std::string hint;
    RETURN_IF_ERROR(DiskLibMakeParentHint(path, parent, &hint));
    descriptor->parentFileNameHint = hint;
    return kSuccess;
}

// Refuses a clone onto a file that is already there, before anything is made.
DiskLibError RequireNoTargets(const std::vector<ClonePair>& pairs) {
    for (const ClonePair& pair : pairs) {
        if (File_Exists(pair.target)) {
            Log("%s Failed to clone '%s' -> '%s'. The destination file already exists.\n", kTag, pair.source,
                pair.target);
            return DiskLibError::FileExists;
        }
    }
    return kSuccess;
}

// Has the NAS plug-in clone each file; `cloned` lists the files made so far, also on a failure.
DiskLibError CloneFiles(const std::vector<ClonePair>& pairs, uint32_t flags, DiskLibProgress& progress,
                        const NasPluginHost& host, std::vector<std::string>* cloned) {
    for (const ClonePair& pair : pairs) {
        RETURN_IF_ERROR(DiskLibNasPlugin_Clone(pair.source, pair.target, flags, &progress, host));
        // A file is listed only once its clone has succeeded. If the third of three clones fails,
        // the list holds the first two, and those are what the caller's guard deletes.
        cloned->push_back(pair.target);
        Log("%s %s(): Created snapfile '%s' successfully.\n", kTag, "DiskLinkNativeKrellCloneNew", pair.target);
    }
    return kSuccess;
}

// The clone's descriptor: its extent lines on the cloned files, its parent hint from its own place, and the source as
// its native parent.
DiskLibError DescribeClone(const DiskLinkInfo& info, const std::vector<ClonePair>& pairs, const std::string& path,
                           const DiskLinkSpaceUsed& used, DescriptorInfo* copy) {
    RETURN_IF_ERROR(RenameExtentLines(pairs, path, copy));
    RETURN_IF_ERROR(RebaseParentHint(info.fileName, path, copy));
    // This hint is separate from the parent hint rebased above: that one names the parent in the
    // disk chain, this one the source that the files were cloned from.
    std::string hint;
    RETURN_IF_ERROR(DiskLibMakeParentHint(path, info.fileName, &hint));
    copy->isNativeSnapshot = true;
    copy->ddb.Set(ddb_key::kNativeParentHint, hint);
    copy->ddb.Set(ddb_key::kNativeParentCid, CidText(info.cid));
    // Only SeSparse clones record this length; it is the source's total space as measured before
    // the cloning began.
    if (info.createType == DiskLibCreateType::SeSparse) {
        copy->ddb.Set(ddb_key::kImmutableLength, Str_Format("%I64u", used.total));
    }
    // The delta size and the deletable mark were duplicated from the source and do not describe
    // the clone, so they are dropped, and the estimate mark is reset to "no".
    copy->ddb.Remove(ddb_key::kNativeDeltaBytes);
    copy->ddb.Set(ddb_key::kNativeDeltaBytesIsEstimate, "no");
    copy->ddb.Remove(ddb_key::kDeletable);
    // Works from the clone's file name, which DiskLinkNativeKrellCloneNew has set before it calls
    // this.
    FixDigestFileName(copy);
    return kSuccess;
}

// The source records the space that is its own now that the clone shares the rest.
DiskLibError RecordCloneInSource(DiskLink& source, const DiskLinkInfo& info, const DiskLinkSpaceUsed& used,
                                 uint32_t flags) {
    // The result of the read is ignored on purpose of the fallback: an entry that is missing or
    // cannot be read counts as "no", while an existing value is written back unchanged.
    std::optional<std::string> estimate;
    (void)source.DBGet(ddb_key::kNativeDeltaBytesIsEstimate, &estimate);
    DiskLibError error = source.DBSet(ddb_key::kNativeDeltaBytesIsEstimate, estimate.value_or("no"), DBWrite::Deferred);
    if (!Failed(error)) {
        error = source.DBSet(ddb_key::kNativeDeltaBytes, Str_Format("%I64u", used.own), DBWrite::Deferred);
    }
    // Without the flag the entry keeps whatever value the source already has; it is neither set to
    // "true" nor removed.
    if (!Failed(error) && (flags & kNativeCloneSourceNotDeletable) != 0) {
        error = source.DBSet(ddb_key::kDeletable, "false", DBWrite::Deferred);
    }
    // The edits are deferred and chained: the first failure skips the rest, including this write,
    // and ends in the one log line below.
    if (!Failed(error)) {
        error = source.WriteDescriptor();
    }
    if (Failed(error)) {
        Log("%s %s(): Failed to write  NATIVEDELTA, NATIVEDELTAISESTIMATE and DELETABLE DDBs to '%s'.\n", kTag,
            "DiskLinkNativeKrellCloneNew", info.fileName);
    }
    return error;
}

// Opens the extents that the descriptor names, so the lines must already point at the cloned
// files. The extents are closed whether or not the write succeeds, and an error of the write takes
// precedence over one of the close.
DiskLibError WriteNewDescriptor(DescriptorInfo* descriptor) {
    ExtentList extents;
    RETURN_IF_ERROR(DescriptorOpenExtents(*descriptor, OpenFlag::NoIO, {}, nullptr, &extents));
    const DiskLibError error = DescriptorWrite(*descriptor, extents, true);
    const DiskLibError closed = DiskLinkCloseExtents(&extents);
    return Failed(error) ? error : closed;
}

}  // namespace

// With a destination, files are cloned onto its existing extents, `path` is not used, and neither
// descriptor is changed. Without one, the whole work goes to DiskLinkNativeKrellCloneNew, which
// shares the progress record made here.
DiskLibError DiskLinkNativeKrellCloneExisting(DiskLink& source, DiskLink* destination, const std::string& path,
                                              uint32_t flags, ProgressCallback progress, const NasPluginHost& host) {
    constexpr const char* kOperation = "DiskLinkNativeKrellCloneExisting";
    DiskLinkInfo info;
    RETURN_IF_ERROR(source.GetInfo(&info));
    DiskLinkInfo destinationInfo;
    if (destination != nullptr) {
        RETURN_IF_ERROR(destination->GetInfo(&destinationInfo));
        // Files are matched by index in the loop below, so equal extent counts keep the index in
        // range and an equal create type keeps the files of one format.
        if (destinationInfo.createType != info.createType || destinationInfo.extents.size() != info.extents.size()) {
            return DiskLibError::Inval;
        }
    }
    DiskLibProgress record(progress, TotalCapacity(info));
    if (destination == nullptr) {
        return DiskLinkNativeKrellCloneNew(source, info, path, flags, record, host);
    }
    for (size_t i = 0; i < info.extents.size(); ++i) {
        const std::string& from = info.extents[i].fileName;
        const std::string& to = destinationInfo.extents[i].fileName;
        if (const DiskLibError error = DiskLibNasPlugin_Clone(from, to, flags, &record, host); Failed(error)) {
            Log("%s %s: Failed to create native clone. (%d).\n", kTag, kOperation, error.value());
            return error;
        }
        Log("%s %s: Natively cloned from '%s' to '%s' successfully.\n", kTag, kOperation, from, to);
    }
    Log("%s %s: Native clone created successfully.\n", kTag, kOperation);
    return kSuccess;
}

// Goes through fixed stages: measure and name, refuse existing targets, clone the files, write the
// new descriptor, then update the source. The source comes last so that it records a clone only
// after that clone is complete.
DiskLibError DiskLinkNativeKrellCloneNew(DiskLink& source, const DiskLinkInfo& info, const std::string& path,
                                         uint32_t flags, DiskLibProgress& progress, const NasPluginHost& host) {
    constexpr const char* kOperation = "DiskLinkNativeKrellCloneNew";
    // Measured before anything is cloned. The total goes into the clone's descriptor for SeSparse,
    // and the source's own share into the source's.
    DiskLinkSpaceUsed used;
    if (const DiskLibError error = source.GetSpaceUsed(&used); Failed(error)) {
        Log("%s %s(): Failed to get size info of '%s'.\n", kTag, kOperation, info.fileName);
        return error;
    }
    DescriptorInfo copy = DuplicateDescriptor(source);
    std::vector<ClonePair> pairs;
    RETURN_IF_ERROR(PairFiles(info, path, &pairs));
    // A LegacySparse disk keeps its descriptor in its first extent file, whose name is derived
    // from the path and not equal to it by rule; this needs a source with at least one extent.
    copy.fileName = info.createType == DiskLibCreateType::LegacySparse ? pairs.front().target : path;
    RETURN_IF_ERROR(RequireNoTargets(pairs));

    std::vector<std::string> cloned;
    // The guard runs on each return until it is dismissed and reads the list at that moment, so it
    // covers the files cloned up to then. It is declared after `cloned` and is therefore destroyed
    // first, while the list still exists.
    ScopeGuard removeClones([&] {
        for (const std::string& file : cloned) {
            (void)File_Unlink(file);
        }
    });
    // Only logs and passes the error on; the deleting is left to the guard when the function
    // returns.
    const auto fail = [&](DiskLibError error) {
        Log("%s %s: Failed to create native clone '%s' (%d).\n", kTag, kOperation, path, error.value());
        return error;
    };
    if (const DiskLibError error = CloneFiles(pairs, flags, progress, host, &cloned); Failed(error)) {
        return fail(error);
    }
    // In this mode a cloned descriptor file stays an exact copy of the source's, with no renamed
    // extent lines and no native parent, and the source is not updated. The guard must be
    // dismissed here, or the fresh files would be deleted on return.
    if ((flags & kNativeCloneFilesOnly) != 0) {
        removeClones.Dismiss();
        return kSuccess;
    }
    if (const DiskLibError error = DescribeClone(info, pairs, path, used, &copy); Failed(error)) {
        return fail(error);
    }
    if (const DiskLibError error = WriteNewDescriptor(&copy); Failed(error)) {
        Log("%s %s(): Failed to write native clone descriptor '%s'.\n", kTag, kOperation, path);
        return fail(error);
    }
    // The guard is still armed here, so if the source cannot record the clone, the cloned files
    // are deleted.
    if (const DiskLibError error = RecordCloneInSource(source, info, used, flags); Failed(error)) {
        return fail(error);
    }
    removeClones.Dismiss();
    Log("%s %s: Native clone %s created successfully.\n", kTag, kOperation, path);
    return kSuccess;
}

}  // namespace morvantile
