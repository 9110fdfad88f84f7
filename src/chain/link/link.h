// One member of a disk's chain: a descriptor, and the extents that hold its sectors. `link_create.h` makes new ones.
//
// The owner serialises the calls on a link. Sector numbers count from the start of the link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/arithmetic.h"
#include "base/function_ref.h"
#include "chain/descriptor/info.h"
#include "chain/extent_list.h"
#include "chain/link/link_info.h"
#include "extent/encryption.h"
#include "extent/extent.h"

namespace morvantile {

// When a change of the disk database reaches the descriptor's file.
enum class DBWrite {
    Now,
    Deferred,  // with the next change that does, at the latest at close
};

// What the first write through a link does to its content ID.
enum class ContentIdPolicy { Renew, Keep };

enum class ChunkQueryFlag : uint32_t {
    IgnoreNativeParent = 0x1,  // also report what the storage shares with a native parent
    IgnoreFilters = 0x2,       // for the handle; a link does not look at it
};
DECLARE_FLAGS(ChunkQueryFlags, ChunkQueryFlag);

// Asks which chunks of a range hold data. Bit i of the answer stands for the chunk at `start` + i * `chunkSize`.
struct ChunkQuery {
    uint64_t chunkSize = 0;
    uint64_t start = 0;
    uint64_t count = 0;
    ChunkQueryFlags flags;
};

// How a link is to grow.
struct DiskLinkGrowth {
    std::vector<DiskLibExtentCreateParam> extents;
    bool growLast = false;  // the first of them is the link's last extent, a flat one, at its new length
    const KeySafeUserRing* userRing = nullptr;  // required for an encrypted link
};

class DiskLink {
public:
    // `userRing` unlocks an encrypted link, and `keyRing` gathers the data keys that the links of one chain share;
    // either may be null. Under `OpenFlag::Probe` it only tests that the file is a descriptor, and makes no link.
    static DiskLibError Open(const std::string& path, OpenFlags flags, const KeySafeUserRing* userRing,
                             DiskLibKeyRing* keyRing, std::unique_ptr<DiskLink>* link);

    // Makes a link of a descriptor and its open extents. A failure closes them.
    static DiskLibError Assemble(OpenFlags flags, DescriptorInfo descriptor, ExtentList extents,
                                 CryptoDataKeyRef dataKey, std::unique_ptr<DiskLink>* link);

    DiskLink(const DiskLink&) = delete;
    DiskLink& operator=(const DiskLink&) = delete;

    // Closes the link unless `Close` has.
    ~DiskLink();

    // Stores a changed descriptor and closes every extent, whatever fails. Only the destructor may follow.
    DiskLibError Close();

    uint64_t capacity() const { return capacity_; }
    OpenFlags flags() const { return flags_; }
    const DescriptorInfo& descriptor() const { return descriptor_; }
    std::string PrintableName() const { return descriptor_.PrintableName(); }
    void Dump() const;

    // Whether the descriptor names a parent, open or not.
    bool IsChild() const { return descriptor_.parentCid != kNoParentCid; }

    // Reading and writing

    // Cuts the request at the ends of the extents, which hand its pieces on to `router` with sectors of their own. All
    // of its bytes get retired from `token`, also when it is refused. Allocates nothing for an ordinary request.
    void RWv(const IOVec& request, DiskLibAsyncToken& token, ExtentLink& router, ContentIdPolicy policy);

    // Makes the next write that renews content IDs renew this link's again: a child made of the link since its last
    // renewal took the present one, and must see the link's next change as a mismatch.
    void RenewContentIdAtNextWrite() { contentIdRenewed_ = false; }

    // A read that the library makes for its own ends, and that a write-only link therefore allows.
    void ReadInternally(const IOVec& request, DiskLibAsyncToken& token, ExtentLink& router);

    // Where the sectors of a read from `sector` on lie, at most `count` of them, as `RWv` (for the host's request) or
    // `ReadInternally` would have its extent find them. `extent` and `place` give the first run; `split` and `merged`
    // are set as the request's statistics. False, having changed nothing, when the link would refuse the read or the
    // extent cannot say: then those two roads answer.
    bool Locate(uint64_t sector, uint64_t count, bool hostRequest, ExtentPlace* place, bool* split, bool* merged) const;

    // Polls the extents until no transfer is left, and tells whether there was any.
    bool WaitPending();

    DiskLibError SetPerformanceHint(PerformanceHint hint);

    // These two reach every extent, and return the last failure.
    DiskLibError FlushMetadata();
    DiskLibError Sync();

    // Information

    DiskLibError GetInfo(DiskLinkInfo* info) const;

    // Takes over the extents' file names, the parent hint, the create type, the content IDs and the key id, and, where
    // they are set, the native parent and the digest's file name. Stores the descriptor if that changes anything.
    DiskLibError SetInfo(const DiskLinkInfo& info);

    // Whether `child` may sit on `parent`. Completes an update of the content IDs that a combine left half done.
    static DiskLibError IsAttachPossible(const DiskLink& parent, DiskLink& child);

    DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* used) const;
    DiskLibError GetSpaceUsedInfo(DiskLinkSpaceUsedInfo* info) const;
    DiskLibError GetStats(ExtentStats* stats) const;

    // The disk database. That of a remote disk or a plug-in's is kept by its extent.

    // An absent key is success without a value.
    DiskLibError DBGet(std::string_view key, std::optional<std::string>* value) const;

    // `Inval`, changing nothing, for what a descriptor cannot hold: a line break, a key with "=" or with the name of a
    // header field, a text that is too long.
    DiskLibError DBSet(std::string_view key, std::string_view value, DBWrite when = DBWrite::Now);
    DiskLibError DBRemove(std::string_view key, DBWrite when = DBWrite::Now);
    std::vector<std::string> GetDBIds() const;

    // The descriptor

    // Stores the changes that were deferred, if there are any.
    DiskLibError WriteDescriptor();

    // The link keeps the full path, its descriptor the last component. None ends the tracking.
    DiskLibError SetChangeTrackPath(const std::optional<std::string>& path);

    // Reads a text descriptor again, leaving the extents as they are. Only for a link that was opened with
    // `KeepParentAccess`; any other succeeds unchanged. A failure leaves the old descriptor in place.
    DiskLibError ReloadDescriptor();

    // Seals the link's data key, with those of `keys`, to the entries of `userRing`. A failure changes nothing.
    DiskLibError Rekey(DiskLibKeyRing keys, const KeySafeUserRing* userRing);

    // Stores the descriptor encrypted for `userRing`, or in the clear when that is null. A failure changes nothing.
    DiskLibError ReencryptDescriptor(const KeySafeUserRing* userRing);

    // An interrupted combine. What this link holds below its resume sector is in the destination already.

    uint64_t resumeSector() const { return resumeSector_; }
    // In memory only.
    void SetResumeSector(uint64_t sector) { resumeSector_ = sector; }

    // Takes up the stored resume sector if it was recorded for this destination, and drops it otherwise.
    DiskLibError UpdateConsolidateInfo(std::string_view destinationFileName);

    // Allocation and maintenance. A walk over the extents stops at the first failure unless said otherwise.

    // The sum over the extents that answered.
    DiskLibError GetFragmentation(ExtentFragmentation* fragmentation);

    // The sectors of data in the extents.
    uint64_t GetAllocatedSize();

    // Whether the link was opened so that its sectors can change.
    bool IsWritable() const { return !flags_.HasAny(OpenFlag::NoIO | OpenFlag::ReadOnly); }

    // Sets the bits of the chunks in which the link holds anything, and leaves the others as they are.
    DiskLibError GetAllocatedSectorChunks(const ChunkQuery& query, BitVector* chunks);

    // These two go on after an extent has failed, and return the last failure. A link that is not writable has
    // nothing to defragment.
    DiskLibError Defragment(DiskLibProgress& progress, const std::string& spareDirectory);
    DiskLibError Shrink(ProgressCallback progress, ShrinkMode mode, const std::string& spareDirectory);

    DiskLibError Unmap(uint64_t start, uint64_t count, ProgressCallback progress);
    DiskLibError InvalidateGrains(uint64_t chunkSize, const BitVector& chunks, DiskLibProgress& progress);

    // Adds to `findings`. `result` may repair a later open of the same link.
    DiskLibError Check(DiskLibCheckResult* findings, DiskLinkCheckResult* result);
    DiskLibError Repair(const DiskLinkCheckResult& result);

    // The extent of that index, for the native operations of its kind.
    Extent& GetExtent(size_t index) const { return *extents_[index]; }
    size_t numExtents() const { return extents_.size(); }

    // Has the storage copy each extent's file into that of the destination's extent in the same place.
    DiskLibError CloneFileCopy(DiskLink& destination, DiskLibProgress& progress);
    DiskLibError AsyncExtentOp();

    // Makes the new extents and stores the descriptor with their lines. They become part of the link at its next open.
    DiskLibError CreateExtents(DiskLinkGrowth growth, ProgressCallback progress);

private:
    // The part of a range that lies in one extent.
    struct ExtentShare {
        size_t index;
        uint64_t start;  // in the extent
        uint64_t count;
    };

    DiskLink(OpenFlags flags, DescriptorInfo descriptor, ExtentList extents, CryptoDataKeyRef dataKey);

    DiskLibError MeasureExtents();

    // The range lies within the capacity.
    size_t FindExtent(uint64_t sector) const;
    std::vector<ExtentShare> SplitRange(uint64_t start, uint64_t count) const;

    DiskLibError CheckRequest(const IOVec& request, OpenFlags flags) const;
    DiskLibError BeginWrite(ContentIdPolicy policy);
    void Issue(const IOVec& request, DiskLibAsyncToken& token, ExtentLink& router);

    ExtentDatabase* database() const { return extents_.front()->database(); }
    DiskLibError LoadResumeSector();
    void SetOwnEntry(std::string_view key, std::string_view value);
    DiskLibError StoreChange(FunctionRef<void()> undo);
    DiskLibError GetExtentInfos(DiskLinkInfo* info) const;
    DiskLibError UpdateExtentLines(const std::vector<ExtentInfo>& infos);
    DiskLibError AdoptAlternateParent(uint32_t parentCid);

    DiskLibError OpenNativeParent(std::unique_ptr<DiskLink>* parent) const;
    DiskLibError GetExtentChunks(const ExtentShare& share, uint64_t chunkSize, DiskLink* nativeParent,
                                 BitVector* chunks);

    DiskLibError CheckGrowth(const DiskLinkGrowth& growth) const;
    DiskLibError LengthenLastExtent(const DiskLibExtentCreateParam& grown, DiskLibProgress& progress);
    DiskLibError StoreGrowth(std::vector<DiskLibExtentCreateParam> appended, uint64_t lastLength);

    // What every read looks at first, side by side.
    OpenFlags flags_;
    ExtentList extents_;                // in order, without gaps; empty once closed
    std::vector<uint64_t> extentEnds_;  // side by side, for the search
    // A locate of sectors below this lies in the first extent, which answers it; 0 when the link has no I/O or that
    // extent no access.
    uint64_t firstLocateEnd_ = 0;
    Extent* firstExtent_ = nullptr;  // while `firstLocateEnd_` is not 0
    uint64_t capacity_ = 0;
    DescriptorInfo descriptor_;
    CryptoDataKeyRef dataKey_;
    std::optional<std::string> changeTrackPath_;
    uint64_t resumeSector_ = 0;
    bool contentIdRenewed_ = false;
};

// Here rather than with the link's other I/O, so that a chain asking one link after another makes no call for it.
inline bool DiskLink::Locate(uint64_t sector, uint64_t count, bool hostRequest, ExtentPlace* place, bool* split,
                             bool* merged) const {
    if (hostRequest && flags_.Has(OpenFlag::WriteOnly)) {
        return false;
    }
    // Most reads lie in the first extent, which is often the only one, and what would refuse them is known already.
    if (sector < firstLocateEnd_ && count <= firstLocateEnd_ - sector) {
        Extent& first = *firstExtent_;
        if (!first.Locate(sector - first.params().start, count, place, split, merged)) {
            return false;
        }
        place->extent = &first;
        return true;
    }
    const bool refused = flags_.Has(OpenFlag::NoIO) || (hostRequest && flags_.Has(OpenFlag::WriteOnly)) ||
                         sector >= capacity_ || !RangeFits(sector, count, capacity_);
    if (refused) {
        return false;
    }
    const size_t index = sector < extentEnds_.front() ? 0 : FindExtent(sector);
    Extent& extent = *extents_[index];
    if (extent.params().access == ExtentAccess::NoAccess) {
        return false;
    }
    const uint64_t start = extent.params().start;
    if (!extent.Locate(sector - start, std::min(sector + count, extentEnds_[index]) - sector, place, split, merged)) {
        return false;
    }
    place->extent = &extent;
    return true;
}

}  // namespace morvantile
