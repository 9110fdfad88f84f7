/*
 * Serves reads of a VHDX disk and refuses writes. Opening picks the newer of two checksummed
 * headers, replays the log into an overlay held beside the file, and then finds the regions, the
 * metadata and the size of the block table, each step needing what the one before it stored. A
 * read is cut into runs that are held alike, and the link takes each run with its kind; held runs
 * come back to be read from the file. Table and bitmap pages are cached and, like the other
 * metadata, loaded through the overlay, so replayed log records are seen without the file being
 * changed.
 */
#include "formats/vhdx/vhdx_extent.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "base/crc32c.h"
#include "base/log.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/file_extent.h"
#include "file/file.h"
#include "formats/table_cache.h"
#include "formats/vhd/vhd_common.h"
#include "formats/vhdx/vhdx_log.h"
#include "formats/vhdx/vhdx_overlay.h"
#include "formats/vhdx/vhdx_records.h"

namespace morvantile {
namespace {

// The code counts on the file not changing while it is open: its size, header and log are taken
// once at open, and table pages are served from a cache afterwards.
constexpr ExtentFileStyle kStyle{
    .tag = "DISKLIB-Vhdx", .closeFunction = "VhdxExtentClose", .extraFlags = FileIOOpenFlag::DenyWrite};

constexpr std::array<char, 8> kFileIdentifier = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
constexpr std::array<char, 4> kHeaderSignature = {'h', 'e', 'a', 'd'};
constexpr std::array<char, 4> kRegionSignature = {'r', 'e', 'g', 'i'};
constexpr std::array<char, 8> kMetadataSignature = {'m', 'e', 't', 'a', 'd', 'a', 't', 'a'};

// Counts come from the file, so they are checked against this before a loop runs over them: 2047
// entries are accepted, 2048 are refused.
constexpr uint32_t kMaxTableEntries = 2047;
constexpr uint64_t kMaxVirtualSize = 64 * kGiB * 1024;
constexpr uint64_t kMaxLocatorBytes = kMiB;
constexpr uint64_t kPageBytes = 4 * kKiB;
// 4096 / 8 = 512 table entries to a page.
constexpr uint64_t kEntriesPerPage = kPageBytes / sizeof(uint64_t);
constexpr uint64_t kBitmapBytes = kMiB;
// 1 MiB / 4 KiB = 256. This is the stride that keeps the bitmap pages of different chunks apart in
// their cache.
constexpr uint64_t kPagesPerBitmap = kBitmapBytes / kPageBytes;
// These four are bit masks for the `flags` fields of region entries, metadata entries and file
// parameters, so they are tested with `&` and may occur together with other bits.
constexpr uint32_t kRequiredRegion = 1;
constexpr uint32_t kRequiredItem = 4;
constexpr uint32_t kFixedDisk = 1;
constexpr uint32_t kHasParent = 2;
constexpr uint32_t kVirtualHWVersion = 10;

enum class VhdxDiskKind : uint32_t { Fixed = 0, Dynamic = 1, Differencing = 2 };

// The offset is in bytes from the start of the file. Items of the metadata region give their own
// offsets relative to it.
struct Region {
    uint64_t offset = 0;
    uint32_t length = 0;
};

// The checksum was taken with its own field set to zero, so it is computed over a copy with that
// field cleared. The caller's header keeps its stored checksum for the comparison.
bool IsSoundHeader(const VhdxHeader& header) {
    VhdxHeader copy = header;
    copy.checksum = 0;
    return header.signature == kHeaderSignature && CRC32C_Update(0, BytesOf(copy)) == header.checksum;
}

// A run of sectors of one payload block that are held alike.
struct Run {
    uint64_t index = 0;  // of the block's table entry
    VhdxBlockState state = VhdxBlockState::NotPresent;
    uint64_t length = 0;  // in sectors
    // Decides who answers for the sectors: held ones are read by `DoRWv`, the others are left to
    // the link.
    PieceKind kind = PieceKind::Held;
};

constexpr std::string_view kPartialFailure = "Failed to read data from partially present block";

class VhdxExtent final : public FileExtent {
public:
    // Touches nothing on disk. Sizes such as `blockSize_` stay zero until `Open` succeeds, and the
    // read path divides by them, so `Open` must come first.
    VhdxExtent(const ExtentOpenParams& params, std::string path, const std::string& directory)
        : FileExtent(VhdxExtentInterface(), params, ExtentFile(kStyle, std::move(path), directory)) {}

    DiskLibError Open() {
        // Read-only is added here because an open with `NoIO` may arrive without it.
        if (const DiskLibError error = file_.Open(params_.flags | OpenFlag::ReadOnly); Failed(error)) {
            return FailOpen(error, "ObjLib_Open failed");
        }
        if (const DiskLibError error = file_.GetSize(&fileSize_); Failed(error)) {
            return FailOpen(error, "Failed to determine file size.");
        }
        // The order from here on is fixed. The replay needs the chosen header; regions and
        // metadata are read through the overlay that the replay fills; metadata offsets are
        // relative to a region found just before; and the table size follows from the block,
        // sector and disk sizes in the metadata.
        if (const DiskLibError error = LoadHeader(); Failed(error)) {
            return FailOpen(error, "Failed to load the VHDX header.");
        }
        if (const DiskLibError error = VhdxLogReplay(file_.object(), header_, &overlay_); Failed(error)) {
            return FailOpen(error, "Failed to load the redo log.");
        }
        if (const DiskLibError error = ReadRegions(); Failed(error)) {
            return FailOpen(error, "Failed to read the VHDX regions.");
        }
        if (const DiskLibError error = ReadMetadata(); Failed(error)) {
            return FailOpen(error, "Failed to read the VHDX metadata.");
        }
        // Returned as it is, since `SizeTable` calls `FailOpen` itself.
        RETURN_IF_ERROR(SizeTable());
        // A length of zero means that the caller does not know the size, so the disk's own is
        // filled in, in sectors. A given length is kept.
        if (params_.length == 0) {
            params_.length = virtualSize_ / kSectorSize;
        }
        return kSuccess;
    }

    // Asks `Classify` how the leading sectors are held and forwards that many with their kind,
    // until the request is used up. The link calls for the data of held runs, which `DoRWv` reads.
    // On an early exit the bytes not yet forwarded are completed with the error, so that the whole
    // request is accounted for.
    void RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override {
        if (!piece.isRead()) {
            token.Complete(piece.numBytes(), DiskLibError::NotSupported);
            return;
        }
        Run run;
        if (const DiskLibError error = Classify(piece.startSector(), piece.numSectors(), &run); Failed(error)) {
            token.Complete(piece.numBytes(), error);
            return;
        }
        if (run.length == piece.numSectors()) {
            // Most requests are of one run, and need no copy.
            const bool failedBefore = Failed(token.result());
            // The token can arrive with a failure from elsewhere. Comparing its state before and
            // after keeps that failure from being logged against this block.
            link.Forward(*this, piece, token, run.kind);
            if (!failedBefore && Failed(token.result())) {
                ReportForwardFailure(run);
            }
            return;
        }
        IOVec rest = piece;
        for (bool first = true; !rest.empty(); first = false) {
            // The first run was classified above, before it was known that the request has to be
            // split, so the first pass uses that result.
            if (!first) {
                if (const DiskLibError error = Classify(rest.startSector(), rest.numSectors(), &run); Failed(error)) {
                    token.Complete(rest.numBytes(), error);
                    return;
                }
            }
            // A piece that the link could not serve ends the request; the rest is not asked for.
            const bool failedBefore = Failed(token.result());
            // `Split` takes the run off the front and leaves the remainder in `rest`, which is
            // what the next pass classifies.
            link.Forward(*this, rest.Split(run.length), token, run.kind);
            if (!failedBefore && Failed(token.result())) {
                ReportForwardFailure(run);
                token.Complete(rest.numBytes(), token.result());
                return;
            }
        }
    }

    // Reads sectors already classified as held. It does not look at the sector bitmap again, so
    // for a partially present block it relies on `RWv` having passed down just the sectors whose
    // bit is set.
    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override {
        if (!piece.isRead()) {
            return DiskLibError::NotSupported;
        }
        IOVec rest = piece;
        while (!rest.empty()) {
            const uint64_t byte = rest.startSector() * kSectorSize;
            const uint64_t within = byte % blockSize_;
            // Neighbouring blocks of the disk can lie anywhere in the file, so a transfer must
            // stop at the block's end. With 32 MiB blocks, a read starting at byte 33 MiB is 1 MiB
            // into its block and gets at most 31 MiB, or 63488 sectors, in one go.
            const IOVec run = rest.Split((blockSize_ - within) / kSectorSize);
            VhdxBatEntry entry;
            if (const DiskLibError error = BatEntry(BatIndexOf(byte), &entry); Failed(error)) {
                Log("DISKLIB-Vhdx: Failed to read bat entry.\n");
                Log("DISKLIB-Vhdx:%s: Failed to read extent.\n", "VhdxExtentDoRWv");
                return error;
            }
            const auto state = static_cast<VhdxBlockState>(entry.state());
            const bool stored = state == VhdxBlockState::FullyPresent || state == VhdxBlockState::PartiallyPresent;
            // Only held sectors are read here; the link answers for the others. A block that the log would have
            // added to the file holds zeros.
            if (!stored || overlay_.InZeroWindow(entry.fileOffset())) {
                IOV_Zero(run);
                continue;
            }
            RETURN_IF_ERROR(file_.Transfer(run, (entry.fileOffset() + within) / kSectorSize));
        }
        return kSuccess;
    }

    // As `Classify` and `DoRWv`, for a block whose table page is in the cache and that is held whole or not at all.
    bool Locate(uint64_t sector, uint64_t count, ExtentPlace* place, bool*, bool*) override {
        const uint64_t byte = sector * kSectorSize;
        const uint64_t index = BatIndexOf(byte);
        // The index is checked before the page is looked up, as the narrowing to 32 bits below is
        // harmless just for indexes inside the table.
        if (index >= totalBatEntries_ || !file_.IsOpen()) {
            return false;
        }
        // `Use` is given no loader, so a page that is not cached comes back empty and no I/O
        // happens here; `BatEntry` is what loads pages.
        const ByteView page = batPages_.Use(static_cast<uint32_t>(index / kEntriesPerPage));
        if (page.empty()) {
            return false;
        }
        const VhdxBatEntry entry{EntryIn(page, index)};
        const uint64_t within = byte % blockSize_;
        const uint64_t sectors = std::min(count, (blockSize_ - within) / kSectorSize);
        switch (static_cast<VhdxBlockState>(entry.state())) {
            case VhdxBlockState::NotPresent:
            case VhdxBlockState::Undefined:
            case VhdxBlockState::Unmapped: *place = {.kind = PieceKind::NotHeld, .sectors = sectors}; return true;
            case VhdxBlockState::Zero: *place = {.kind = PieceKind::Zeroed, .sectors = sectors}; return true;
            case VhdxBlockState::FullyPresent:
                // Such a block has no bytes in the file to point at. `DoRWv` fills it with zeros
                // instead.
                if (overlay_.InZeroWindow(entry.fileOffset())) {
                    return false;
                }
                *place = {.sectors = sectors,
                          .file = &file_,
                          .fileSector = (entry.fileOffset() + within) / kSectorSize,
                          .note = index};
                return true;
            // Needs the sector bitmap, which may have to be read and can cut the run short.
            case VhdxBlockState::PartiallyPresent: return false;
        }
        // Reached for a state value that is none of the enumerators; `Classify` reports the same
        // value as an invalid block.
        return false;
    }

    // A piece that the link could not serve ends the request, as in `RWv`.
    bool ReadFailed(const ExtentPlace& place) override {
        // `Locate` gives a file place to fully present blocks alone, so the state can be filled in
        // without looking at the table again.
        ReportForwardFailure(
            {.index = place.note, .state = VhdxBlockState::FullyPresent, .length = place.sectors, .kind = place.kind});
        return true;
    }

    DiskLibError SetPerformanceHint(PerformanceHint hint) override {
        file_.ApplySyncHint(hint);
        return kSuccess;
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        RETURN_IF_ERROR(FileExtent::GetInfo(info));
        info->length = virtualSize_ / kSectorSize;
        info->type = ExtentType::Vhdx;
        // The smallest block accepted, 1 MiB, is 2048 sectors, so for an opened disk the grain
        // reported is 128 sectors, or 64 KiB.
        info->grainSize = static_cast<uint32_t>(std::min<uint64_t>(blockSize_ / kSectorSize, 128));
        return kSuccess;
    }

    // Asks for the file's present size instead of using the one kept from open, and adds it to
    // `total`, so a caller can sum over several extents. On failure `total` is left as it was.
    DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* total) const override {
        uint64_t size = 0;
        if (const DiskLibError error = file_.GetSize(&size); Failed(error)) {
            Log("DISKLIB-Vhdx: Failed to calculate extent size : %s (%I64x)\n", DiskLib_Err2String(error),
                error.value());
            return error;
        }
        *total += {.total = size, .allocated = size, .own = size, .mask = 0};
        return kSuccess;
    }

    DiskLibError GetGeometry(DescriptorLegacyInfo* info) const override {
        // Built in a local so that `info` stays untouched when the parent's path cannot be worked
        // out.
        DescriptorLegacyInfo made = VhdLegacyInfo(virtualSize_ / kSectorSize, kVirtualHWVersion);
        if (kind_ == VhdxDiskKind::Differencing) {
            std::string parent;
            RETURN_IF_ERROR(ParentPath(&parent));
            made.parent = DescriptorLegacyInfo::Parent{.cid = 0, .fileName = parent};
        }
        *info = std::move(made);
        return kSuccess;
    }

private:
    // Reads through the replayed log.
    DiskLibError ReadMeta(uint64_t offset, MutableByteView buffer) const {
        return overlay_.Read(file_.object(), offset, buffer);
    }

    // Fills a fixed-size record from its place in the file and logs `failure` if that does not
    // succeed. The error is passed on unchanged, so callers need no log line of their own.
    template <Record T>
    DiskLibError ReadRecord(uint64_t offset, T* record, std::string_view failure) const {
        const DiskLibError error = ReadMeta(offset, MutableBytesOf(*record));
        if (Failed(error)) {
            Log("DISKLIB-Vhdx: %s\n", failure);
        }
        return error;
    }

    // Keeps the sound header with the higher sequence number. One damaged header is tolerated, but
    // a failed read of either ends the open.
    DiskLibError LoadHeader() {
        std::array<VhdxHeader, 2> headers;
        const std::pair<uint64_t, std::string_view> places[] = {
            {kVhdxFirstHeaderOffset, "DISKLIB-Vhdx: Cannot read the first VHDX header.\n"},
            {kVhdxSecondHeaderOffset, "DISKLIB-Vhdx: Cannot read the second VHDX header.\n"}};
        for (size_t i = 0; i < headers.size(); ++i) {
            // Read straight from the file, not through `ReadMeta`: the overlay is filled later,
            // from the header chosen here.
            if (const DiskLibError error = file_.Read(places[i].first, MutableBytesOf(headers[i])); Failed(error)) {
                Log(places[i].second);
                return error;
            }
        }
        const bool first = IsSoundHeader(headers[0]);
        const bool second = IsSoundHeader(headers[1]);
        if (!first && !second) {
            Log("DISKLIB-Vhdx: Both headers are invalid.\n");
            return DiskLibError::InvalidDisk;
        }
        // Two sound headers with equal numbers give no way to tell which is current, so neither is
        // taken.
        if (first && second && headers[0].sequenceNumber == headers[1].sequenceNumber) {
            Log("DISKLIB-Vhdx: Both headers have the same sequence number: %I64u.\n", headers[0].sequenceNumber.get());
            return DiskLibError::InvalidDisk;
        }
        // With sequence numbers 7 and 8, both sound, the second is used; if the second is damaged,
        // the first is used in spite of its lower number. The first one's number does not count
        // when that header is unsound.
        const bool useSecond = !first || (second && headers[1].sequenceNumber > headers[0].sequenceNumber);
        header_ = headers[useSecond ? 1 : 0];
        // The version is checked on the chosen header alone, after the choice, so a different
        // version in the other copy does not matter.
        if (header_.version != 1) {
            Log("DISKLIB-Vhdx: VHDX version %u not supported. Only version 1 supported.\n", header_.version.get());
            return DiskLibError::UnsupportedDiskVersion;
        }
        return kSuccess;
    }

    // Walks the region table for the block table and the metadata region, which may come in either
    // order. Should one be listed twice, the later entry holds.
    DiskLibError ReadRegions() {
        VhdxRegionTableHeader table;
        RETURN_IF_ERROR(ReadRecord(kVhdxRegionTableOffset, &table, "Cannot read region header."));
        if (table.signature != kRegionSignature) {
            Log("DISKLIB-Vhdx: Region table signature doesn`t match.\n");
            return DiskLibError::InvalidDisk;
        }
        if (table.entryCount > kMaxTableEntries) {
            Log("DISKLIB-Vhdx: The region table claims %u entries.\n", table.entryCount.get());
            return DiskLibError::InvalidDisk;
        }
        bool bat = false;
        bool metadata = false;
        for (uint32_t i = 0; i < table.entryCount; ++i) {
            VhdxRegionEntry entry;
            RETURN_IF_ERROR(ReadRecord(kVhdxRegionTableOffset + sizeof table + i * sizeof entry, &entry,
                                       "Cannot read region entry."));
            const Region region{entry.fileOffset, entry.length};
            if (entry.guid == kVhdxBatRegion) {
                batRegion_ = region;
                bat = true;
            } else if (entry.guid == kVhdxMetadataRegion) {
                metadataRegion_ = region;
                metadata = true;
            } else if ((entry.flags & kRequiredRegion) != 0) {
                Log("DISKLIB-Vhdx: Required region not recognized.\n");
                return DiskLibError::NotSupported;
            }
        }
        if (!bat || !metadata) {
            Log("DISKLIB-Vhdx: Could not read all of the required regions (%d read, %d required).\n",
                int{bat} + int{metadata}, 2);
            return DiskLibError::InvalidDisk;
        }
        return kSuccess;
    }

    // Reads an item of the metadata region, which must lie in it and be at least as long as what is read.
    DiskLibError ReadItem(const VhdxMetadataEntry& entry, MutableByteView buffer, std::string_view failure) const {
        // The sum is widened to 64 bits because both parts are 32-bit values from the file: offset
        // 0xFFFFFFFF with length 2 would wrap to 1 and pass. An item longer than the buffer is
        // accepted, and its first bytes are read.
        if (uint64_t{entry.offset} + entry.length > metadataRegion_.length || entry.length < buffer.size()) {
            Log("DISKLIB-Vhdx: A metadata item of %u bytes at %u does not fit its region.\n", entry.length.get(),
                entry.offset.get());
            return DiskLibError::InvalidDisk;
        }
        const DiskLibError error = ReadMeta(metadataRegion_.offset + entry.offset, buffer);
        if (Failed(error)) {
            Log("DISKLIB-Vhdx: %s\n", failure);
        }
        return error;
    }

    // Goes through the table once and takes the items in whatever order they stand. Checks that
    // need more than one item have to wait until the loop is done.
    DiskLibError ReadMetadata() {
        VhdxMetadataTableHeader table;
        RETURN_IF_ERROR(ReadRecord(metadataRegion_.offset, &table, "Cannot read metadata table header."));
        if (table.signature != kMetadataSignature) {
            Log("DISKLIB-Vhdx: Metadata header signature doesn`t match.\n");
            return DiskLibError::InvalidDisk;
        }
        if (table.entryCount > kMaxTableEntries) {
            Log("DISKLIB-Vhdx: The metadata table claims %u entries.\n", table.entryCount.get());
            return DiskLibError::InvalidDisk;
        }
        // The starting value, which `ReadFileParameters` replaces if its flags say otherwise.
        kind_ = VhdxDiskKind::Dynamic;
        // One slot per item: file parameters, disk size, logical and physical sector size. Slots
        // are used instead of a counter so that an item listed twice cannot stand in for a missing
        // one.
        std::array<bool, 4> found{};
        bool hasLocator = false;
        for (uint32_t i = 0; i < table.entryCount; ++i) {
            VhdxMetadataEntry entry;
            RETURN_IF_ERROR(ReadRecord(metadataRegion_.offset + sizeof table + i * sizeof entry, &entry,
                                       "Cannot read metadata table entry."));
            if (entry.itemId == kVhdxFileParameters) {
                RETURN_IF_ERROR(ReadFileParameters(entry));
                found[0] = true;
            } else if (entry.itemId == kVhdxVirtualDiskSize) {
                RETURN_IF_ERROR(ReadVirtualSize(entry));
                found[1] = true;
            } else if (entry.itemId == kVhdxLogicalSectorSize) {
                RETURN_IF_ERROR(ReadLogicalSectorSize(entry));
                found[2] = true;
            } else if (entry.itemId == kVhdxPhysicalSectorSize) {
                LittleEndian<uint32_t> size;
                RETURN_IF_ERROR(ReadItem(entry, MutableBytesOf(size), "Cannot read physical sector size."));
                physicalSectorSize_ = size;
                found[3] = true;
            } else if (entry.itemId == kVhdxParentLocator) {
                RETURN_IF_ERROR(ReadParentLocator(entry));
                hasLocator = true;
            } else if ((entry.flags & kRequiredItem) != 0 && entry.itemId != kVhdxVirtualDiskId) {
                Log("DISKLIB-Vhdx: Required metadata entry not recognized.\n");
                return DiskLibError::NotSupported;
            }
        }
        const auto count = static_cast<int>(std::ranges::count(found, true));
        if (count < static_cast<int>(found.size())) {
            Log("DISKLIB-Vhdx: Could not read all of the required metadata entries (%d read, %d required).\n", count,
                static_cast<int>(found.size()));
            return DiskLibError::InvalidDisk;
        }
        // Checked after the loop, as the locator may be listed before the file parameters that
        // make the disk a differencing one.
        if (kind_ == VhdxDiskKind::Differencing && !hasLocator) {
            Log("DISKLIB-Vhdx: Could not read the parent locator entry.\n");
            return DiskLibError::InvalidDisk;
        }
        return kSuccess;
    }

    // The block size must also be a power of two, or the blocks of a sector bitmap would not be a whole number.
    DiskLibError ReadFileParameters(const VhdxMetadataEntry& entry) {
        VhdxFileParameters parameters;
        RETURN_IF_ERROR(ReadItem(entry, MutableBytesOf(parameters), "Cannot read FileParamters metadata."));
        blockSize_ = parameters.blockSize;
        // The limits themselves, 1 MiB and 256 MiB, are accepted. Zero falls below the lower one,
        // which is what allows the later divisions by `blockSize_`.
        if (blockSize_ < kMiB || blockSize_ > 256 * kMiB || !std::has_single_bit(blockSize_)) {
            Log("DISKLIB-Vhdx: %u - Invalid block size.\n", blockSize_);
            return DiskLibError::InvalidDisk;
        }
        if ((parameters.flags & kFixedDisk) != 0) {
            kind_ = VhdxDiskKind::Fixed;
        }
        // Tested last, so a file with both flags set counts as differencing and must have a parent
        // locator.
        if ((parameters.flags & kHasParent) != 0) {
            kind_ = VhdxDiskKind::Differencing;
        }
        return kSuccess;
    }

    DiskLibError ReadVirtualSize(const VhdxMetadataEntry& entry) {
        LittleEndian<uint64_t> size;
        RETURN_IF_ERROR(ReadItem(entry, MutableBytesOf(size), "Cannot read virtual disk size."));
        virtualSize_ = size;
        // Exactly 64 TiB is still accepted. The limit keeps the rounding in `SizeTable` from
        // overflowing and, with blocks of 1 MiB or more, the table at no more than 2^26 data
        // blocks, so page numbers fit the 32 bits they are cast to. Zero is allowed and gives an
        // empty table.
        if (virtualSize_ > kMaxVirtualSize) {
            Log("DISKLIB-Vhdx: %I64u - virtual disk size too big.\n", virtualSize_);
            return DiskLibError::InvalidDisk;
        }
        return kSuccess;
    }

    DiskLibError ReadLogicalSectorSize(const VhdxMetadataEntry& entry) {
        LittleEndian<uint32_t> size;
        RETURN_IF_ERROR(ReadItem(entry, MutableBytesOf(size), "Cannot read logical sector size."));
        logicalSectorSize_ = size;
        // This also shuts out zero, by which `ClassifyPartial` divides.
        if (logicalSectorSize_ != 512 && logicalSectorSize_ != 4096) {
            Log("DISKLIB-Vhdx: %u - Invalid logical sector size. Only 512 and 4096 are valid.\n", logicalSectorSize_);
            return DiskLibError::InvalidDisk;
        }
        return kSuccess;
    }

    // Keeps the raw bytes; `ParentPath` takes them apart when the geometry is asked for. A locator
    // that cannot be understood therefore fails that call and not the open. The lower limit lets
    // `ParentPath` load the header without checking, and the upper one bounds the allocation.
    DiskLibError ReadParentLocator(const VhdxMetadataEntry& entry) {
        if (entry.length < sizeof(VhdxParentLocatorHeader) || entry.length > kMaxLocatorBytes) {
            Log("DISKLIB-Vhdx: The parent locator of %u bytes is not read.\n", entry.length.get());
            return DiskLibError::InvalidDisk;
        }
        parentLocator_.resize(entry.length);
        return ReadItem(entry, parentLocator_, "Cannot read parent locator.");
    }

    // The table maps every block of the disk, with an entry for the sector bitmap of each chunk of blocks. It must
    // lie in its region and in the file, or in what the log would have added to it.
    DiskLibError SizeTable() {
        // A bitmap block of 1 MiB has 2^23 bits, one for each logical sector. With 512-byte
        // sectors and 32 MiB blocks it covers 4 GiB, which is 128 blocks.
        chunkRatio_ = (uint64_t{1} << 23) * logicalSectorSize_ / blockSize_;
        const uint64_t dataBlocks = (virtualSize_ + blockSize_ - 1) / blockSize_;
        if (kind_ == VhdxDiskKind::Differencing) {
            // A differencing disk has whole chunks, bitmap entry included, even if the last chunk
            // is not full. For 130 blocks and a ratio of 128 that is 2 * 129 = 258 entries.
            totalBatEntries_ = (dataBlocks + chunkRatio_ - 1) / chunkRatio_ * (chunkRatio_ + 1);
        } else {
            // Otherwise the table ends with the last data block, and only bitmap entries in front
            // of it count: 130 + 129 / 128 = 131. Zero blocks are treated apart because
            // `dataBlocks - 1` would wrap.
            totalBatEntries_ = dataBlocks == 0 ? 0 : dataBlocks + (dataBlocks - 1) / chunkRatio_;
        }
        batPages_.SetIndexCount(DivideRoundingUp(totalBatEntries_, kEntriesPerPage));
        const uint64_t bytes = totalBatEntries_ * sizeof(uint64_t);
        const uint64_t end = std::max(fileSize_, overlay_.windowEnd());
        // The offset is compared with `end` first, so that the subtraction after it cannot wrap
        // below zero.
        if (bytes > batRegion_.length || batRegion_.offset > end || bytes > end - batRegion_.offset) {
            return FailOpen(DiskLibError::InvalidDisk, "The block table lies outside the file.");
        }
        return kSuccess;
    }

    // Skips the bitmap entry that follows each `chunkRatio_` data entries. With a ratio of 128,
    // block 127 is entry 127, entry 128 is the bitmap of the first chunk, and block 130 is entry
    // 131.
    uint64_t BatIndexOf(uint64_t byte) const {
        const uint64_t block = byte / blockSize_;
        return block + block / chunkRatio_;
    }

    // Fetches one table entry by way of the page cache. The bounds check covers requests beyond
    // the end of the disk and bitmap entries that the table does not have, and the loader below
    // depends on it.
    DiskLibError BatEntry(uint64_t index, VhdxBatEntry* entry) {
        if (index >= totalBatEntries_) {
            return DiskLibError::InvalidDisk;
        }
        const uint64_t page = index / kEntriesPerPage;
        const uint64_t tableBytes = totalBatEntries_ * sizeof(uint64_t);
        // Holds the page while the entry is copied out of it.
        TablePin pin;
        RETURN_IF_ERROR(batPages_.Load(
            static_cast<uint32_t>(page),
            [&](MutableByteView bytes) {
                // The last page may be cut short by the end of the table. With 1000 entries the
                // table has 8000 bytes, so page 1 reads 3904 and the other 192 are zeroed. The
                // subtraction cannot wrap, as an index inside the table puts the page's start
                // inside it too.
                const uint64_t length = std::min(kPageBytes, tableBytes - page * kPageBytes);
                std::fill(bytes.begin() + static_cast<ptrdiff_t>(length), bytes.end(), 0);
                return ReadMeta(batRegion_.offset + page * kPageBytes, bytes.first(length));
            },
            &pin));
        entry->value = EntryIn(pin.bytes(), index);
        return kSuccess;
    }

    static uint64_t EntryIn(ByteView page, uint64_t index) {
        // Takes the index in the whole table and reduces it to the page: entry 600 is number 88 of
        // page 1, at byte 704.
        return LoadRecord<LittleEndian<uint64_t>>(page, (index % kEntriesPerPage) * sizeof(uint64_t));
    }

    // Finds how the sectors from `sector` on are held: `length` of them, all alike and within one block.
    DiskLibError Classify(uint64_t sector, uint64_t count, Run* run) {
        const uint64_t byte = sector * kSectorSize;
        // Set before anything can fail, since the reports below name the block by it.
        run->index = BatIndexOf(byte);
        run->length = std::min(count, (blockSize_ - byte % blockSize_) / kSectorSize);
        VhdxBatEntry entry;
        if (const DiskLibError error = BatEntry(run->index, &entry); Failed(error)) {
            return ReportBlock(run->index, "Failed to read bat entry.", error);
        }
        run->state = static_cast<VhdxBlockState>(entry.state());
        switch (run->state) {
            case VhdxBlockState::NotPresent:
            case VhdxBlockState::Undefined:
            case VhdxBlockState::Unmapped: run->kind = PieceKind::NotHeld; return kSuccess;
            case VhdxBlockState::Zero: run->kind = PieceKind::Zeroed; return kSuccess;
            case VhdxBlockState::FullyPresent: run->kind = PieceKind::Held; return kSuccess;
            case VhdxBlockState::PartiallyPresent:
                if (const DiskLibError error = ClassifyPartial(run->index, sector, &run->length, &run->kind);
                    Failed(error)) {
                    return ReportBlock(run->index, kPartialFailure, error);
                }
                return kSuccess;
        }
        // No enumerator matched, so the state read from the file is not one that can be served.
        // Leaving out a default case lets the compiler point at an enumerator that is added but
        // not handled.
        return ReportBlock(run->index, "Invalid block state.", DiskLibError::InvalidDisk);
    }

    static void ReportForwardFailure(const Run& run) {
        // The starting text serves both undefined and unmapped blocks.
        std::string_view reason = "Failed to read data from undefined block";
        if (run.state == VhdxBlockState::NotPresent) {
            reason = "Failed to read data from unpresent block";
        } else if (run.state == VhdxBlockState::Zero) {
            reason = "Failed to read data from zero block";
        } else if (run.state == VhdxBlockState::FullyPresent) {
            reason = "Failed to read data from fully present block";
        } else if (run.state == VhdxBlockState::PartiallyPresent) {
            Log(run.kind == PieceKind::Held ? "DISKLIB-Vhdx: Failed to read present chunk from the block.\n"
                                            : "DISKLIB-Vhdx: Failed to read not present chunk from the block.\n");
            reason = kPartialFailure;
        }
        (void)ReportBlock(run.index, reason, DiskLibError::Inval);
    }

    // Returns the error it was given, so that callers can log and return in one statement.
    static DiskLibError ReportBlock(uint64_t index, std::string_view reason, DiskLibError error) {
        Log("DISKLIB-Vhdx: %s: Failed to read block %I64u - %s\n", "VhdxProcessBlock", index, reason);
        return error;
    }

    // Shortens the run to the sectors whose bit in the chunk's sector bitmap is that of the first. The bitmap block
    // must be present, or nothing says which sectors the block holds.
    DiskLibError ClassifyPartial(uint64_t index, uint64_t sector, uint64_t* length, PieceKind* kind) {
        // Undoes `BatIndexOf` by chunk: a chunk takes `chunkRatio_ + 1` entries, the last being
        // its bitmap. With a ratio of 128, entry 131 is in chunk 1, whose bitmap is entry 1 * 129
        // + 128 = 257. The table of a disk that is not differencing can end before that entry, and
        // `BatEntry` then refuses it.
        const uint64_t chunk = index / (chunkRatio_ + 1);
        const uint64_t bitmapIndex = chunk * (chunkRatio_ + 1) + chunkRatio_;
        VhdxBatEntry bitmap;
        if (const DiskLibError error = BatEntry(bitmapIndex, &bitmap); Failed(error)) {
            Log("DISKLIB-Vhdx: Failed to read bat entry.\n");
            return error;
        }
        if (static_cast<VhdxBlockState>(bitmap.state()) != VhdxBlockState::FullyPresent) {
            Log("DISKLIB-Vhdx: The sector bitmap of block %I64u is not present.\n", index);
            return DiskLibError::InvalidDisk;
        }
        const uint64_t sectorsPerLogical = logicalSectorSize_ / kSectorSize;
        const uint64_t logicalPerBlock = blockSize_ / logicalSectorSize_;
        // Where the block's bits begin in the chunk's bitmap. Entry 131 is the chunk's block 2; at
        // 65536 sectors of 512 bytes per block its bits start at 131072.
        const uint64_t firstBit = (index % (chunkRatio_ + 1)) * logicalPerBlock;
        const uint64_t blockSector = sector % (blockSize_ / kSectorSize);
        bool first = false;
        for (uint64_t done = 0; done < *length;) {
            bool bit = false;
            if (const DiskLibError error =
                    BitmapBit(chunk, bitmap, firstBit + (blockSector + done) / sectorsPerLogical, &bit);
                Failed(error)) {
                Log("DISKLIB-Vhdx: Failed to read the bitmap.\n");
                return error;
            }
            if (done == 0) {
                first = bit;
            } else if (bit != first) {
                *length = done;
                break;
            }
            // The rest of the logical sector shares its bit.
            done += sectorsPerLogical - (blockSector + done) % sectorsPerLogical;
        }
        *kind = first ? PieceKind::Held : PieceKind::NotHeld;
        return kSuccess;
    }

    // Reads one bit through the page cache. `bit` counts from the start of the chunk's bitmap and
    // stays below 2^23, because the blocks of a chunk together have exactly that many logical
    // sectors; `page` is therefore below 256.
    DiskLibError BitmapBit(uint64_t chunk, VhdxBatEntry bitmap, uint64_t bit, bool* value) {
        const uint64_t page = bit / (kPageBytes * 8);
        TablePin pin;
        RETURN_IF_ERROR(bitmapPages_.Load(
            static_cast<uint32_t>(chunk * kPagesPerBitmap + page),
            [&](MutableByteView bytes) { return ReadMeta(bitmap.fileOffset() + page * kPageBytes, bytes); }, &pin));
        const uint64_t inPage = bit % (kPageBytes * 8);
        *value = (pin.bytes()[inPage / 8] & (1U << (inPage % 8))) != 0;
        return kSuccess;
    }

    // Works out the parent's path from the kept locator. Entries are taken in order up to a
    // relative path, which ends the search at once; an unreadable entry before it fails the call,
    // and one behind it is not looked at.
    DiskLibError ParentPath(std::string* path) const {
        const ByteView locator = parentLocator_;
        const auto header = LoadRecord<VhdxParentLocatorHeader>(locator);
        if (header.locatorType != kVhdxParentLocatorType ||
            sizeof header + uint64_t{header.keyValueCount} * sizeof(VhdxParentLocatorEntry) > locator.size()) {
            Log("DISKLIB-Vhdx: \"%s\" : the parent locator is not one that is read here.\n",
                DiskLibPrintableName(file_.path()));
            return DiskLibError::InvalidDisk;
        }
        std::optional<std::string> volume;
        std::optional<std::string> absolute;
        for (uint32_t i = 0; i < header.keyValueCount; ++i) {
            const auto entry =
                LoadRecord<VhdxParentLocatorEntry>(locator, sizeof header + i * sizeof(VhdxParentLocatorEntry));
            const std::optional<std::string> key = Text(locator, entry.keyOffset, entry.keyLength);
            const std::optional<std::string> value = Text(locator, entry.valueOffset, entry.valueLength);
            if (!key || !value) {
                Log("DISKLIB-Vhdx: \"%s\" : entry %u of the parent locator cannot be read.\n",
                    DiskLibPrintableName(file_.path()), i);
                return DiskLibError::InvalidDisk;
            }
            // A relative path names the parent, whatever else the locator holds.
            if (*key == "relative_path") {
                *path = VhdFindParent(file_.path(), *value, /*relative=*/true);
                return kSuccess;
            }
            if (*key == "volume_path") {
                volume = value;
            } else if (*key == "absolute_win32_path") {
                absolute = value;
            }
        }
        std::vector<std::string> candidates;
        // The volume path comes first, so it wins when both files exist.
        for (const std::optional<std::string>& full : {volume, absolute}) {
            if (full) {
                candidates.push_back(VhdFindParent(file_.path(), *full, false));
            }
        }
        if (candidates.empty()) {
            return VhdReportMissingParent("DISKLIB-Vhdx", file_.path());
        }
        const auto found = std::ranges::find_if(candidates, [](const std::string& p) { return File_Exists(p); });
        *path = found != candidates.end() ? *found : candidates.front();
        return kSuccess;
    }

    // A key or value of the locator, which must lie within it.
    static std::optional<std::string> Text(ByteView locator, uint64_t offset, uint64_t length) {
        // Checking the offset first keeps the subtraction from wrapping. An odd length is refused
        // because UTF-16 is made of two-byte units. An empty text at the very end of the locator
        // is allowed.
        if (offset > locator.size() || length > locator.size() - offset || length % 2 != 0) {
            return std::nullopt;
        }
        return VhdUtf16LeText(locator.subspan(offset, length));
    }

    uint64_t fileSize_ = 0;  // at open
    VhdxHeader header_{};
    // Filled once by the replay in `Open`. It supplies metadata that the log replaces and knows
    // which part of the file the log would have added as zeros.
    VhdxOverlay overlay_;
    Region batRegion_;
    Region metadataRegion_;
    uint32_t blockSize_ = 0;
    uint64_t virtualSize_ = 0;  // in bytes
    uint32_t logicalSectorSize_ = 0;
    uint32_t physicalSectorSize_ = 0;
    // Fixed and dynamic disks are read in the same way. What the kind changes is the size of the
    // table and whether a parent is required and reported.
    VhdxDiskKind kind_ = VhdxDiskKind::Dynamic;
    Bytes parentLocator_;
    uint64_t chunkRatio_ = 0;  // payload blocks per sector bitmap block
    uint64_t totalBatEntries_ = 0;
    // Indexed by table page. `SizeTable` sets the number of pages, so it has to run before an
    // entry is read.
    TableCache batPages_{kPageBytes};
    TableCache bitmapPages_{kPageBytes};
};

class VhdxFormat final : public ExtentInterface {
public:
    constexpr VhdxFormat() : ExtentInterface("vhdx") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string& directory,
                      const CryptoDataKeyRef&, std::unique_ptr<Extent>* extent) const override {
        // Writing is refused before the file is touched. An open with `NoIO` passes even without
        // `ReadOnly`, as it asks for no data, and the extent then adds the read-only flag itself.
        if (!params.flags.Has(OpenFlag::NoIO) && !params.flags.Has(OpenFlag::ReadOnly)) {
            return ReportFailedOpen(kStyle, line, "open", DiskLibError::OpenReadOnly,
                                    "VHDX cannot be opened for writing.");
        }
        return VhdOpenExtent<VhdxExtent>(kStyle, params, line, directory, extent);
    }
};

constexpr VhdxFormat kVhdxFormat;

}  // namespace

const ExtentInterface& VhdxExtentInterface() {
    return kVhdxFormat;
}

// Tells by the identifier alone; headers and checksums are left to the open, so true does not mean
// that the disk can be opened. A mismatch returns false silently, while a failure to read is
// logged and also gives false.
bool VhdxExtentIsVhdxExtent(const ObjLibHandle& object) {
    const auto fail = [](DiskLibError error) {
        Log("DISKLIB-Vhdx: %s: %s (%d)\n", "VhdxExtentIsVhdxExtent", DiskLib_Err2String(error), error.value());
        return false;
    };
    uint64_t size = 0;
    if (const DiskLibError error = DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object, &size)); Failed(error)) {
        return fail(error);
    }
    // An empty object has no identifier to read, and is reported as invalid instead of as a failed
    // read.
    if (size == 0) {
        return fail(DiskLibError::Inval);
    }
    std::array<uint8_t, 520> identifier{};
    if (const DiskLibError error =
            DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object, identifier, kVhdxFileIdentifierOffset));
        Failed(error)) {
        return fail(error);
    }
    // Compares the first 8 of the bytes read. The rest play no part in the answer.
    return std::equal(kFileIdentifier.begin(), kFileIdentifier.end(), identifier.begin());
}

}  // namespace morvantile
