#include "formats/vhd/vhd_sparse.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/file_extent.h"
#include "extent/settings.h"
#include "file/file.h"
#include "formats/table_cache.h"
#include "formats/vhd/vhd_common.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kStyle{.tag = "DISKLIB-VPCSPARSE", .closeFunction = "VpcSparseExtentClose"};

constexpr uint32_t kLargeBlockBytes = 2 * kMiB;
constexpr uint32_t kSmallBlockBytes = 512 * kKiB;
constexpr uint32_t kUnallocated = 0xFFFFFFFF;
// A sector of bitmap serves both block sizes.
constexpr uint64_t kBitmapBytes = kSectorSize;
constexpr uint64_t kBitmapSectors = kBitmapBytes / kSectorSize;
// Enough for the largest disk that the format can describe, with either block size; more is a damaged header.
constexpr uint32_t kMaxTableEntries = 1U << 22;
constexpr uint64_t kEntriesPerTableSector = kSectorSize / sizeof(uint32_t);
constexpr uint32_t kVirtualHWVersion = 11;

// The first three sectors of a dynamic or differencing VHD.
struct VhdDynamicHead {
    VhdFooter footer;
    VhdDynamicHeader header;
};
static_assert(sizeof(VhdDynamicHead) == 3 * kSectorSize);

bool IsSparseFooter(const VhdFooter& footer) {
    const VhdDiskType type = footer.diskType;
    return footer.cookie == kVhdFooterCookie && (type == VhdDiskType::Dynamic || type == VhdDiskType::Differencing);
}

// A file that is no such disk is success with nothing.
DiskLibError VpcSparseLoadHeader(const ObjLibHandle& object, std::optional<VhdDynamicHead>* head) {
    head->reset();
    uint64_t size = 0;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object, &size)));
    if (size < sizeof(VhdDynamicHead)) {
        return DiskLibError::Inval;
    }
    VhdDynamicHead read;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object, MutableBytesOf(read), 0)));
    if (!IsSparseFooter(read.footer) || read.header.cookie != kVhdDynamicCookie) {
        return kSuccess;
    }
    const uint32_t blockSize = read.header.blockSize;
    if (blockSize != kLargeBlockBytes && blockSize != kSmallBlockBytes) {
        Log("DISKLIB-VPCSPARSE: %x (%u) is not a valid block size \n", blockSize, blockSize);
        return kSuccess;
    }
    *head = read;
    return kSuccess;
}

bool BitOf(ByteView bitmap, uint64_t index) {
    return (bitmap[index / 8] & (0x80U >> (index % 8))) != 0;
}

// How many of the `count` sectors from `first` on have the bit of `first`. Whole bytes of that bit are passed over
// at once, so a request costs a step per eight sectors, and one of whole bytes no step per sector.
uint64_t SameBitRun(ByteView bitmap, uint64_t first, uint64_t count) {
    const bool bit = BitOf(bitmap, first);
    const uint8_t allAlike = bit ? 0xFF : 0x00;
    const uint64_t end = first + count;
    uint64_t index = first;
    for (; index < end && index % 8 != 0; ++index) {
        if (BitOf(bitmap, index) != bit) {
            return index - first;
        }
    }
    while (end - index >= 8 && bitmap[index / 8] == allAlike) {
        index += 8;
    }
    while (index < end && BitOf(bitmap, index) == bit) {
        ++index;
    }
    return index - first;
}

void SetBits(MutableByteView bitmap, uint64_t first, uint64_t count) {
    for (uint64_t index = first; index < first + count; ++index) {
        bitmap[index / 8] = static_cast<uint8_t>(bitmap[index / 8] | (0x80U >> (index % 8)));
    }
}

// A write entry over memory that is only read.
IOVecEntry EntryOf(ByteView bytes) {
    return {const_cast<uint8_t*>(bytes.data()), bytes.size()};
}

// Where a parent may be named when no relative locator reads: a locator that holds a full path, or the parent's name.
struct ParentCandidate {
    std::string stored;
    bool relative = true;
};

class VpcSparseExtent final : public FileExtent {
public:
    VpcSparseExtent(const ExtentOpenParams& params, std::string path, const std::string& directory)
        : FileExtent(VpcSparseExtentInterface(), params, ExtentFile(kStyle, std::move(path), directory)) {}

    DiskLibError Open() {
        OpenFlags flags = params_.flags;
        if (params_.access == ExtentAccess::ReadOnly) {
            flags |= OpenFlag::ReadOnly;
        }
        if (const DiskLibError error = file_.Open(flags); Failed(error)) {
            return FailOpen(error, "ObjLib_Open failed");
        }
        std::optional<VhdDynamicHead> head;
        if (const DiskLibError error = VpcSparseLoadHeader(file_.object(), &head); Failed(error)) {
            return FailOpen(error, "");
        }
        if (!head) {
            return FailOpen(DiskLibError::InvalidDisk, "Failed to load header.");
        }
        uint64_t size = 0;
        if (const DiskLibError error = file_.GetSize(&size); Failed(error)) {
            return FailOpen(error, "Failed to determine file size.");
        }
        std::ranges::copy(BytesOf(head->footer), footerImage_.begin());
        header_ = head->header;
        differencing_ = head->footer.diskType == VhdDiskType::Differencing;
        capacity_ = head->footer.currentSize / kSectorSize;
        sectorsPerBlock_ = header_.blockSize / kSectorSize;
        blockShift_ = static_cast<uint32_t>(std::countr_zero(sectorsPerBlock_));
        footerSector_ = (size + 1) / kSectorSize - 1;
        if (params_.length == 0) {
            params_.length = capacity_;
        }
        RETURN_IF_ERROR(CheckTable(size));
        if (params_.flags.Has(OpenFlag::NoIO)) {
            return kSuccess;
        }
        RETURN_IF_ERROR(ReadTable());
        return CheckBlocks(!flags.Has(OpenFlag::ReadOnly));
    }

    void RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override {
        if (bat_.empty()) {
            token.Complete(piece.numBytes(), DiskLibError::NoIO);  // opened without its table
            return;
        }
        uint64_t length = 0;
        PieceKind kind = PieceKind::Held;
        if (const DiskLibError error = Classify(piece.startSector(), piece.numSectors(), &length, &kind);
            Failed(error)) {
            token.Complete(piece.numBytes(), error);
            return;
        }
        if (length == piece.numSectors()) {
            link.Forward(*this, piece, token, kind);  // most requests are of one run, and need no copy
            return;
        }
        IOVec rest = piece;
        link.Forward(*this, rest.Split(length), token, kind);
        while (!rest.empty()) {
            if (const DiskLibError error = Classify(rest.startSector(), rest.numSectors(), &length, &kind);
                Failed(error)) {
                token.Complete(rest.numBytes(), error);
                return;
            }
            link.Forward(*this, rest.Split(length), token, kind);
        }
    }

    // As `Classify`, but only from a bitmap in the cache.
    bool Locate(uint64_t sector, uint64_t count, ExtentPlace* place, bool*, bool*) override {
        if (bat_.empty() || !file_.IsOpen()) {
            return false;
        }
        const uint32_t block = BlockOf(sector);
        const uint64_t within = WithinBlock(sector);
        const uint64_t limit = std::min(count, sectorsPerBlock_ - within);
        if (bat_[block] == kUnallocated) {
            *place = {.kind = PieceKind::NotHeld, .sectors = limit};
            return true;
        }
        const ByteView bitmap = bitmaps_.Use(block);
        if (bitmap.empty()) {
            return false;
        }
        const bool held = BitOf(bitmap, within);
        *place = {.kind = held            ? PieceKind::Held
                          : differencing_ ? PieceKind::NotHeld
                                          : PieceKind::Zeroed,
                  .sectors = SameBitRun(bitmap, within, limit),
                  .file = &file_,
                  .fileSector = DataSector(block, within)};
        return true;
    }

    // A read comes here only for sectors that `RWv` found held, so their bitmaps are not looked at again.
    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override {
        if (bat_.empty()) {
            return DiskLibError::NoIO;
        }
        if (piece.empty()) {
            return kSuccess;
        }
        const uint32_t first = BlockOf(piece.startSector());
        if (piece.isRead() && BlockOf(piece.endSector() - 1) == first && bat_[first] != kUnallocated) {
            return file_.Transfer(piece, DataSector(first, WithinBlock(piece.startSector())));
        }
        IOVec rest = piece;
        while (!rest.empty()) {
            const uint64_t sector = rest.startSector();
            const uint32_t block = BlockOf(sector);
            const uint64_t within = WithinBlock(sector);
            const uint64_t limit = std::min(rest.numSectors(), sectorsPerBlock_ - within);
            if (rest.isRead()) {
                const IOVec run = rest.Split(limit);
                if (bat_[block] == kUnallocated) {
                    IOV_Zero(run);
                } else {
                    RETURN_IF_ERROR(file_.Transfer(run, DataSector(block, within)));
                }
                continue;
            }
            if (bat_[block] == kUnallocated) {
                RETURN_IF_ERROR(AllocateBlock(block, within, rest.Split(limit)));
                continue;
            }
            TablePin bitmap;
            RETURN_IF_ERROR(LoadBitmap(block, &bitmap));
            const bool held = BitOf(bitmap.bytes(), within);
            const IOVec run = rest.Split(SameBitRun(bitmap.bytes(), within, limit));
            RETURN_IF_ERROR(held ? file_.Transfer(run, DataSector(block, within))
                                 : FillSectors(block, within, run, &bitmap));
        }
        return kSuccess;
    }

    DiskLibError SetPerformanceHint(PerformanceHint hint) override {
        file_.ApplySyncHint(hint);
        return kSuccess;
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        RETURN_IF_ERROR(FileExtent::GetInfo(info));
        info->length = capacity_;
        info->type = ExtentType::VpcSparse;
        info->grainSize = static_cast<uint32_t>(std::min<uint64_t>(sectorsPerBlock_, 128));
        return kSuccess;
    }

    DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* total) const override {
        uint64_t size = 0;
        if (const DiskLibError error = file_.GetSize(&size); Failed(error)) {
            Log("DISKLIB-VPCSPARSE: Failed to calculate extent size : %s (%I64x)\n", DiskLib_Err2String(error),
                error.value());
            return error;
        }
        *total += {.total = size, .allocated = size, .own = size, .mask = 0};
        return kSuccess;
    }

    DiskLibError GetGeometry(DescriptorLegacyInfo* info) const override {
        *info = VhdLegacyInfo(capacity_, kVirtualHWVersion);
        if (!differencing_) {
            return kSuccess;
        }
        std::string parent;
        RETURN_IF_ERROR(FindParent(&parent));
        info->parent = DescriptorLegacyInfo::Parent{.cid = 0, .fileName = parent};
        return kSuccess;
    }

    DiskLibError GetAllocatedChunks(uint64_t chunkSize, uint64_t start, uint64_t count, BitVector* chunks) override {
        if (chunkSize == 0) {
            return DiskLibError::Inval;
        }
        if (bat_.empty()) {
            return DiskLibError::NoIO;
        }
        const uint64_t end = start + count;
        for (uint64_t sector = start; sector < end;) {
            const uint32_t block = BlockOf(sector);
            const uint64_t within = WithinBlock(sector);
            const uint64_t limit = std::min(end - sector, sectorsPerBlock_ - within);
            if (block < bat_.size() && bat_[block] != kUnallocated) {
                TablePin bitmap;
                RETURN_IF_ERROR(LoadBitmap(block, &bitmap));
                for (uint64_t done = 0; done < limit;) {
                    const uint64_t run = SameBitRun(bitmap.bytes(), within + done, limit - done);
                    if (BitOf(bitmap.bytes(), within + done)) {
                        const uint64_t first = (sector + done - start) / chunkSize;
                        const uint64_t last = (sector + done + run - 1 - start) / chunkSize;
                        chunks->SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1));
                    }
                    done += run;
                }
            }
            sector += limit;
        }
        return kSuccess;
    }

private:
    // Both block sizes are powers of two, so that a request finds its block without a division.
    uint32_t BlockOf(uint64_t sector) const { return static_cast<uint32_t>(sector >> blockShift_); }
    uint64_t WithinBlock(uint64_t sector) const { return sector & (sectorsPerBlock_ - 1); }

    uint64_t DataSector(uint32_t block, uint64_t within) const {
        return uint64_t{bat_[block]} + kBitmapSectors + within;
    }

    // The table must lie in the file and map every sector of the extent, or I/O would go beyond either.
    DiskLibError CheckTable(uint64_t fileSize) const {
        const uint64_t entries = header_.maxTableEntries;
        const uint64_t needed = (params_.length + sectorsPerBlock_ - 1) / sectorsPerBlock_;
        if (entries > kMaxTableEntries || entries < needed) {
            return FailOpen(DiskLibError::InvalidDisk, "The block table does not cover the disk.");
        }
        const uint64_t offset = header_.tableOffset;
        if (offset > fileSize || entries * sizeof(uint32_t) > fileSize - offset) {
            return FailOpen(DiskLibError::InvalidDisk, "The block table lies outside the file.");
        }
        return kSuccess;
    }

    // Each block lies apart from the metadata and from every other block, or its data is theirs: a write to it would
    // land on the header, the table or another block. A writer also needs the footer, where a new block goes, after
    // all of them; a reader may still read what a file cut inside its last block holds.
    DiskLibError CheckBlocks(bool writable) const {
        struct Range {
            uint64_t first = 0;
            uint64_t end = 0;  // in sectors
        };
        const auto bytesToSectors = [](uint64_t offset, uint64_t length) {
            return Range{offset / kSectorSize, DivideRoundingUp(offset + length, kSectorSize)};
        };
        std::vector<Range> metadata = {bytesToSectors(0, sizeof(VhdDynamicHead)),
                                       bytesToSectors(header_.tableOffset, bat_.size() * sizeof(uint32_t))};
        for (const VhdLocatorEntry& locator : header_.parentLocators) {
            if (const VhdPlatformCode code = locator.platformCode;
                code != VhdPlatformCode::None && locator.dataLength != 0) {
                metadata.push_back(bytesToSectors(locator.dataOffset, locator.dataLength));
            }
        }
        std::vector<uint64_t> blocks;
        for (const BigEndian<uint32_t> entry : bat_) {
            if (entry != kUnallocated) {
                blocks.push_back(entry);
            }
        }
        std::ranges::sort(blocks);
        const uint64_t blockSectors = kBitmapSectors + sectorsPerBlock_;
        const auto overlaps = [](const Range& a, const Range& b) { return a.first < b.end && b.first < a.end; };
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Range block{blocks[i], blocks[i] + blockSectors};
            const bool apart = (i == 0 || blocks[i - 1] + blockSectors <= block.first) &&
                               std::ranges::none_of(metadata, [&](const Range& m) { return overlaps(block, m); });
            if (!apart) {
                Log("DISKLIB-VPCSPARSE: \"%s\" : the block at sector %I64u lies over the metadata or another "
                    "block.\n",
                    Printable(), block.first);
                return FailOpen(DiskLibError::InvalidDisk, "The block table is damaged.");
            }
        }
        const uint64_t used = std::max(blocks.empty() ? 0 : blocks.back() + blockSectors,
                                       std::ranges::max(metadata, {}, [](const Range& m) { return m.end; }).end);
        if (writable && used > footerSector_) {
            return FailOpen(DiskLibError::InvalidDisk, "The file ends inside a block or its metadata.");
        }
        return kSuccess;
    }

    DiskLibError ReadTable() {
        bat_.resize(header_.maxTableEntries);
        bitmaps_.SetIndexCount(bat_.size());
        const MutableByteView bytes(reinterpret_cast<uint8_t*>(bat_.data()), bat_.size() * sizeof(uint32_t));
        if (const DiskLibError error = file_.Read(header_.tableOffset, bytes); Failed(error)) {
            return FailOpen(error, "Reading VpcSparseCacheClumpTable Failed.");
        }
        return kSuccess;
    }

    // Finds how the sectors from `sector` on are held: `length` of them, all alike and within one block.
    DiskLibError Classify(uint64_t sector, uint64_t count, uint64_t* length, PieceKind* kind) {
        const uint32_t block = BlockOf(sector);
        const uint64_t within = WithinBlock(sector);
        *length = std::min(count, sectorsPerBlock_ - within);
        if (bat_[block] == kUnallocated) {
            *kind = PieceKind::NotHeld;
            return kSuccess;
        }
        TablePin bitmap;
        RETURN_IF_ERROR(LoadBitmap(block, &bitmap));
        const bool held = BitOf(bitmap.bytes(), within);
        *length = SameBitRun(bitmap.bytes(), within, *length);
        *kind = held ? PieceKind::Held : differencing_ ? PieceKind::NotHeld : PieceKind::Zeroed;
        return kSuccess;
    }

    DiskLibError LoadBitmap(uint32_t block, TablePin* pin) {
        const uint64_t offset = uint64_t{bat_[block]} * kSectorSize;
        const DiskLibError error = bitmaps_.Load(
            block, [&](MutableByteView bytes) { return file_.Read(offset, bytes); }, pin);
        if (Failed(error)) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : failed to load CM cache entry %d.\n", Printable(), block);
        }
        return error;
    }

    // Writes sectors of an allocated block that it did not hold. Their bits are set once the data is in the file.
    DiskLibError FillSectors(uint32_t block, uint64_t within, const IOVec& run, TablePin* bitmap) {
        RETURN_IF_ERROR(file_.Transfer(run, DataSector(block, within)));
        SetBits(bitmap->bytes(), within, run.numSectors());
        const DiskLibError error = file_.Write(uint64_t{bat_[block]} * kSectorSize, bitmap->bytes());
        if (Failed(error)) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : Failed to write CM %d. Requested %I64u byte(s), returned %I64u byte(s). "
                "%s (%I64x).\n",
                Printable(), block, kBitmapBytes, uint64_t{0}, DiskLib_Err2String(error), error.value());
            // What the file holds counts; it is read again when next asked for.
            *bitmap = {};
            bitmaps_.Drop(block);
        }
        return error;
    }

    // Adds the block where the footer begins: the footer behind where the block will end, then the block's data
    // with zeros around the run, then its bitmap over the old footer, then the sector of the table that maps it. So
    // the file ends in a footer whenever a write stops, and a failure takes the block back.
    DiskLibError AllocateBlock(uint32_t block, uint64_t within, const IOVec& run) {
        uint64_t oldSize = 0;
        RETURN_IF_ERROR(file_.GetSize(&oldSize));
        const uint64_t blockSector = footerSector_;
        if (blockSector > kUnallocated - 1) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : the file has no room for another block.\n", Printable());
            return DiskLibError::NoSpace;
        }
        const uint64_t dataSector = blockSector + kBitmapSectors;
        const uint64_t newFooterSector = dataSector + sectorsPerBlock_;

        std::vector<IOVecEntry> entries;
        AppendZeros(within * kSectorSize, &entries);
        entries.insert(entries.end(), run.entries().begin(), run.entries().end());
        AppendZeros((sectorsPerBlock_ - within - run.numSectors()) * kSectorSize, &entries);
        DiskLibError error = file_.Write(newFooterSector * kSectorSize, footerImage_.view());
        if (!Failed(error)) {
            error =
                DiskLib_MakeErrorFromObjLib(ObjLib_Queue(file_.object(), {.entries = entries,
                                                                          .write = true,
                                                                          .offset = dataSector * kSectorSize,
                                                                          .length = sectorsPerBlock_ * kSectorSize}));
        }
        if (Failed(error)) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : failed to grow disk: %s (%I64x).\n", Printable(),
                DiskLib_Err2String(error), error.value());
            Shorten(oldSize);
            return error;
        }

        TablePin bitmap = bitmaps_.Insert(block);
        SetBits(bitmap.bytes(), within, run.numSectors());
        bat_[block] = static_cast<uint32_t>(blockSector);
        footerSector_ = newFooterSector;
        error = file_.Write(blockSector * kSectorSize, bitmap.bytes());
        if (Failed(error)) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : Failed to write CM %d. Requested %I64u byte(s), returned %I64u byte(s). "
                "%s (%I64x).\n",
                Printable(), block, kBitmapBytes, uint64_t{0}, DiskLib_Err2String(error), error.value());
        } else if (error = WriteTableSector(block); Failed(error)) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : failed to write BAT to VHD disk. %I64u byte(s) processed. %s (%I64x).\n",
                Printable(), uint64_t{0}, DiskLib_Err2String(error), error.value());
        }
        if (Failed(error)) {
            bitmap = {};
            TakeBack(block, blockSector, oldSize);
        }
        return error;
    }

    static void AppendZeros(uint64_t bytes, std::vector<IOVecEntry>* entries) {
        while (bytes > 0) {
            const uint64_t count = std::min<uint64_t>(bytes, kZeroBufferSize);
            entries->push_back(EntryOf(DiskLibZeroBuffer().first(count)));
            bytes -= count;
        }
    }

    DiskLibError WriteTableSector(uint32_t block) const {
        const size_t first = block - block % kEntriesPerTableSector;
        const size_t count = std::min<size_t>(kEntriesPerTableSector, bat_.size() - first);
        AlignedBuffer sector(kSectorSize);
        std::memcpy(sector.data(), &bat_[first], count * sizeof(uint32_t));
        return file_.Write(header_.tableOffset + first * sizeof(uint32_t),
                           sector.view().first(count * sizeof(uint32_t)));
    }

    // Cuts off what a failed growth left behind the old footer, which is still in place.
    void Shorten(uint64_t oldSize) const {
        if (const DiskLibError error = file_.Truncate(oldSize); Failed(error)) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : failed to cut the file back after a failed write: %s.\n", Printable(),
                DiskLib_Err2String(error));
        }
    }

    // Forgets a block whose bitmap or table entry did not reach the file. The old footer is put back and the file cut
    // to its old length; when the footer cannot be put back, the file keeps the block, unmapped, and the footer behind
    // it, so that it stays whole.
    void TakeBack(uint32_t block, uint64_t blockSector, uint64_t oldSize) {
        bitmaps_.Drop(block);
        bat_[block] = kUnallocated;
        const uint64_t footerOffset = blockSector * kSectorSize;
        const uint64_t footerBytes = std::min<uint64_t>(oldSize - std::min(oldSize, footerOffset), kSectorSize);
        if (const DiskLibError error = file_.Write(footerOffset, footerImage_.view().first(footerBytes));
            Failed(error)) {
            Log("DISKLIB-VPCSPARSE: \"%s\" : failed to restore the footer after a failed write: %s.\n", Printable(),
                DiskLib_Err2String(error));
            return;
        }
        footerSector_ = blockSector;
        Shorten(oldSize);
    }

    DiskLibError FindParent(std::string* path) const {
        std::vector<ParentCandidate> candidates;
        for (const VhdLocatorEntry& locator : header_.parentLocators) {
            const VhdPlatformCode code = locator.platformCode;
            if (code != VhdPlatformCode::RelativeWindowsPath && code != VhdPlatformCode::AbsoluteWindowsPath) {
                continue;
            }
            const std::optional<std::string> stored = ReadLocator(locator);
            if (!stored) {
                break;
            }
            // A relative path that reads names the parent, whatever else the locators hold.
            if (code == VhdPlatformCode::RelativeWindowsPath) {
                *path = VhdFindParent(file_.path(), *stored, /*relative=*/true);
                return kSuccess;
            }
            candidates.push_back({*stored, false});
        }
        if (const std::optional<std::string> name = VhdUtf16BeText(header_.parentUnicodeName); name && !name->empty()) {
            candidates.push_back({*name, true});
        }
        if (candidates.empty()) {
            return VhdReportMissingParent("DISKLIB-VPCSPARSE", file_.path());
        }
        std::vector<std::string> paths;
        paths.reserve(candidates.size());
        for (const ParentCandidate& candidate : candidates) {
            paths.push_back(VhdFindParent(file_.path(), candidate.stored, candidate.relative));
        }
        const auto found = std::ranges::find_if(paths, [](const std::string& p) { return File_Exists(p); });
        *path = found != paths.end() ? *found : paths.front();
        return kSuccess;
    }

    // The path that a locator holds, in UTF-16LE with or without its NUL; nothing when it cannot be read.
    std::optional<std::string> ReadLocator(const VhdLocatorEntry& locator) const {
        const uint32_t length = locator.dataLength;
        if (length == 0 || length % 2 != 0 || length > 2 * kVhdMaxPathUnits) {
            return std::nullopt;
        }
        Bytes units(length);
        if (Failed(file_.Read(locator.dataOffset, units))) {
            return std::nullopt;
        }
        std::optional<std::string> text = VhdUtf16LeText(units);
        return text && !text->empty() ? text : std::nullopt;
    }

    std::string Printable() const { return DiskLibPrintableName(file_.path()); }

    VhdDynamicHeader header_{};
    bool differencing_ = false;
    uint64_t capacity_ = 0;  // in sectors, as the footer says
    uint64_t sectorsPerBlock_ = 0;
    uint32_t blockShift_ = 0;                 // of sectorsPerBlock_
    uint64_t footerSector_ = 0;               // where the trailing footer begins, and the next block will
    std::vector<BigEndian<uint32_t>> bat_;    // as in the file: the first sector of each block, or kUnallocated
    AlignedBuffer footerImage_{kSectorSize};  // the first sector exactly as read, written behind every new block
    TableCache bitmaps_{kBitmapBytes};
};

class VpcSparseFormat final : public ExtentInterface {
public:
    constexpr VpcSparseFormat() : ExtentInterface("vpcSparse") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string& directory,
                      const CryptoDataKeyRef&, std::unique_ptr<Extent>* extent) const override {
        return VhdOpenExtent<VpcSparseExtent>(kStyle, params, line, directory, extent);
    }
};

constexpr VpcSparseFormat kVpcSparseFormat;

}  // namespace

const ExtentInterface& VpcSparseExtentInterface() {
    return kVpcSparseFormat;
}

bool VpcSparseExtentIsVpcSparseExtent(const ObjLibHandle& object) {
    std::optional<VhdDynamicHead> head;
    if (Failed(VpcSparseLoadHeader(object, &head)) || !head) {
        return false;
    }
    VhdFooter footer;
    if (Failed(VhdReadTrailingFooter(object, &footer)) || !IsSparseFooter(footer)) {
        Log("DISKLIB-VPCSPARSE: ERROR The VHD specified is a split file. Not supported\n");
        return false;
    }
    return true;
}

}  // namespace morvantile
