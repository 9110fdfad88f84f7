// What a link tells about itself, the changes that it takes back, and whether two links fit together.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "chain/link/content_id.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/volume.h"
#include "platform/drive.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// Content IDs are kept in the database as text; callers compare the parsed numbers.
uint32_t StoredContentId(const DDB& ddb, std::string_view key) {
    return DiskLibParseContentID(ddb.Get(key).value_or(""));
}

// A zero extent has no object, so it speaks for the link only when there is nothing else.
DiskLibError GetCommonObjParams(const std::vector<ExtentInfo>& extents, ObjLibExtParams* params) {
    const auto isBacked = [](const ExtentInfo& extent) { return extent.type != ExtentType::Zero; };
    const auto firstBacked = std::ranges::find_if(extents, isBacked);
    // Needs at least one extent, since a link made up of zero extents falls back to the first of
    // them.
    const ObjLibExtParams& common = (firstBacked != extents.end() ? *firstBacked : extents.front()).objParams;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_CopyExtParams(common, params)));
    for (const ExtentInfo& extent : extents) {
        // Only the object types have to agree. Zero extents are passed over, as their type says
        // nothing about where the link is stored.
        if (isBacked(extent) && extent.objParams.type != common.type) {
            Log("DISKLIB-LINK  :Disk extents backed by different object types.\n");
            return DiskLibError::InvalidDisk;
        }
    }
    return kSuccess;
}

// The oldest layouts have nowhere to keep one.
uint32_t ContentIdOf(const DescriptorInfo& descriptor) {
    const DiskLibCreateType type = descriptor.createType;
    const bool hasNone = type == DiskLibCreateType::LegacyPlain || type == DiskLibCreateType::LegacySafeRaw ||
                         (DiskLibCreateTypeIsKrell(type) && DiskLibCreateTypeIsLegacy(type));
    return hasNone ? 0 : descriptor.cid;
}

// Reads the entries that `DiskLinkInfo` shows from the database. Optional texts stay null when
// absent, and numbers become 0.
void GetDatabaseFields(const DDB& ddb, DiskLinkInfo* info) {
    info->nativeParentHint = ddb.Get(ddb_key::kNativeParentHint);
    info->nativeParentCid = StoredContentId(ddb, ddb_key::kNativeParentCid);
    info->digestFileName = ddb.Get(ddb_key::kDigestFileName);
    info->digestType = ddb.Get(ddb_key::kDigestType);
    // A link without the entry counts as deletable. Case does not matter, so "TRUE" is true, but
    // any other word, such as "yes", reads as false.
    info->deletable = StrUtil_CaselessEquals(ddb.Get(ddb_key::kDeletable).value_or("true"), "true");
    info->immutableLength = ddb.GetUint64(ddb_key::kImmutableLength).value_or(0);
}

// Marks the descriptor dirty only on a real difference, which lets `SetInfo` skip the write when
// nothing changed. Unlike `UpdateEntry`, it also takes over a null value and so can clear a field.
template <typename Field>
void UpdateField(DescriptorInfo& descriptor, Field& field, const Field& value) {
    if (field != value) {
        field = value;
        descriptor.dirty = true;
    }
}

// A null value means "leave the entry alone", so this way an entry can be set or replaced but not
// removed. `AdoptAlternateParent` removes its entry from the database directly for that reason.
void UpdateEntry(DescriptorInfo& descriptor, std::string_view key, const std::optional<std::string>& value) {
    if (value && descriptor.ddb.Get(key) != value) {
        descriptor.ddb.Set(key, *value);
        descriptor.dirty = true;
    }
}

// None for a file that is not counted.
std::optional<std::string> VolumeOf(const std::string& path, DiskLibCreateType type) {
    // A raw device stands for its own volume under its path. In a partitioned device, a path that
    // is no drive belongs to the file with the partition table, which is not counted.
    if (DiskLibCreateTypeIsRawDevice(type)) {
        const bool holdsPartitionTable = type == DiskLibCreateType::PartitionedDevice && !platform::IsDrive(path);
        return holdsPartitionTable ? std::nullopt : std::optional(path);
    }
    if (std::optional<std::string> id = File_GetFileSystemId(path)) {
        return id;
    }
    Log("DISKLIB-LINK  :DiskLinkGetSpaceUsedInfo: Failed to get the file system unique id for file %s, using id as "
        "\"remote\"\n",
        DiskLibPrintableName(path));
    // Files without a file system ID all go under this one name, so a failed lookup does not fail
    // the whole query.
    return "remote";
}

}  // namespace

// Collects everything in a local value and hands it over at the end, so on failure the caller's
// `info` is unchanged. It reads the descriptor in memory, including changes that are not stored
// yet.
DiskLibError DiskLink::GetInfo(DiskLinkInfo* info) const {
    const DescriptorInfo& descriptor = descriptor_;
    DiskLinkInfo result;
    RETURN_IF_ERROR(GetExtentInfos(&result));
    result.fileName = descriptor.fileName;
    result.changeTrackPath = changeTrackPath_;
    result.encodingInHeader = descriptor.encodingInHeader;
    result.encoding = descriptor.encoding;
    result.capacity = capacity_;
    result.createType = descriptor.createType;
    result.cid = ContentIdOf(descriptor);
    result.parentCid = descriptor.parentCid;
    // An empty hint is reported as none, which keeps the promise that the field is never empty.
    if (descriptor.parentFileNameHint != "") {
        result.parentFileNameHint = descriptor.parentFileNameHint;
    }
    GetDatabaseFields(descriptor.ddb, &result);
    result.keyId = descriptor.keyId;
    result.dataKey = dataKey_;
    // The two flags are independent: this one tells whether the descriptor's text is encrypted,
    // the next whether the descriptor carries a key safe for the disk's data.
    result.descriptorEncrypted = descriptor.kind == DescriptorKind::Encrypted;
    result.diskEncrypted = descriptor.keySafe.has_value();
    *info = std::move(result);
    return kSuccess;
}

// Adds one entry for each extent in the link's order; `UpdateExtentLines` relies on that order
// when the infos come back.
DiskLibError DiskLink::GetExtentInfos(DiskLinkInfo* info) const {
    for (const auto& extent : extents_) {
        ExtentInfo& entry = info->extents.emplace_back();
        RETURN_IF_ERROR(extent->GetInfo(&entry));
        // An extent that reports no grain size gets the one from the database, or stays at 0 if
        // there is none either.
        if (entry.grainSize == 0) {
            entry.grainSize = static_cast<uint32_t>(descriptor_.ddb.GetInt(ddb_key::kGrain).value_or(0));
        }
        // Length and access come from the parameters the link uses for the extent and replace
        // whatever the extent itself reported.
        entry.length = extent->params().length;
        entry.access = extent->params().access;
    }
    return GetCommonObjParams(info->extents, &info->objParams);
}

// Takes back a value that usually came from `GetInfo` and was then altered. Of the extents only
// the file names are used, and fields such as the capacity, `digestType`, `deletable` and
// `immutableLength` are ignored. The descriptor is written at most once, after all changes.
DiskLibError DiskLink::SetInfo(const DiskLinkInfo& info) {
    DescriptorInfo& descriptor = descriptor_;
    // Changes that were deferred earlier go along with these, but are no reason to store the descriptor.
    const bool wasDirty = std::exchange(descriptor.dirty, false);
    // Covers the early returns: a deferred change must still count as unsaved when this call fails
    // or finds nothing to store.
    ScopeGuard keepDeferred([&] { descriptor.dirty = descriptor.dirty || wasDirty; });
    RETURN_IF_ERROR(UpdateExtentLines(info.extents));
    UpdateField(descriptor, descriptor.parentFileNameHint, info.parentFileNameHint);
    UpdateEntry(descriptor, ddb_key::kNativeParentHint, info.nativeParentHint);
    // 0 means that no ID is given. The IDs are compared as numbers, so an entry that merely spells
    // the same ID differently is not rewritten.
    if (info.nativeParentCid != 0 &&
        info.nativeParentCid != StoredContentId(descriptor.ddb, ddb_key::kNativeParentCid)) {
        UpdateEntry(descriptor, ddb_key::kNativeParentCid, DiskLibFormatContentID(info.nativeParentCid));
    }
    UpdateEntry(descriptor, ddb_key::kDigestFileName, info.digestFileName);
    UpdateField(descriptor, descriptor.createType, info.createType);
    UpdateField(descriptor, descriptor.cid, info.cid);
    UpdateField(descriptor, descriptor.parentCid, info.parentCid);
    UpdateField(descriptor, descriptor.keyId, info.keyId);
    if (!descriptor.dirty) {
        return kSuccess;
    }
    // From here on the flag belongs to the write. The guard would otherwise set it afterwards
    // whenever `wasDirty` holds.
    keepDeferred.Dismiss();
    return WriteDescriptor();
}

DiskLibError DiskLink::UpdateExtentLines(const std::vector<ExtentInfo>& infos) {
    // The infos are matched to the extents by position, so a list of another length cannot be
    // applied.
    if (infos.size() != extents_.size()) {
        return DiskLibError::Inval;
    }
    // A descriptor that was read again may have lost lines.
    for (size_t i = 0; i < std::min(extents_.size(), descriptor_.extents.size()); ++i) {
        RETURN_IF_ERROR(extents_[i]->SetFileName(infos[i].fileName));
        // An extent without a quoted name, shown by an empty text, keeps the line it has.
        if (const std::string rest = extents_[i]->GetQuotedFileName(); !rest.empty()) {
            UpdateField(descriptor_, descriptor_.extents[i].rest, rest);
        }
    }
    return kSuccess;
}

// Runs the cheap and final refusals first and compares content IDs last. The child is not const,
// because a match through the alternate parent ID changes it.
DiskLibError DiskLink::IsAttachPossible(const DiskLink& parent, DiskLink& child) {
    if (parent.capacity_ != child.capacity_) {
        Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: the capacity of each link is different (%I64u != %I64u).\n",
            parent.capacity_, child.capacity_);
        return DiskLibError::CapacityMismatch;
    }
    DiskLinkInfo parentInfo;
    if (const DiskLibError error = parent.GetInfo(&parentInfo); Failed(error)) {
        Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: failed to get parent CID %s (%d).\n", DiskLib_Err2String(error),
            error);
        return error;
    }
    if (!DiskLibCreateTypeCanBeParent(parentInfo.createType)) {
        Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: base disk type %d not allowed as parent.\n",
            parentInfo.createType);
        return DiskLibError::ParentNotAllowed;
    }
    if (!child.IsChild()) {
        Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: can't attach 2 root links.\n");
        return DiskLibError::AttachRootLink;
    }
    if (child.descriptor_.parentCid == parentInfo.cid) {
        return kSuccess;
    }
    // An absent entry reads as 0, so any child fits a parent of a format that has no content IDs.
    if (StoredContentId(child.descriptor_.ddb, ddb_key::kAlternateParentCid) == parentInfo.cid) {
        // With a parent ID of 0x19, an alternate of 0x1a and a parent whose content ID is 0x1a,
        // the child fits and takes 0x1a as its parent ID.
        return child.AdoptAlternateParent(parentInfo.cid);
    }
    Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: Content ID mismatch (parentCID %08x != %08x) %s %s.\n",
        child.descriptor_.parentCid, parentInfo.cid, child.PrintableName(), parent.PrintableName());
    return DiskLibError::CidMismatch;
}

// A link opened read-only is never written: it takes the parent for this open only, and a later writable open
// stores the change.
DiskLibError DiskLink::AdoptAlternateParent(uint32_t parentCid) {
    DiskLinkInfo info;
    if (const DiskLibError error = GetInfo(&info); Failed(error)) {
        Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: Failed to get child link info.\n");
        return error;
    }
    const uint32_t oldParentCid = std::exchange(info.parentCid, parentCid);
    if (flags_.Has(OpenFlag::ReadOnly)) {
        descriptor_.parentCid = parentCid;
    } else {
        // Removing an entry does not mark the descriptor dirty. `SetInfo` still writes it, since
        // the new parent ID differs from the stored one, and so both changes reach the file
        // together.
        descriptor_.ddb.Remove(ddb_key::kAlternateParentCid);
        if (const DiskLibError error = SetInfo(info); Failed(error)) {
            Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: Failed to set child link info.\n");
            return error;
        }
    }
    Log("DISKLIB-LINK  : DiskLinkIsAttachPossible: Content ID mismatch (parentCID %08X != %08x) butparentCID == "
        "alternateParentCID. parentCID has been set to%08x. Disk open should not fail.\n",
        oldParentCid, parentCid, parentCid);
    return kSuccess;
}

// Clears `used` and then hands the same structure to each extent in turn.
DiskLibError DiskLink::GetSpaceUsed(DiskLinkSpaceUsed* used) const {
    *used = {};
    for (const auto& extent : extents_) {
        RETURN_IF_ERROR(extent->GetSpaceUsed(used));
    }
    const uint64_t nativeDelta = descriptor_.ddb.GetUint64(ddb_key::kNativeDeltaBytes).value_or(0);
    // The native delta counts as the link's own space, but never beyond what is allocated: 10 own
    // plus a delta of 5 with 12 allocated gives 12. A sum that overflows is taken as the largest
    // value and is cut down the same way.
    used->own = std::min(used->allocated, CheckedAdd(used->own, nativeDelta).value_or(UINT64_MAX));
    return kSuccess;
}

DiskLibError DiskLink::GetSpaceUsedInfo(DiskLinkSpaceUsedInfo* info) const {
    DiskLinkSpaceUsedInfo result;
    for (const auto& extent : extents_) {
        // The entry is added before the size is looked at, so `backing` keeps one for each extent,
        // even those that take up no space on a volume.
        ExtentBackingInfo& backing = result.backing.emplace_back();
        RETURN_IF_ERROR(extent->GetBackingInfo(&backing));
        if (backing.size == 0) {
            continue;
        }
        if (const std::optional<std::string> volume = VolumeOf(backing.fileName, descriptor_.createType)) {
            DiskLibSpaceListAdd(*volume, backing.size, &result.volumes);
        }
    }
    *info = std::move(result);
    return kSuccess;
}

DiskLibError DiskLink::GetStats(ExtentStats* stats) const {
    // The figures are those of the first extent, however many the link has.
    return extents_.front()->GetStats(stats);
}

}  // namespace morvantile
