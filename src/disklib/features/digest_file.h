// Digest files. A disk may carry a digest: a second disk of this library, flagged by its entry "isDigest", that holds
// one hash per 4096-byte unit of the first disk's data for a read cache outside this library. The data disk names it
// in "digestFilename" (relative to its own directory) and "digestType". This library computes no hashes: it keeps the
// digest's header in step with the data disk's content ID and forgets hashes that may be stale.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bit_vector.h"
#include "base/block_pool.h"
#include "base/bytes.h"
#include "base/flags.h"
#include "base/lock.h"
#include "base/memory.h"
#include "extent/create_param.h"
#include "extent/error.h"
#include "extent/open_flags.h"
#include "extent/progress.h"

namespace morvantile {

class DiskLibHandle;
struct DiskLibInfo;
struct CryptoHash;
using DiskLibHandlePtr = std::unique_ptr<DiskLibHandle>;

enum class DigestLibError : uint32_t {
    Success = 0,
    Mem = 1,
    Io = 2,
    Crypto = 3,
    Failed = 4,
    Cancelled = 5,
    FileNotFound = 6,
    DiskLibError = 7,
    Invalid = 8,
    TooLarge = 9,
    Unknown = 10,
};

// The text of `code`, without its catalogue prefix.
const char* DigestLib_Err2String(DigestLibError code);

inline constexpr uint32_t kDigestMagic = 0xDCC0DEDC;
inline constexpr uint32_t kDigestHashUnitBytes = 4096;
inline constexpr uint32_t kDigestJournalUnitBytes = 0x800000;
inline constexpr uint64_t kDigestHeaderSectors = 8;

struct DigestLibHeader {
    LittleEndian<uint32_t> magic;
    LittleEndian<uint32_t> hashUnitBytes;
    LittleEndian<uint32_t> numHashUnits;
    LittleEndian<uint32_t> coveredSectors;  // the data disk's capacity, low 32 bits, less the skipped sectors
    LittleEndian<uint32_t> cid;             // of the data the hashes describe
    uint8_t hashType;                       // 1: SHA-1; else SHA-256
    uint8_t one;
    uint8_t entrySize;
    uint8_t clean;
    uint8_t hasSectorZero;
    uint8_t extendedEntries;
    uint8_t zero26[2];
    LittleEndian<uint32_t> numJournalUnits;
    LittleEndian<uint32_t> journalUnitBytes;
    LittleEndian<uint32_t> skippedSectors;
    LittleEndian<uint32_t> zero40;
    LittleEndian<uint64_t> journalBitmapSector;
    LittleEndian<uint64_t> hashBitmapSector;
    LittleEndian<uint64_t> hashAreaSector;
    LittleEndian<uint64_t> hashBitmapSectors;
    LittleEndian<uint64_t> journalBitmapSectors;
    LittleEndian<uint32_t> hashBitmapBytes;
    LittleEndian<uint32_t> journalBitmapBytes;
    LittleEndian<uint32_t> ioBlockSectors;
    LittleEndian<uint32_t> zero96;
    LittleEndian<uint64_t> hashSectorsPerJournalUnit;
    uint8_t sectorZero[512];
    uint8_t zero620[3476];
};
static_assert(sizeof(DigestLibHeader) == 4096);

// What a data disk holds while its digest is open.
class DigestLibFile {
public:
    DigestLibFile() = default;
    DigestLibFile(const DigestLibFile&) = delete;
    DigestLibFile& operator=(const DigestLibFile&) = delete;
    ~DigestLibFile();

    DigestLibHeader& header() { return *reinterpret_cast<DigestLibHeader*>(header_.data()); }
    const DigestLibHeader& header() const { return *reinterpret_cast<const DigestLibHeader*>(header_.data()); }
    DiskLibHandle* digestDisk() const { return digest_.get(); }
    const std::string& path() const { return path_; }
    OpenFlags openFlags() const { return openFlags_; }
    bool detached() const { return detached_; }
    // Whether the digest is the data disk's own: one that it merely names is only read, and never copied.
    bool owned() const { return owned_; }

    // The record's fields, for the operations below.
    AlignedBuffer header_{sizeof(DigestLibHeader)};
    DiskLibHandle* data_ = nullptr;
    DiskLibHandlePtr digest_;
    uint64_t digestCapacity_ = 0;
    std::string path_;
    std::optional<std::string> parentDigest_;  // the file of the digest disk's second link, for a child digest
    // Held only while a user of the digest has loaded them; a header write may then write them too.
    std::optional<BitVector> hashBitmap_;
    std::optional<BitVector> journalBitmap_;
    const CryptoHash* sha1_ = nullptr;
    const CryptoHash* sha256_ = nullptr;
    OpenFlags digestFlags_;
    OpenFlags openFlags_;
    uint32_t passThrough_[2] = {};
    bool detached_ = false;
    bool owned_ = true;
    uint8_t cleanAtSync_ = 0;
    std::unique_ptr<BlockPool> ioPool_;             // for the digest's users: a block of one I/O, and 8 sectors more
    std::unique_ptr<MXUserSemaphore> ioSemaphore_;  // for the digest's users, to pace their I/O
};
using DigestLibFilePtr = std::unique_ptr<DigestLibFile>;

// Opens the digest at `digestPath` for the open data disk `data`. With `NoFilters` and without `KeepParentAccess`,
// success without a file. A header that does not belong to the data (damaged, unclean, another content ID) is made
// anew, unless the digest is opened read-only; a missing digest disk also forgets the data disk's entries that name it.
DigestLibError DigestLib_FileOpen(const std::string& digestPath, DiskLibHandle& data, OpenFlags flags,
                                  uint32_t passThrough0, uint32_t passThrough1, DigestLibFilePtr* file);

// Syncs the header, closes the digest disk and frees the file, whatever fails.
DigestLibError DigestLib_FileClose(DigestLibFilePtr file);
// Frees the file; its digest disk is closed without a sync.
void DigestLib_FileFree(DigestLibFilePtr file);

DiskLibHandle* DigestLib_FileGetDiskHandle(const DigestLibFile& file);

// The sectors a digest disk needs for a data disk of `capacity` sectors, with the unit sizes of `header`, or of a fresh
// header when `header` is absent or unsound.
uint64_t DigestLib_FileGetSizeNeeded(const DigestLibHeader* header, uint64_t capacity);

// Deletes the digest disk at `digestPath`; `DiskLibError` for a disk that is not flagged as a digest.
DigestLibError DigestLib_FileUnlink(const std::string& digestPath);

// Whether the digest disk at `digestPath` holds a sound header for the data of content ID `cid`: the digest of that
// data and of no other. The digest is opened read only; one that does not open belongs to nothing.
bool DigestLib_BelongsTo(const std::string& digestPath, uint32_t cid);

// Around an attach of disks: the header is synced, and written again afterwards.
DigestLibError DigestLib_FileDetach(DigestLibFile& file);
DigestLibError DigestLib_FileReattach(DigestLibFile& file);

// Writes the metadata of `source` into the new digest disk `digest`, a child of the source's digest, with the content
// ID `newCid`.
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t newCid, DiskLibHandle& digest, DigestLibFile& source,
                                             uint64_t capacity);

// The parts of a digest that a header write writes.
enum class DigestPart : uint32_t {
    Header = 0x1,
    JournalBitmap = 0x2,  // when loaded
    HashBitmap = 0x4,     // when loaded
};
DECLARE_FLAGS(DigestParts, DigestPart);

// Writes the loaded bitmaps and the header, whose clean byte becomes `clean`. Nothing for a read-only digest.
DigestLibError DigestLibFileFlush(DigestLibFile& file, uint8_t clean, DigestParts parts);

// Reads both bitmaps of the digest into memory, for a user that keeps hashes.
DigestLibError DigestLibFileLoadBitmaps(DigestLibFile& file);

// Whether `header` is sound for its own digest disk of `digestCapacity` sectors.
bool DigestLibHeaderIsSound(const DigestLibHeader& header, uint64_t digestCapacity);

// The journal units whose bits are set lose their hashes: their hash-bitmap bits are cleared on disk, then the journal
// bits. With `mergeAllocation`, every journal unit in which the data disk holds data of its own counts as set.
DigestLibError DigestLibFileProcessJournal(DigestLibFile& file, bool mergeAllocation);

// The glue that the disk open, close, creation and unlink use

// `sidePath` in the directory of `diskPath`, unless it is a full path.
std::string DiskLibMakePathRelativeToDisk(const std::string& diskPath, const std::string& sidePath);

// Whether the file that the disk at `diskPath` names `sidePath` lies in the disk's own directory. A stored name may
// point anywhere; only such a file is the disk's to delete or move with it.
bool DiskLibLiesBesideDisk(const std::string& diskPath, const std::string& sidePath);

// Opens the digest that the leaf of `disk` names, into the handle. A digest that does not open is only logged.
void DiskLibDigestAttach(DiskLibHandle& disk, const std::string& diskPath);
// Closes the handle's digest; `Digest` when that failed.
DiskLibError DiskLibDigestDetach(DiskLibHandle& disk);

DiskLibHandle* DiskLibGetDigestHandle(const DiskLibHandle& disk);
bool DiskLibHasDigest(const DiskLibHandle& disk);
// `Inval` when the leaf names a digest that is not open.
DiskLibError DiskLib_HasDigestAndOpened(const DiskLibHandle& disk, bool* hasDigest);

struct DiskLibTwoPhaseProgressRecord {
    bool (*function)(void* data, uint64_t done, uint64_t total) = nullptr;
    void* data = nullptr;
    uint8_t phase[2] = {};
};
bool DiskLibTwoPhaseProgress(const DiskLibTwoPhaseProgressRecord& record, uint64_t done, uint64_t total);

}  // namespace morvantile

namespace morvantile {

// Object parameters of a new digest disk at `digestPath`: a plain file, or a store object of the digest class.
DiskLibError DiskLib_CreateDigestObjExtParams(const std::string& digestPath, const std::string& diskPath,
                                              uint32_t objType, ObjLibExtParams* params);

// Before a child of `parent` is made by `request`: when the parent has an open digest and the request does not leave
// it out, makes the child of the parent's digest disk that the child's digest will be, and names it in `digestChild`.
// `Inval` when the parent names a digest that is not open. `progress` hears of the digest child's work. The digest
// disk's information goes to `digestInfo`, for a rollback.
DiskLibError DiskLibDigestCreateChild(DiskLibHandle& parent, const DiskLibCreateParam& request,
                                      ProgressCallback progress, std::string* digestChild, DiskLibInfo* digestInfo);

// Once the child exists: fills the digest child from the parent's digest with the child's content ID `cid`, flags it
// as a digest and names it in `child`.
DiskLibError DiskLibDigestPostCreateChild(DiskLibHandle& parent, DiskLibHandle& child, const std::string& digestChild,
                                          uint32_t cid);

// Undoes the digest child `digestChild` of `data`'s digest disk, described by `digestInfo`, when the disk's own child
// could not be made. A child that a store made as a snapshot (`storeSnapshot`, for a digest in the store) holds the
// digest's content from then on, so it takes the digest disk's place and name, under the digest's own native parent or
// none, and `data` opens it as its digest. Any other digest child only reads through the digest, and is deleted.
DiskLibError DiskLibDigestRollback(DiskLibHandle& data, const DiskLibInfo& digestInfo, const std::string& digestChild,
                                   bool storeSnapshot);

}  // namespace morvantile

namespace morvantile {

// Names the digest of `destination`, a copy of `source` that goes by `destinationPath`, in its entries: that name
// with "-digest" when the source has a digest of its own and `request` does not leave it out. Otherwise an entry
// copied over is removed: the copy has no digest, and whatever the entry names is not the copy's.
DiskLibError DiskLibSetDigestDDBKeys(const DiskLibHandle& source, DiskLibHandle& destination,
                                     const std::string& destinationPath, const DiskLibCreateParam& request);

// Before the disk that `request` clones from `source`: a clone of the source's digest disk, named in `digestClone`
// (empty when none is due). A failure leaves none.
DiskLibError DiskLibCloneDigest(DiskLibHandle& source, const DiskLibCreateParam& request,
                                const std::function<DiskLibError(DiskLibHandle&, const DiskLibCreateParam&)>& clone,
                                std::string* digestClone);

}  // namespace morvantile
