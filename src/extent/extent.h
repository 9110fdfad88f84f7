// What a link needs of the files that hold its sectors, whatever their format. `ExtentInterface` is a format: it makes
// and opens extents. `Extent` is one that is open. Both come with defaults, so a format overrides only what it has.
//
// The owner serialises the calls on an extent. Sector numbers count from the extent's own start unless said otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bit_vector.h"
#include "base/ddb.h"
#include "base/io_vec.h"
#include "crypto/data_key.h"
#include "extent/create_param.h"
#include "extent/error.h"
#include "extent/legacy_info.h"
#include "extent/open_flags.h"
#include "extent/progress.h"
#include "extent/space.h"
#include "extent/token.h"
#include "extent/types.h"
#include "storage/objlib/types.h"

namespace morvantile {

class Extent;

struct ExtentOpenParams {
    OpenFlags flags;
    ExtentAccess access = ExtentAccess::ReadWrite;
    uint64_t start = 0;   // the sector of the link at which the extent begins
    uint64_t length = 0;  // in sectors; 0 asks the open for all that the file holds
    ExtentType type = ExtentType::Sparse;
    std::string diskName;  // the descriptor's path: the extents of one disk may share a drive, those of two may not
};

struct ExtentInfo {
    std::string fileName;
    uint64_t length = 0;                            // in sectors; the link puts that of the extent line here
    ExtentAccess access = ExtentAccess::ReadWrite;  // set by the link
    ExtentType type = ExtentType::Sparse;
    ObjLibExtParams objParams;
    uint32_t grainSize = 0;  // in sectors; 0 for a format without grains
    uint32_t compression = MORVANTILE_COMPRESSION_NONE;
};

struct ExtentBackingInfo {
    std::string fileName;  // empty when nothing backs the extent
    uint64_t size = 0;     // in bytes
};

struct ExtentFragmentation {
    uint32_t fragments = 0;
    uint32_t allocatedGrains = 0;
};

// No built-in format counts anything.
struct ExtentStats {
    std::array<uint64_t, 4> counters{};
};

enum class ShrinkMode : uint32_t { Default = 0, InPlace = 1, Copy = 2 };

// The findings of a check. One record gathers those of all extents, so a check only ever adds to it.
struct DiskLibCheckResult {
    bool needsRepair = false;
    bool notRepairable = false;
    bool unexplainedDamage = false;  // more than an interrupted write accounts for
    bool headerUnusable = false;     // so the check could not go on
    uint64_t reclaimedSectors = 0;   // what the repair of a legacy extent gives back
    uint64_t unfinishedSectors = 0;  // of those, what allocations that a crash cut short left behind
};

// What a format's check found, kept for its repair. It may outlive the extent and repair a later open of the same file.
class ExtentCheckState {
public:
    virtual ~ExtentCheckState() = default;
};

// Where an extent says the sectors of a piece are.
enum class PieceKind : uint32_t {
    Held = 0,     // in this extent
    NotHeld = 1,  // never written in this link, so the parent's show through
    Zeroed = 2,   // zeros, whatever the parent holds
};

class ExtentFile;

// Where the first sectors of a read lie, as an extent answers without moving any data.
struct ExtentPlace {
    PieceKind kind = PieceKind::Held;
    uint64_t sectors = 0;              // from the asked sector on; at least 1 and at most the count asked
    const ExtentFile* file = nullptr;  // for `Held`: the file that holds them, one after another
    uint64_t fileSector = 0;           // and where in it the first of them lies
    uint64_t note = 0;                 // what the extent wants to know again if the transfer fails
    Extent* extent = nullptr;          // the extent that answered; the link sets it
};

// The link above an extent, for the time of one request.
class ExtentLink {
public:
    // Has a piece served: by the extent's `DoRWv`, by a parent, or with zeros. Whatever happens, the piece's bytes get
    // retired from `token`. The piece is only borrowed.
    virtual void Forward(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) = 0;

    // Reads, and waits for, what shows at sectors that the extent does not hold: the rest of a grain that a write is
    // about to allocate. `linkSector` counts from the start of the link, and the range lies within its capacity.
    virtual DiskLibError ReadUnheld(uint64_t linkSector, MutableByteView buffer) = 0;

    // Whether a parent is open. Without one `ReadUnheld` gives zeros, unless `HasClosedParent` holds.
    virtual bool HasParent() const = 0;

    // Whether the link names a parent that is not open, as a child opened on its own does. What shows at sectors that
    // the extent does not hold is then unknown: `ReadUnheld` refuses with `PartialChain`, and nothing may be stored
    // over them that was not given.
    virtual bool HasClosedParent() const { return false; }

    // Of the link, in sectors.
    virtual uint64_t Capacity() const = 0;

    // Whether `Forward` would give a held piece straight back to the extent's `DoRWv`. An extent that has just found
    // where a piece lies may then transfer it itself, and retire its bytes, rather than look it up again.
    virtual bool TransfersHeld(const IOVec& /*piece*/) const { return false; }

protected:
    ~ExtentLink() = default;
};

// The disk database of an extent that keeps it elsewhere than in the descriptor: on a server, or in a plug-in.
class ExtentDatabase {
public:
    // Whether this is all of the link's database. If not, an entry that the descriptor has hides the one here.
    virtual bool ReplacesDescriptor() const = 0;

    // An absent key is success without a value.
    virtual DiskLibError Get(std::string_view key, std::optional<std::string>* value) = 0;
    virtual DiskLibError Set(std::string_view key, std::string_view value) = 0;
    virtual std::vector<std::string> GetKeys() = 0;

    // One of the descriptor's own entries has changed, and `ddb` holds them all; the extent may correct them. Not
    // called when those are replaced.
    virtual DiskLibError DescriptorChanged(DDB& /*ddb*/) { return kSuccess; }

protected:
    ~ExtentDatabase() = default;
};

// A format. Each is one `constexpr` object that any thread may use.
class ExtentInterface {
public:
    constexpr explicit ExtentInterface(std::string_view name) : name_(name) {}

    std::string_view name() const { return name_; }

    // `line` is what follows the keyword in the extent line. A relative name in it is taken from `directory`, the
    // descriptor's, unless that is empty. `key` is null for a disk that is not encrypted. By default `NotSupported`.
    virtual DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string& directory,
                              const CryptoDataKeyRef& key, std::unique_ptr<Extent>* extent) const;

    // The first step of a creation. The default, `Inval`, is that of a format that cannot be created; the other steps
    // are only taken once this one has passed.
    virtual DiskLibError CheckCreateParams(const DiskLibExtentCreateParam& param) const;

    // Adds the room that the extent takes at its creation to `needs`, and tells whether its file system allows a file
    // of its full size. By default it needs nothing and fits.
    virtual bool CheckCreateSpace(const DiskLibExtentCreateParam& param, DiskLibFsNeeds* needs) const;

    // Makes the file of an extent that begins at sector `start` of its link, and advances `progress` by its length. A
    // failure leaves no new file behind. An object store may change the name and length in `param`. By default there is
    // no file.
    virtual DiskLibError Create(DiskLibExtentCreateParam* param, const CryptoDataKeyRef& key, uint64_t start,
                                DiskLibProgress& progress) const;

    // The extent line of a new extent from its keyword to its line feed, for a descriptor in `directory`.
    virtual DiskLibError MakeExtentLine(const DiskLibExtentCreateParam& param, std::string_view directory,
                                        std::string* line) const;

    // The sector of a new file at which its embedded descriptor begins. Only for a format that embeds one.
    virtual uint64_t GetDescriptorOffset(const DiskLibExtentCreateParam& param) const;

    // Copies that the storage makes by itself. No built-in format has them, and by default they are `NotSupported`.
    virtual bool HasNativeOperations() const;
    virtual DiskLibError NativeClone(Extent& source, DiskLibExtentCreateParam* param, CreateFlags flags,
                                     DiskLibProgress& progress) const;
    virtual DiskLibError PrepareNativeSnapshot(Extent& source, DiskLibExtentCreateParam* param, CreateFlags flags,
                                               DiskLibProgress& progress) const;
    virtual DiskLibError NativeSnapshot(Extent& source, DiskLibExtentCreateParam* param, CreateFlags flags,
                                        DiskLibProgress& progress, bool finalize) const;
    virtual DiskLibError NativeRevert(Extent& extent, Extent& target, DiskLibProgress& progress) const;
    virtual DiskLibError NativeCopyDiffs(Extent& source, Extent& parent, Extent& destination,
                                         DiskLibProgress& progress) const;
    virtual DiskLibError NativeRefCountParent(Extent& extent, uint32_t* count) const;

private:
    std::string_view name_;
};

// An open extent. Every operation but `RWv` and `DoRWv` is finished when it returns.
class Extent {
public:
    Extent(const Extent&) = delete;
    Extent& operator=(const Extent&) = delete;

    // Releases the file without writing to it; `Close` comes first unless the open failed.
    virtual ~Extent() = default;

    const ExtentInterface& kind() const { return kind_; }
    const ExtentOpenParams& params() const { return params_; }

    // Writes out what is pending and closes the file. Only the destructor may follow.
    virtual DiskLibError Close() = 0;

    // Reading and writing. A piece lies within the extent, and is borrowed for the call; the memory that it describes
    // stays valid until its bytes are retired.

    // Cuts the piece into runs of one `PieceKind` and forwards each to the link, in ascending order, without touching
    // their memory (the piece may be lazy). What it cannot forward it retires with the reason, so all of the piece's
    // bytes get retired. By default the whole piece is `Held`.
    virtual void RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token);

    // Tells where the sectors from `sector` on lie, for a read of `count` of them, when `RWv` would find them so and a
    // transfer of the held ones from `file` would be all of its `DoRWv`. It reads no data and no metadata, and changes
    // nothing but the statistics' `split` and `merged`, as `RWv` sets them. False, the default, when it cannot say so:
    // the read then takes the whole road, which also reports what went wrong.
    virtual bool Locate(uint64_t sector, uint64_t count, ExtentPlace* place, bool* split, bool* merged);

    // The transfer of a held run that `Locate` gave has failed. The extent reports it as `RWv` would have, and tells
    // whether `RWv` would then have failed the rest of the request without reading it. By default it reports nothing
    // and would go on.
    virtual bool ReadFailed(const ExtentPlace& place);

    // Has `DoRWv` transfer a piece that is not lazy, and sees to it that its bytes get retired. The link calls this.
    void Transfer(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token);

    // Transfers the piece and returns the result, retiring nothing. Only an extent that finishes later, or on another
    // thread, answers `Async`, and then retires the piece's bytes itself.
    virtual DiskLibError DoRWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) = 0;

    // Advances transfers that finish later; true while some remain.
    virtual bool PollIO();

    virtual DiskLibError SetPerformanceHint(PerformanceHint hint);

    // Hands cached metadata to the file.
    virtual DiskLibError FlushMetadata();

    // Brings all that was written to stable storage.
    virtual DiskLibError Sync();

    // Information

    virtual DiskLibError GetInfo(ExtentInfo* info) const = 0;
    virtual DiskLibError GetBackingInfo(ExtentBackingInfo* info) const = 0;

    // Adds the extent's share to `total`. By default it has none.
    virtual DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* total) const;

    // What follows the keyword in the extent's line now. Empty, the default, means that the line stays as it was read.
    virtual std::string GetQuotedFileName() const;

    // Takes note that the file was renamed.
    virtual DiskLibError SetFileName(const std::string& fileName);

    // Read and store what the header of a file without a descriptor says about its disk. By default `NotSupported`.
    virtual DiskLibError GetGeometry(DescriptorLegacyInfo* info) const;
    virtual DiskLibError SetAdapterType(const DescriptorLegacyInfo& info);

    virtual DiskLibError GetStats(ExtentStats* stats) const;

    // Null, the default, when the descriptor holds the whole database. It lives as long as the extent.
    virtual ExtentDatabase* database() { return nullptr; }

    // Allocation

    virtual DiskLibError GetFragmentation(ExtentFragmentation* fragmentation);

    // The sectors of data that a shrink has to go through; by default 0.
    virtual uint64_t GetDataSectors();

    // Sets bit i of `chunks` when the extent holds anything in the `chunkSize` sectors from `start` + i * `chunkSize`.
    // `chunks` has a bit for each chunk of the `count` sectors, a last partial one included. By default all are set.
    virtual DiskLibError GetAllocatedChunks(uint64_t chunkSize, uint64_t start, uint64_t count, BitVector* chunks);

    // The same for the chunks that differ from those of `other`, with which the storage shares them.
    virtual DiskLibError GetAllocatedChunksEx(Extent& other, uint64_t chunkSize, uint64_t start, uint64_t count,
                                              BitVector* chunks);

    // Maintenance. By default there is nothing to do, unless said otherwise. A copy of the file is made in
    // `spareDirectory`, or beside the file when that is empty.

    virtual DiskLibError Defragment(DiskLibProgress& progress, const std::string& spareDirectory);
    virtual DiskLibError Shrink(DiskLibProgress& progress, bool isChild, ShrinkMode mode,
                                const std::string& spareDirectory);

    // Releases the storage of a range.
    virtual DiskLibError Unmap(uint64_t start, uint64_t count, DiskLibProgress& progress);

    // Drops the grains marked in `chunks`, whose bits count from the start of the link. By default `Inval`.
    virtual DiskLibError InvalidateGrains(uint64_t chunkSize, const BitVector& chunks, DiskLibProgress& progress);

    // Adds its findings to `result`, and sets `state` only when there are some.
    virtual DiskLibError Check(DiskLibCheckResult* result, std::unique_ptr<ExtentCheckState>* state);
    virtual DiskLibError Repair(ExtentCheckState& state);

    // Has the storage copy the extent's file into that of `destination`. By default `NotSupported`.
    virtual DiskLibError CloneFileCopy(Extent& destination, DiskLibProgress& progress);

    // The format's own background operation.
    virtual DiskLibError AsyncOp();

protected:
    Extent(const ExtentInterface& kind, const ExtentOpenParams& params) : params_(params), kind_(kind) {}

    ExtentOpenParams params_;  // an open that was given length 0 puts the real one here

private:
    const ExtentInterface& kind_;
};

}  // namespace morvantile
