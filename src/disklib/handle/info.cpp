/*
 * Flattens what the disk chain knows about its links into one DiskLibInfo, and writes a few of
 * those fields back. A query gets one DiskChainInfo from the chain; the Describe functions then
 * fill in the parts of the leaf, the base, the digest, the device and the filters from it and from
 * the handle. Storing goes the other way: read the whole chain's info, change some fields, hand it
 * all back.
 */
#include "disklib/handle/info.h"

#include "base/log.h"
#include "chain/link/content_id.h"
#include "disklib/handle/database.h"
#include "disklib/handle/device_partitions.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

const CryptoCipher* CipherOf(const DiskLinkInfo& link) {
    return link.dataKey != nullptr ? &link.dataKey->cipher() : nullptr;
}

void DescribeLeaf(const DiskLinkInfo& leaf, DiskLibInfo* info) {
    info->capacity = leaf.capacity;
    info->leafCreateType = leaf.createType;
    info->objParams = leaf.objParams;
    info->encodingInHeader = leaf.encodingInHeader;
    info->encoding = leaf.encoding;
    info->cid = leaf.cid;
    // The content IDs compared here are those the leaf itself records, not the base's that
    // DescribeBase reports. A leaf with cid 0x51 and parentCid 0x51 counts as unchanged; with cid
    // 0x52 it does not, unless 0x52 is its native parent's or the new disk's.
    info->leafUnchanged = leaf.cid == leaf.parentCid || leaf.cid == leaf.nativeParentCid || leaf.cid == kNewDiskCid;
    info->keyId = leaf.keyId;
    info->cipher = CipherOf(leaf);
    info->descriptorEncrypted = leaf.descriptorEncrypted;
    info->diskEncrypted = leaf.diskEncrypted;
    // The first extent speaks for the whole leaf, so a leaf must have at least one.
    info->compression = leaf.extents.front().compression;
    info->deletable = leaf.deletable;
    info->digestFileName = leaf.digestFileName;
    info->digestType = leaf.digestType;
}

// The parent named here is the one beyond the oldest open link. In a chain of one link, base and
// leaf are the same.
void DescribeBase(const DiskLinkInfo& base, DiskLibInfo* info) {
    info->createType = base.createType;
    info->parentFileNameHint = base.parentFileNameHint;
    info->parentCid = base.parentCid;
    info->nativeParentHint = base.nativeParentHint;
    info->nativeParentCid = base.nativeParentCid;
    info->immutableLength = base.immutableLength;
}

// Without a digest, or with a closed one, `digestObjType` keeps its default and the query goes on.
// Only an open digest that cannot describe itself makes it fail.
DiskLibError DescribeDigest(const DiskLibHandle& disk, DiskLibInfo* info) {
    if (disk.digestDisk() == nullptr) {
        return kSuccess;
    }
    if (!disk.digestDisk()->isOpen()) {
        // A digest that has already been closed leaves the record without its object type.
        Log("DISKLIB-LIB   : Invalid digest handle %p.\n", disk.digestDisk());
        return kSuccess;
    }
    DiskChainInfo digest;
    if (const DiskLibError error = disk.digestDisk()->chain().GetInfo(&digest); Failed(error)) {
        Log("DISKLIB-LIB   : Failed to get info for digest disk.\n");
        return error;
    }
    info->digestObjType = digest.leaf().objParams.type;
    return kSuccess;
}

// Leaves `devicePath` empty for a disk on no drive, and also for a partitioned one under `Skip`,
// since there the path comes with the partition list.
DiskLibError DescribeDevice(const DiskLinkInfo& base, PartitionListing listing, DiskLibInfo* info) {
    switch (base.createType) {
        case DiskLibCreateType::FullDevice:
        case DiskLibCreateType::LegacySafeRaw:
        case DiskLibCreateType::KrellRaw: info->devicePath = base.extents.front().fileName; return kSuccess;
        case DiskLibCreateType::PartitionedDevice: {
            if (listing == PartitionListing::Skip) {
                return kSuccess;
            }
            DiskLibPartitionList list;
            RETURN_IF_ERROR(DeviceCreate_GetPartitionListForDisk(base, &list));
            // Copied out before the next line moves the list away.
            info->devicePath = list.devicePath;
            info->partitionList = std::move(list);
            return kSuccess;
        }
        default: return kSuccess;
    }
}

// A missing database entry is no failure, but a failed read is, and fails the whole query.
DiskLibError DescribeFilters(const DiskLibHandle& disk, DiskLibInfo* info) {
    std::optional<std::string> names;
    if (const DiskLibError error = DiskLib_GetDBValue(disk, ddb_key::kIOFilters, &names); Failed(error)) {
        Log("DISKLIB-LIB   : Failed to get the IO filter list.\n");
        return error;
    }
    info->filterNames = DiskLibSplitDelimited(names.value_or(""), ',');
    return kSuccess;
}

DiskLibError Describe(const DiskLibHandle& disk, PartitionListing listing, DiskLibInfo* info,
                      DiskChainInfo* chainInfo) {
    // Must come first: the steps below read the links that it fills in.
    RETURN_IF_ERROR(disk.chain().GetInfo(chainInfo));
    DescribeLeaf(chainInfo->leaf(), info);
    DescribeBase(chainInfo->base(), info);
    for (const DiskLinkInfo& link : chainInfo->links) {
        info->linkNames.push_back(link.fileName);
    }
    info->openFlags = disk.flags();
    info->ioCounts = disk.ioCounts();
    RETURN_IF_ERROR(DescribeDigest(disk, info));
    // The flag the disk was opened with can only turn the listing off; it overrides a caller that
    // asks for `Read`.
    if (disk.flags().Has(OpenFlag::NoPartitionList)) {
        listing = PartitionListing::Skip;
    }
    RETURN_IF_ERROR(DescribeDevice(chainInfo->base(), listing, info));
    return DescribeFilters(disk, info);
}

// Links run from the leaf to the base, so each link's parent is the next element. Of three links,
// 0 and 1 get new hints and 2 keeps its own. The bound is written as a sum because `size() - 1`
// would wrap on an empty list.
DiskLibError RenewParentHints(std::vector<DiskLinkInfo>* links) {
    for (size_t child = 0; child + 1 < links->size(); ++child) {
        std::string hint;
        RETURN_IF_ERROR(DiskLibMakeParentHint((*links)[child].fileName, (*links)[child + 1].fileName, &hint));
        (*links)[child].parentFileNameHint = hint;
    }
    return kSuccess;
}

}  // namespace

DiskLibError DiskLibGetInfoInt(const DiskLibHandle& disk, PartitionListing listing, DiskLibInfo* info,
                               DiskChainInfo* chainInfo) {
    DiskLibInfo described;
    DiskChainInfo links;
    // Filled in locals first, so a failure halfway leaves both of the caller's results untouched.
    if (const DiskLibError error = Describe(disk, listing, &described, &links); Failed(error)) {
        Log("DISKLIB-LIB   : Failed to get info : %s (%d).\n", DiskLib_Err2String(error), error);
        return error;
    }
    *info = std::move(described);
    if (chainInfo != nullptr) {
        *chainInfo = std::move(links);
    }
    return kSuccess;
}

DiskLibError DiskLib_GetInfo(const DiskLibHandle& disk, DiskLibInfo* info) {
    return DiskLibGetInfoInt(disk, PartitionListing::Read, info, nullptr);
}

// Every field assigned below is stored as it stands in `info`, defaults included. So start from
// the result of DiskLib_GetInfo and change that, or a cid of 0 may be written.
DiskLibError DiskLib_SetInfo(DiskLibHandle& disk, const DiskLibInfo& info) {
    DiskChainInfo chainInfo;
    RETURN_IF_ERROR(disk.chain().GetInfo(&chainInfo));
    DiskLinkInfo& leaf = chainInfo.links.front();
    DiskLinkInfo& base = chainInfo.links.back();
    if (!info.parentFileNameHint && !info.nativeParentHint && !DiskLibIsHttpUrl(leaf.fileName)) {
        // Changes strings inside the links but never the vector's size, so `leaf` and `base` stay
        // valid. It skips the base, whose hint is set from `info` below.
        RETURN_IF_ERROR(RenewParentHints(&chainInfo.links));
    }
    leaf.cid = info.cid;
    leaf.keyId = info.keyId;
    base.createType = info.createType;
    base.parentFileNameHint = info.parentFileNameHint;
    base.parentCid = info.parentCid;
    base.nativeParentHint = info.nativeParentHint;
    base.nativeParentCid = info.nativeParentCid;
    base.immutableLength = info.immutableLength;
    const DiskLibError result = disk.chain().SetInfo(chainInfo);
    if (Failed(result)) {
        Log("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2String(result), result);
    }
    return result;
}

// Asks the leaf link alone, which spares describing the rest of the chain.
DiskLibError DiskLib_GetContentID(const DiskLibHandle& disk, uint32_t* cid) {
    DiskLinkInfo leaf;
    RETURN_IF_ERROR(disk.chain().leaf().GetInfo(&leaf));
    *cid = leaf.cid;
    return kSuccess;
}

DiskLibError DiskLib_QueryGrainFlag(const DiskLibHandle& /*disk*/, bool* grained) {
    *grained = false;
    return kSuccess;
}

DiskLibError DiskLibGetCipher(const DiskLibHandle& disk, const CryptoCipher** cipher) {
    DiskLinkInfo leaf;
    RETURN_IF_ERROR(disk.chain().leaf().GetInfo(&leaf));
    *cipher = CipherOf(leaf);
    return kSuccess;
}

}  // namespace morvantile
