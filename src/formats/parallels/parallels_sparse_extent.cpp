/*
 * Serves reads of a sparse image, whose block table gives the file sector where each block starts,
 * or 0 for a block that the file does not hold. `Open` must run first: it loads and checks the
 * header, then the table, as the mapping divides by the one's block size and indexes the other. A
 * request then reaches `RWv`, which cuts it at block borders and forwards each run with word on
 * whether the file holds it; `DoRWv` reads the held runs and refuses writes.
 */
#include "formats/parallels/parallels_sparse_extent.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "extent/disk_name.h"
#include "extent/file_extent.h"
#include "file/path.h"
#include "formats/parallels/parallels_image.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kStyle{.tag = "DISKLIB-PARALLELSSPARSE",
                                 .closeFunction = "ParallelsSparseExtentClose",
                                 .fallbackIsWarning = true,
                                 .openFailureEnd = ""};

constexpr uint32_t kDefaultSectorsPerTrack = 63;
constexpr uint32_t kToolsVersion = 1;
constexpr uint32_t kVirtualHWVersion = 11;
// The table's entries are 32-bit; the test against the file's end only holds for files they can address.
constexpr uint64_t kAddressableFileSectors = uint64_t{1} << 32;

// A full path or a URL would be spoilt by a directory put before it, so only a relative name is
// resolved.
std::string ImagePath(const std::string& name, const std::string& directory) {
    if (directory.empty() || File_IsFullPath(name) || DiskLibIsHttpUrl(name)) {
        return name;
    }
    return DiskLibResolveStoredName(directory, name);
}

class ParallelsSparseExtent final : public FileExtent {
public:
    ParallelsSparseExtent(const ExtentOpenParams& params, const std::string& path, const std::string& directory,
                          uint32_t blockOffset)
        : FileExtent(ParallelsSparseExtentInterface(), params, ExtentFile(kStyle, path, directory)),
          blockOffset_(blockOffset),
          is3x_(ParallelsExtentIs3xDisk(path)) {
        params_.access = ExtentAccess::ReadOnly;
    }

    // The steps build on each other: the table's checks need the block size from the header and
    // the file's length in sectors. A length of 0 from the caller is replaced by the image's own.
    DiskLibError Open() {
        OpenFlags flags = params_.flags;
        flags |= OpenFlag::ReadOnly;
        if (const DiskLibError error = file_.Open(flags); Failed(error)) {
            return FailOpen(error, "ObjLib_Open failed");
        }
        RETURN_IF_ERROR(LoadHeader());
        uint64_t size = 0;
        if (const DiskLibError error = file_.GetSize(&size); Failed(error)) {
            return FailOpen(error, "Failed to determine file size.");
        }
        fileSectors_ = size / kSectorSize;
        RETURN_IF_ERROR(LoadBlockTable(size));
        if (params_.length == 0) {
            params_.length = header_.totalSectors;
        }
        return kSuccess;
    }

    // No run crosses a block border, since neighbouring blocks can lie anywhere in the file. With
    // blocks of 128 sectors and no offset, a request for sectors 100 to 299 becomes runs of 28,
    // 128 and 44 sectors.
    void RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override {
        IOVec rest = piece;
        while (!rest.empty()) {
            const Place place = PlaceOf(rest.startSector());
            const IOVec run = rest.Split(std::min<uint64_t>(rest.numSectors(), sectorsPerBlock() - place.inBlock));
            link.Forward(*this, run, token, BlockEntry(place.block) != 0 ? PieceKind::Held : PieceKind::NotHeld);
        }
    }

    // Cuts by the same rule as `RWv`, so a piece that spans several blocks is mapped block by
    // block too. The first transfer that fails ends the loop and leaves the later runs unread.
    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override {
        if (!piece.isRead()) {
            return DiskLibError::ReadOnly;
        }
        IOVec rest = piece;
        while (!rest.empty()) {
            const Place place = PlaceOf(rest.startSector());
            const IOVec run = rest.Split(std::min<uint64_t>(rest.numSectors(), sectorsPerBlock() - place.inBlock));
            const uint32_t entry = BlockEntry(place.block);
            if (entry == 0) {
                IOV_Zero(run);  // only when a caller hands over a piece that it was told is not held
                continue;
            }
            // Entry 5000 and 35 sectors into the block give file sector 5035. The sum is made in
            // 64 bits, because an entry near 2^32 would wrap in 32.
            RETURN_IF_ERROR(file_.Transfer(run, uint64_t{entry} + place.inBlock));
        }
        return kSuccess;
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        RETURN_IF_ERROR(FileExtent::GetInfo(info));
        info->length = header_.totalSectors;
        info->type = ExtentType::ParallelsSparse;
        info->grainSize = 0;
        return kSuccess;
    }

    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        *info = {file_.path(), AllocatedBytes()};
        return kSuccess;
    }

    DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* total) const override {
        total->AddFile(AllocatedBytes());
        return kSuccess;
    }

    // Built from the header and from what `SetAdapterType` left behind. A 3.x image with a parent
    // reports the parent's name and leaves the geometry at its defaults; the others report a
    // geometry and no parent.
    DiskLibError GetGeometry(DescriptorLegacyInfo* info) const override {
        *info = {};
        info->memberCount = is3x_ ? memberCount_ : 1;
        info->memberIndex = is3x_ ? memberIndex_ : 0;
        info->capacity = header_.totalSectors;
        info->memberLengthLimit = header_.totalSectors;
        info->toolsVersion = kToolsVersion;
        info->virtualHWVersion = kVirtualHWVersion;
        info->adapter = DiskLibAdapterType::BusLogic;
        if (is3x_ && parentName_) {
            info->parent = DescriptorLegacyInfo::Parent{.cid = 0, .fileName = *parentName_};
        } else {
            info->geometry = {header_.cylinders, header_.heads, sectorsPerTrack_};
        }
        return kSuccess;
    }

    // Changes only what `GetGeometry` will report: the file is untouched, and the adapter type in
    // `info` is not kept.
    DiskLibError SetAdapterType(const DescriptorLegacyInfo& info) override {
        memberCount_ = info.memberCount;
        memberIndex_ = info.memberIndex;
        if (info.parent) {
            parentName_ = info.parent->fileName;
        } else {
            sectorsPerTrack_ = info.geometry.sectors;
        }
        return kSuccess;
    }

    // Only the whole extent is answered for, as a backup of the whole image asks.
    DiskLibError GetAllocatedChunks(uint64_t chunkSize, uint64_t start, uint64_t count, BitVector* chunks) override {
        if (start != 0 || count != params_.length || chunkSize == 0) {
            return DiskLibError::NotSupported;
        }
        // Rounded up, so that a partial last chunk has its bit: 1000 sectors in chunks of 128 need
        // 8 bits.
        if (chunks->numBits() < (count + chunkSize - 1) / chunkSize) {
            return DiskLibError::Inval;
        }
        for (uint64_t block = 0; block < table_.size(); ++block) {
            if (table_[block] == 0) {
                continue;
            }
            // The block's sectors, moved back by the offset and cut to the extent.
            const uint64_t blockEnd = (block + 1) * sectorsPerBlock();
            // The block lies wholly in the padding before the extent; going on would let the
            // subtraction below wrap.
            if (blockEnd <= blockOffset_) {
                continue;
            }
            // With blocks of 128 sectors and an offset of 63, block 1 covers positions 128 to 255,
            // so `first` is 65 and `end` is 193. Chunks of 64 sectors then give chunks 1 to 3. A
            // block that straddles the offset starts at sector 0.
            const uint64_t first = std::max(block * sectorsPerBlock(), uint64_t{blockOffset_}) - blockOffset_;
            const uint64_t end = std::min(blockEnd - blockOffset_, params_.length);
            if (first >= end) {
                continue;
            }
            const uint64_t firstChunk = first / chunkSize;
            const uint64_t lastChunk = (end - 1) / chunkSize;
            chunks->SetRange(static_cast<uint32_t>(firstChunk), static_cast<uint32_t>(lastChunk - firstChunk + 1));
        }
        return kSuccess;
    }

private:
    struct Place {
        uint64_t block;
        uint64_t inBlock;
    };

    uint64_t sectorsPerBlock() const { return header_.sectorsPerBlock; }

    // `sector` counts from the extent's start. With an offset of 63 and blocks of 128, sector 100
    // is position 163: block 1, 35 sectors in.
    Place PlaceOf(uint64_t sector) const {
        const uint64_t position = uint64_t{blockOffset_} + sector;
        return {position / sectorsPerBlock(), position % sectorsPerBlock()};
    }

    // A block beyond the table holds nothing.
    uint32_t BlockEntry(uint64_t block) const { return block < table_.size() ? table_[block] : 0; }

    uint64_t AllocatedBytes() const { return sectorsPerBlock() * allocatedBlocks_ * kSectorSize; }

    // Metadata, which must lie whole in the file.
    DiskLibError ParallelsReadSync(uint64_t offset, MutableByteView buffer) const {
        const DiskLibError error = file_.Read(offset, buffer);
        if (Failed(error)) {
            Log("DISKLIB-PARALLELSSPARSE: ObjLib_Queue at offset=%I64u, size=%I64u failed with error %d.\n", offset,
                buffer.size(), error.value());
        }
        return error;
    }

    DiskLibError LoadHeader() {
        if (Failed(ParallelsReadSync(0, MutableBytesOf(header_))) || header_.signature != kParallelsSparseSignature) {
            return FailOpen(DiskLibError::InvalidDisk, "Failed to load header.");
        }
        // Blocks of no sectors would map every sector to a division by zero.
        if (header_.sectorsPerBlock == 0) {
            return FailOpen(DiskLibError::InvalidDisk, "Failed to load header.");
        }
        return kSuccess;
    }

    DiskLibError LoadBlockTable(uint64_t fileSize) {
        const uint64_t stored = header_.blockCount;
        // Tested before the buffer is made, so a false count cannot ask for gigabytes. The `min`
        // turns a file that ends before the table into 0 bytes left instead of a huge wrapped
        // number. With 1000 bytes left, up to 250 entries pass.
        if (stored * sizeof(uint32_t) > fileSize - std::min(fileSize, kParallelsBlockTableOffset)) {
            return FailOpen(DiskLibError::InvalidDisk, "ParallelsSparseCacheBlockTable Failed.");
        }
        Bytes raw(stored * sizeof(uint32_t));
        if (const DiskLibError error = ParallelsReadSync(kParallelsBlockTableOffset, raw); Failed(error)) {
            return FailOpen(error, "ParallelsSparseCacheBlockTable Failed.");
        }
        table_.resize(stored);
        for (size_t index = 0; index < table_.size(); ++index) {
            table_[index] = LoadRecord<LittleEndian<uint32_t>>(raw, index * sizeof(uint32_t));
        }
        // An extent that begins inside a block reaches into one block more than the header counts. The file holds no
        // entry for it, so it is taken as unallocated.
        if ((uint64_t{blockOffset_} + params_.start) % sectorsPerBlock() != 0) {
            table_.push_back(0);
        }

        // Only the start of a block must lie in the file, so a last block that is cut short still
        // passes. In a file of 1000 sectors with blocks of 2048, entry 937 passes, since 937 + 63
        // is 1000, and 938 fails.
        const uint64_t needed = std::min<uint64_t>(kDefaultSectorsPerTrack, sectorsPerBlock());
        for (const uint32_t entry : table_) {
            if (entry == 0) {
                continue;
            }
            if (fileSectors_ < kAddressableFileSectors && entry + needed > fileSectors_) {
                Log("DISKLIB-PARALLELSSPARSE: blockTable pointing beyond EOF \n");
                return FailOpen(DiskLibError::InvalidDisk, "ParallelsSparseCacheBlockTable Failed.");
            }
            ++allocatedBlocks_;
        }
        return kSuccess;
    }

    uint32_t blockOffset_;
    bool is3x_;
    ParallelsSparseHeader header_{};
    uint64_t fileSectors_ = 0;
    // Indexed by block, after the offset is added; 0 marks a block that is not allocated.
    std::vector<uint32_t> table_;
    uint64_t allocatedBlocks_ = 0;
    uint32_t memberCount_ = 0;
    uint32_t memberIndex_ = 0;
    uint32_t sectorsPerTrack_ = kDefaultSectorsPerTrack;
    std::optional<std::string> parentName_;  // of a child image of a 3.x disk
};

class ParallelsSparseFormat final : public ExtentInterface {
public:
    constexpr ParallelsSparseFormat() : ExtentInterface("parallelsSprase") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string& /*directory*/,
                      const CryptoDataKeyRef& /*key*/, std::unique_ptr<Extent>* extent) const override {
        return ParallelsSparseExtentOpen(params, std::string(line), {}, 0, extent);
    }
};

constexpr ParallelsSparseFormat kParallelsSparseFormat;

}  // namespace

const ExtentInterface& ParallelsSparseExtentInterface() {
    return kParallelsSparseFormat;
}

// `*extent` is set only on success; after a failure the new object is destroyed here and the
// caller's pointer stays as it was.
DiskLibError ParallelsSparseExtentOpen(const ExtentOpenParams& params, const std::string& name,
                                       const std::string& directory, uint32_t blockOffset,
                                       std::unique_ptr<Extent>* extent) {
    auto sparse = std::make_unique<ParallelsSparseExtent>(params, ImagePath(name, directory), directory, blockOffset);
    RETURN_IF_ERROR(sparse->Open());
    *extent = std::move(sparse);
    return kSuccess;
}

}  // namespace morvantile
