/*
 * Lays out and writes a new sparse file: the header, zeroed room for an embedded descriptor, the
 * grain directories with their tables, and the final size. `SparseExtentCreate` computes a layout
 * and hands it to `SparseCreation::Run`, which works through the file roughly from front to back.
 * The header step must come first, because it sets the sector positions that the later steps read
 * from the members. A failure after the file exists closes and unlinks it. The parameter and space
 * checks are separate calls that the creation does not repeat, and they share its layout
 * arithmetic, so sizes agree between them.
 */
#include "formats/sparse/sparse_create.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/log.h"
#include "base/memory.h"
#include "base/scope_guard.h"
#include "extent/error_conversion.h"
#include "extent/file_extent.h"
#include "extent/made_record.h"
#include "extent/object.h"
#include "extent/settings.h"
#include "formats/sparse/layout.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kStyle{.tag = "DISKLIB-SPARSE", .closeFunction = "SparseExtentCreate"};

constexpr LegacySparseFlags kLegacyChildFlags =
    LegacySparseFlag::CheckCapable | LegacySparseFlag::Big | LegacySparseFlag::Versioned;
constexpr uint32_t kLegacyVersion = 3;
constexpr uint32_t kDefaultSingleCOWDiskSize = 0x3FF800;
constexpr uint32_t kDefaultVirtualHWVersion = 2;
// Directories are written in pieces of this size, so a huge one needs no buffer of its own length.
// One piece holds 262144 entries of four bytes.
constexpr uint64_t kDirectoryChunkBytes = kMiB;

bool IsLegacy(const DiskLibExtentCreateParam& param) {
    return param.sparseLegacyType == SparseLegacyType::Legacy;
}

uint32_t GTEsPerGT(const DiskLibExtentCreateParam& param) {
    return IsLegacy(param) ? kLegacyGTEsPerGT : kDiskLibSettings.grainTableEntries;
}

// A legacy child records the capacity of the whole disk, which may be more than this extent's
// length, and its directory covers the larger of the two: length 1000 with a total of 4000 is laid
// out for 4000. A total of 0 counts as not given. The result is empty when no layout can be made,
// and callers must test for that.
std::optional<SparseLayout> LayoutOf(const DiskLibExtentCreateParam& param) {
    const uint64_t capacity =
        IsLegacy(param) && param.legacyMagic && !param.legacyMagic->isRoot && param.legacyMagic->totalCapacity != 0
            ? std::max<uint64_t>(param.length, param.legacyMagic->totalCapacity)
            : param.length;
    return SparseLayout::Make(capacity, param.grainSize, GTEsPerGT(param));
}

template <size_t N>
void CopyText(std::array<char, N>* field, std::string_view text) {
    // Zeroing first ends a shorter text with NULs. A text of N bytes or more is cut to N and has
    // no NUL at all, so readers of the field must bound their search by its size.
    field->fill(0);
    std::memcpy(field->data(), text.data(), std::min(text.size(), N));
}

// One creation. Positions are sectors of the file.
class SparseCreation {
public:
    // Keeps a reference to `param`, which must outlive this object. The file is not touched until
    // `Run`.
    SparseCreation(const DiskLibExtentCreateParam& param, const SparseLayout& layout)
        : param_(param), layout_(layout), file_(kStyle, param.CreatedName(), param.directory) {}

    DiskLibError Run() {
        // Refused before the file is made, so there is nothing to remove.
        if (param_.compression > MORVANTILE_COMPRESSION_DEFLATE) {
            Warning("DISKLIB-SPARSE: Unsupported compression algorithm %d.\n", param_.compression);
            return DiskLibError::CmpUnsup;
        }
        // Made new, never emptied: a file at the name may be another creator's, which this one must not touch.
        const ObjLibExtParams plainFile{.type = ObjLibObjType::File};
        ObjLibCreateParams create{.path = file_.path(), .extParams = &plainFile};
        RETURN_IF_ERROR(DiskLibCreateListedObject(&create, param_.madeRecord));
        // Armed only once the creation has succeeded. Were it set up earlier, a name already taken
        // would end in the deletion of somebody else's file.
        ScopeGuard discard([this] { Discard(); });
        if (const DiskLibError error = file_.Open(OpenFlag::Buffered); Failed(error)) {
            Log("DISKLIB-SPARSE: failed to open backing file \"%s\" (%d)\n", file_.path(), error.value());
            return error;
        }
        // Sets `position_` and the directory offsets, on which the directory steps depend.
        RETURN_IF_ERROR(IsLegacy(param_) ? WriteLegacyHeader() : WriteHostedHeader());
        RETURN_IF_ERROR(WriteDescriptorArea());
        RETURN_IF_ERROR(WriteDirectories());
        RETURN_IF_ERROR(Finish());
        // Closed here and not left to the destructor, so that an error at the close still fails
        // the creation and removes the file.
        if (const DiskLibError error = file_.Close(); Failed(error)) {
            Log("DISKLIB-SPARSE: Error while closing descriptor for \"%s\": %s (%d)\n", file_.path(),
                DiskLib_Err2String(error), error.value());
            return error;
        }
        discard.Dismiss();
        return kSuccess;
    }

private:
    // `message` has the error's number for its one argument.
    static DiskLibError Report(std::string_view message, DiskLibError error) {
        // Logs a failure and passes the error through unchanged, so a step can wrap its write in
        // the return statement.
        if (Failed(error)) {
            LogV(LogLevel::Info, message, {FormatArg(error.value())});
        }
        return error;
    }

    DiskLibError WriteLegacyHeader() {
        const DiskLibLegacyMagic magic = param_.legacyMagic.value_or(DiskLibLegacyMagic{});
        alignas(AlignedBuffer::kAlignment) LegacySparseHeader header{};
        header.magicNumber = kLegacySparseMagic;
        header.version = kLegacyVersion;
        header.flags = magic.isRoot ? kLegacyChildFlags | LegacySparseFlag::Root : kLegacyChildFlags;
        // A root counts the sectors of this extent here, while a child stores the capacity of the
        // whole disk. `LegacyCapacity` reads the field back by the same split.
        header.numSectors = static_cast<uint32_t>(magic.isRoot ? param_.length : magic.totalCapacity);
        header.grainSize = static_cast<uint32_t>(param_.grainSize);
        // The directory follows the header directly, so its offset is the header's size in
        // sectors.
        header.rootOffset = sizeof(LegacySparseHeader) / kSectorSize;
        header.numRootEntries = layout_.numGTs;
        // The first sector past the metadata, where the first grain can go.
        header.freeSector = static_cast<uint32_t>(SparseExtentMetadataSectors(param_));
        if (magic.isRoot) {
            // The product of the three must give the extent's length, so the length goes in as
            // cylinders with one head and one sector: 1000 x 1 x 1 is 1000. The geometry of the
            // disk itself is kept in `totalGeometry`.
            header.SetRootGeometry({.cylinders = static_cast<uint32_t>(param_.length), .heads = 1, .sectors = 1});
            header.totalGeometry = {.cylinders = magic.geometry.cylinders,
                                    .heads = magic.geometry.heads,
                                    .sectors = magic.geometry.sectors};
            header.totalCapacity = magic.totalCapacity;
        } else {
            CopyText(&header.parentFileName, magic.parentFileName);
            header.parentGeneration = magic.parentGeneration;
        }
        header.generation = magic.generation;
        // Equal generations stand for a consistent file. If they differed, the next writable open
        // with checks enabled would rewrite the header.
        header.savedGeneration = magic.generation;
        CopyText(&header.driveType, magic.driveType);
        header.diskNum = magic.diskNum;
        header.numDisks = magic.numDisks;
        header.singleCOWDiskSize = magic.singleCOWDiskSize != 0 ? magic.singleCOWDiskSize : kDefaultSingleCOWDiskSize;
        header.virtualHWVersion = magic.virtualHWVersion != 0 ? magic.virtualHWVersion : kDefaultVirtualHWVersion;
        header.toolsVersion = magic.toolsVersion;
        position_ = header.rootOffset;
        return Report("DISKLIB-SPARSE: Failed to create legacy sparse header: %d\n", file_.Write(0, BytesOf(header)));
    }

    DiskLibError WriteHostedHeader() {
        const uint64_t descriptorSectors = param_.embeddedDescSize;
        SparseFlags flags = SparseFlag::NewlineTestValid;
        if (param_.streamOptimized) {
            flags |= SparseFlag::StreamOptimized;
        }
        // Redundant tables are flagged only for a file that is neither compressed nor in stream
        // form. A plain file without the flag still gets its second directory, so a later open can
        // switch the copies on without moving anything.
        if (param_.compression != MORVANTILE_COMPRESSION_NONE) {
            flags |= SparseFlag::Compressed;
        } else if (kDiskLibSettings.redundantGrainTables && !param_.streamOptimized) {
            flags |= SparseFlag::RedundantTables;
        }
        alignas(AlignedBuffer::kAlignment) SparseExtentHeader header{};
        header.magicNumber = kSparseMagic;
        header.version = SparseVersionForFlags(flags);
        header.flags = flags;
        header.capacity = param_.length;
        header.grainSize = param_.grainSize;
        header.descriptorOffset = descriptorSectors != 0 ? 1 : 0;
        header.descriptorSize = descriptorSectors;
        header.numGTEsPerGT = layout_.numGTEsPerGT;
        // With a descriptor of 20 sectors the first free sector is 21. A plain file puts the
        // redundant directory at 21 and the primary one behind it and its tables; a stream puts
        // its single directory at 21 and has 0 as redundant offset.
        const uint64_t firstFree = 1 + descriptorSectors;
        header.rgdOffset = param_.streamOptimized ? 0 : firstFree;
        header.gdOffset = param_.streamOptimized ? firstFree : firstFree + layout_.DirectorySectors(true);
        // `Finish` computes the same value for the stream form, and the two must agree, since
        // grains are appended from here on.
        header.overHead = SparseExtentMetadataSectors(param_);
        header.newlineTest = kSparseNewlineTest;
        header.compressAlgorithm = static_cast<uint16_t>(param_.compression);
        redundantOffset_ = header.rgdOffset;
        primaryOffset_ = header.gdOffset;
        position_ = firstFree;
        return Report("DISKLIB-SPARSE: Failed to create sparse header: %d\n", file_.Write(0, BytesOf(header)));
    }

    DiskLibError WriteDescriptorArea() {
        if (param_.embeddedDescSize == 0) {
            return kSuccess;
        }
        // Only the room is made here, as zeros from sector 1 on, the place that the header's
        // descriptor offset names.
        const AlignedBuffer zeros(param_.embeddedDescSize * kSectorSize);
        return Report("DISKLIB-SPARSE: Failed to create embedded descriptor: %d\n",
                      file_.Write(kSectorSize, zeros.view()));
    }

    DiskLibError WriteDirectories() {
        if (IsLegacy(param_)) {
            return Report("DISKLIB-SPARSE: Failed to create secondary GD: %d\n", WriteDirectory(position_));
        }
        // The stream form keeps one directory: its redundant offset is 0, which is the header's own sector.
        if (!param_.streamOptimized) {
            RETURN_IF_ERROR(
                Report("DISKLIB-SPARSE: Failed to create primary GD: %d\n", WriteDirectory(redundantOffset_)));
        }
        // Written last because it lies last: `position_` then ends behind both directories, and
        // `Finish` rounds up from there.
        return Report("DISKLIB-SPARSE: Failed to create secondary GD: %d\n", WriteDirectory(primaryOffset_));
    }

    // Entries by the layout, every one of the last sector included, so that tables that will never exist still have
    // their places; then the area is given its size, its tables reading as zeros.
    DiskLibError WriteDirectory(uint64_t offset) {
        // With tables allocated on demand the loop is skipped and the directory is written as
        // zeros, an entry of 0 meaning that there is no table yet.
        const bool withTables = !param_.dynamicAllocGT;
        const uint64_t entries = layout_.gdSectors * kSectorSize / 4;
        const uint64_t perChunk = kDirectoryChunkBytes / 4;
        AlignedBuffer chunk(kDirectoryChunkBytes);
        for (uint64_t first = 0; first < entries && withTables; first += perChunk) {
            // The last piece may be short: 300032 entries go out as 262144 and then 37888.
            const uint64_t count = std::min(perChunk, entries - first);
            for (uint64_t i = 0; i < count; ++i) {
                // The slot counts from the start of the piece, but the table number counts from
                // the start of the directory, hence `first + i`.
                StoreEntry(chunk.view(), static_cast<uint32_t>(i),
                           static_cast<uint32_t>(layout_.TableSector(offset, static_cast<uint32_t>(first + i))));
            }
            RETURN_IF_ERROR(file_.Write((offset * kSectorSize) + first * 4, chunk.view().first(count * 4)));
        }
        const uint64_t end = offset + layout_.DirectorySectors(withTables);
        position_ = end;
        const uint8_t zero = 0;
        // A single zero byte at the very end stretches the file over all the tables without
        // writing them. With an end at sector 100 and 512-byte sectors, it is byte 51199, and the
        // file is 51200 bytes long.
        return withTables ? file_.Write(end * kSectorSize - 1, ByteView(&zero, 1))
                          : file_.Write(offset * kSectorSize, AlignedBuffer(layout_.gdSectors * kSectorSize).view());
    }

    DiskLibError Finish() {
        if (IsLegacy(param_)) {
            return kSuccess;
        }
        // An open takes the next free sector from the file's size, so rounding up makes the first
        // grain start on a grain boundary: position 277 with grains of 128 sectors gives 384.
        const uint64_t end = RoundUp(position_, layout_.grainSize);
        // The stream's first grain goes where its header says the metadata ends, over the end-of-stream sector.
        if (param_.streamOptimized) {
            // The file becomes `overHead` + 1 sectors long. An open finds the last one zero and
            // steps back over it, which brings the first grain to `overHead`.
            const uint64_t overHead = SparseExtentMetadataSectors(param_);
            return Report("DISKLIB-SPARSE: Failed to grow file: %d\n",
                          file_.Write(overHead * kSectorSize, AlignedBuffer(kSectorSize).view()));
        }
        return Report("DISKLIB-SPARSE: Failed to grow file: %d\n", file_.Truncate(end * kSectorSize));
    }

    void Discard() {
        (void)file_.Close();
        // Only logged, since `Run` is already returning the error that led here.
        if (const ObjLibError error = ObjLib_Unlink(file_.path()); Failed(error)) {
            Log("DISKLIB-SPARSE: Failed to unlink '%s': %s\n", file_.path(), ObjLib_Err2String(error));
        }
    }

    const DiskLibExtentCreateParam& param_;
    SparseLayout layout_;
    ExtentFile file_;
    // The first sector behind what is laid out so far, moved on by the header step and by
    // `WriteDirectory`.
    uint64_t position_ = 0;
    // Both offsets are set for hosted files only; the legacy path goes by `position_`.
    uint64_t redundantOffset_ = 0;
    uint64_t primaryOffset_ = 0;
};

}  // namespace

uint64_t SparseExtentMetadataSectors(const DiskLibExtentCreateParam& param) {
    const std::optional<SparseLayout> layout = LayoutOf(param);
    // A result of 0 means that no layout exists, not that the file needs no metadata. A caller
    // that must tell the two apart has to ask `LayoutOf` itself.
    return layout ? SparseMetadataSectors(*layout, IsLegacy(param), param.embeddedDescSize, !param.dynamicAllocGT) : 0;
}

DiskLibError SparseExtentCheckCreateParams(const DiskLibExtentCreateParam& param) {
    // Zero has no bit set, so it is refused here as well.
    if (!std::has_single_bit(param.grainSize) || param.grainSize < 8 || param.grainSize > kMaxGrainSectors) {
        Log("DISKLIB-SPARSE: \"%s\" : grain size %I64u is not a power of two from 8 to %I64u sectors.\n",
            param.backingFile, param.grainSize, kMaxGrainSectors);
        return DiskLibError::Inval;
    }
    const std::optional<SparseLayout> layout = LayoutOf(param);
    const uint64_t sectors = layout ? SparseExtentMetadataSectors(param) + param.length : UINT64_MAX;
    // Grain entries are 32-bit sector numbers, so the file as a whole must stay within that range.
    // The comparison with the length catches a sum that wrapped around 64 bits.
    if (!layout || sectors < param.length || sectors > UINT32_MAX) {
        Log("DISKLIB-SPARSE: \"%s\" : a capacity of %I64u sectors with its metadata passes %u sectors.\n",
            param.backingFile, param.length, UINT32_MAX);
        return DiskLibError::Inval;
    }
    if (IsLegacy(param)) {
        if (!param.legacyMagic || param.embeddedDescSize != 0) {
            Log("DISKLIB-SPARSE: \"%s\" : a legacy sparse file needs its legacy header and holds no descriptor.\n",
                param.backingFile);
            return DiskLibError::Inval;
        }
        return kSuccess;
    }
    // Any type that is neither legacy nor new is refused here too.
    if (param.sparseLegacyType != SparseLegacyType::New || param.legacyMagic || param.dynamicAllocGT) {
        Log("DISKLIB-SPARSE: \"%s\" : a hosted sparse file has no legacy header and makes its tables at once.\n",
            param.backingFile);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

bool SparseExtentCheckCreateSpace(const DiskLibExtentCreateParam& param, DiskLibFsNeeds* needs) {
    const uint64_t metadata = SparseExtentMetadataSectors(param);
    // Only the metadata is counted as needed now, because grains take space when they are first
    // written. The size limit below is asked for the full length all the same.
    DiskLibFsSpaceAdd(param.backingFile, metadata, needs);
    return DiskLibSupportsFileSize(param.backingFile, (param.length + metadata) * kSectorSize, /*askDirectory=*/true);
}

DiskLibError SparseExtentCreate(const DiskLibExtentCreateParam& param) {
    const std::optional<SparseLayout> layout = LayoutOf(param);
    // The one check made here is that a layout exists; grain size, total size and the mix of
    // options are left to `SparseExtentCheckCreateParams`.
    if (!layout) {
        return DiskLibError::Inval;
    }
    return SparseCreation(param, *layout).Run();
}

uint64_t SparseExtentGetHeaderSectors(const DiskLibExtentCreateParam& param) {
    return IsLegacy(param) ? 5 : 1;
}

}  // namespace morvantile
