/*
 * Carries what the descriptors say about a range of links over to the link that receives the data.
 * The databases are gathered from the newest link to the oldest and stored in the destination,
 * checkpoints record how far each link has been copied, and at the end the oldest link takes the
 * newest one's content ID. Data is made durable before a descriptor vouches for it, and the ID
 * changes are ordered so that the destination's child keeps matching it.
 */
#include "chain/chain/combine_descriptors.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/log.h"
#include "chain/link/content_id.h"
#include "chain/link/ddb_keys.h"

namespace morvantile {
namespace {

// These describe the files of the link that has them.
constexpr std::array kKeysThatStay = {
    ddb_key::kResumeConsolidateSector,
    ddb_key::kConsolidateDestFileName,
    ddb_key::kDigestFileName,
    ddb_key::kDigestType,
    ddb_key::kGrain,
    ddb_key::kSidecars,
};

using Entries = std::map<std::string, std::string>;

// Leaves the entries that are there already as they are.
DiskLibError GatherEntries(const DiskLink& link, Entries* entries) {
    for (const std::string& key : link.GetDBIds()) {
        // Skipping these leaves the destination's own values in force, as StoreEntries sets only
        // what was gathered.
        if (std::ranges::find(kKeysThatStay, key) != kKeysThatStay.end()) {
            continue;
        }
        std::optional<std::string> value;
        RETURN_IF_ERROR(link.DBGet(key, &value));
        if (value) {
            entries->emplace(key, *value);
        }
    }
    return kSuccess;
}

DiskLibError StoreEntries(DiskLink& link, const Entries& entries) {
    for (const auto& [key, value] : entries) {
        // Only entries that differ are set, and a value that cannot be read counts as different.
        // The sets are deferred, so that the one write of the descriptor below stores them
        // together.
        if (std::optional<std::string> own; Failed(link.DBGet(key, &own)) || own != value) {
            RETURN_IF_ERROR(link.DBSet(key, value, DBWrite::Deferred));
        }
    }
    return link.WriteDescriptor();
}

// A resume sector that is not stored only costs time.
void StoreResumeSector(DiskLink& link, const std::string& destinationFileName) {
    // A failure is logged and not returned, so a checkpoint goes on with the next link. If the
    // sector cannot be set, the file name is left alone.
    DiskLibError error =
        link.DBSet(ddb_key::kResumeConsolidateSector, Str_Format("%I64u", link.resumeSector()), DBWrite::Deferred);
    if (Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainWriteConsolidateInfo: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n",
            DiskLib_Err2String(error), error);
        return;
    }
    error = link.DBSet(ddb_key::kConsolidateDestFileName, destinationFileName);
    if (Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainWriteConsolidateInfo: DDB_CONSOLIDATE_DEST_FILENAME set failed:%s (%d)\n",
            DiskLib_Err2String(error), error);
    }
}

// `field` picks `cid` or `parentCid`. The info is read first so that its other fields go back
// unchanged.
DiskLibError SetId(DiskLink& link, uint32_t DiskLinkInfo::*field, uint32_t cid) {
    DiskLinkInfo info;
    RETURN_IF_ERROR(link.GetInfo(&info));
    info.*field = cid;
    return link.SetInfo(info);
}

// Hands back the error it was given, so that an update can be wrapped in RETURN_IF_ERROR and still
// log which one failed.
DiskLibError ReportUpdate(DiskLibError error, std::string_view failure) {
    if (Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainUpdateCIDsAfterCombine: %s", failure);
    }
    return error;
}

}  // namespace

DiskLibError DiskChainCombineCopyDDB(DiskChain& chain, LinkRange range, bool intoChild) {
    const size_t oldest = range.first + range.count - 1;
    Entries entries;
    // Starts at the newest link, since GatherEntries keeps the first value it meets. With `first`
    // 1 and `count` 3, a key found in links 1 and 3 keeps the value of link 1, and the result goes
    // to link 1 or link 3.
    for (size_t index = range.first; index <= oldest; ++index) {
        RETURN_IF_ERROR(GatherEntries(chain.link(index), &entries));
    }
    const DiskLibError error = StoreEntries(chain.link(intoChild ? range.first : oldest), entries);
    if (Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainCombineCopyDDB: Failed to set DDB entry: %s (%d).\n", DiskLib_Err2String(error),
            error);
    }
    return error;
}

DiskLibError DiskChainWriteConsolidateInfo(DiskChain& chain, LinkRange range) {
    const size_t oldest = range.first + range.count - 1;
    // A stored resume sector that ran ahead of the data would make a later combine skip sectors
    // that a crash has lost.
    RETURN_IF_ERROR(DiskChainMakeDurable(chain.link(oldest)));
    for (size_t index = range.first; index < oldest; ++index) {
        // At zero nothing of the link has been copied, so there is no position to store.
        if (chain.link(index).resumeSector() != 0) {
            StoreResumeSector(chain.link(index), chain.link(oldest).descriptor().fileName);
        }
    }
    return kSuccess;
}

DiskLibError DiskChainUpdateCIDsAfterCombine(DiskChain& chain, LinkRange range, uint32_t cid,
                                             std::optional<size_t> readCacheIndex) {
    const size_t oldest = range.first + range.count - 1;
    DiskLink& destination = chain.link(oldest);
    // Callers make sure that `oldest` is at least 1. For a range of one link, this child lies
    // outside the range.
    DiskLink& child = chain.link(oldest - 1);
    // The new ID promises the newest link's content, so the data has to be on disk before the
    // destination shows it.
    RETURN_IF_ERROR(DiskChainMakeDurable(destination));

    // The two descriptors cannot change at once, so for a while the child accepts a parent with either ID.
    RETURN_IF_ERROR(ReportUpdate(child.DBSet(ddb_key::kAlternateParentCid, DiskLibFormatContentID(cid)),
                                 "Failed to update alternateParentCID of destinations childto DDB.\n"));
    // Say the destination has ID 3 and the newest link has 7. The child now names 3 as its parent
    // and 7 as the alternate, so it matches the destination before and after this write.
    RETURN_IF_ERROR(
        ReportUpdate(SetId(destination, &DiskLinkInfo::cid, cid), "Failed to update cid of the destination."));
    // Deferred, so that the removal is not stored ahead of the new parent ID. A child that still
    // named 3 and had no alternate would not match a destination that has 7.
    RETURN_IF_ERROR(ReportUpdate(child.DBRemove(ddb_key::kAlternateParentCid, DBWrite::Deferred),
                                 "Failed to remove alternateParentCID from DDB ofdestination's child.\n"));
    RETURN_IF_ERROR(ReportUpdate(SetId(child, &DiskLinkInfo::parentCid, cid),
                                 "Failed to update parentCID of the destination's child."));
    if (!readCacheIndex) {
        return kSuccess;
    }

    // The cache link has received the moved data too, so it takes the same ID once it is durable,
    // and its child must name that ID as the parent. Link 0 has no child to update.
    DiskLink& cache = chain.link(*readCacheIndex);
    RETURN_IF_ERROR(DiskChainMakeDurable(cache));
    RETURN_IF_ERROR(ReportUpdate(SetId(cache, &DiskLinkInfo::cid, cid), "Failed to update cid of the readCache."));
    if (*readCacheIndex == 0) {
        return kSuccess;
    }
    return ReportUpdate(SetId(chain.link(*readCacheIndex - 1), &DiskLinkInfo::parentCid, cid),
                        "Failed to update parentCID of the readCache's child.");
}

// Indexes grow towards older links, so the first of the range is the newest. On failure `*cid` is
// left as it was.
DiskLibError DiskChainGetNewestCID(const DiskChain& chain, LinkRange range, std::string_view caller, uint32_t* cid) {
    DiskLinkInfo info;
    if (const DiskLibError error = chain.link(range.first).GetInfo(&info); Failed(error)) {
        Log("DISKLIB-CHAIN : %s: Failed to get link info of bottommost link.\n", caller);
        return error;
    }
    *cid = info.cid;
    return kSuccess;
}

DiskLibError DiskChainMakeDurable(DiskLink& link) {
    if (!link.IsWritable()) {
        return kSuccess;
    }
    // Metadata may refer to data that is still being written, so pending writes finish first. The
    // sync comes last to cover both.
    link.WaitPending();
    RETURN_IF_ERROR(link.FlushMetadata());
    return link.Sync();
}

// Does the descriptor part of a combine into the parent and moves no data. A lone link 0 is
// refused because `oldest - 1`, by which the ID update finds the child, would wrap around.
DiskLibError DiskChain::FixDescriptorAfterCombine(LinkRange range) {
    // The oldest link of the range must have a child.
    if (range.count == 0 || !RangeFits(range.first, range.count, numLinks()) || range.first + range.count == 1) {
        Log("DISKLIB-CHAIN : DiskChainFixDescriptorAfterCombine: Invalid numLinks(%d) or linkOffset(%d), chainLen = "
            "%d\n",
            range.count, range.first, numLinks());
        return DiskLibError::Inval;
    }
    uint32_t cid = 0;
    RETURN_IF_ERROR(DiskChainGetNewestCID(*this, range, "DiskChainFixDescriptorAfterCombine", &cid));
    // The databases go first, and the IDs change only if that succeeds. `false` makes the oldest
    // link the destination.
    if (const DiskLibError error = DiskChainCombineCopyDDB(*this, range, false); Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainFixDescriptorAfterCombine: Failed to copy DDB entries from source link(s) "
            "todestination link.\n");
        return error;
    }
    const DiskLibError error = DiskChainUpdateCIDsAfterCombine(*this, range, cid, std::nullopt);
    if (Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainFixDescriptorAfterCombine: Failed to update content ID after combine.\n");
    }
    return error;
}

}  // namespace morvantile
