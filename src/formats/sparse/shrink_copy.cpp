// Defragmenting and shrinking by copy: the grains are read in the disk's order and written into a new file, which
// then takes the old one's name in a single rename. Until that rename the old file is untouched, so a failure or a
// cancel at any point leaves the disk as it was. A new file on another volume is copied over the old one instead (see
// copy_back.h); when that copy fails, the new file is kept, and the next open copies it again.
#include <algorithm>

#include "base/err.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/scope_guard.h"
#include "extent/settings.h"
#include "file/file.h"
#include "file/path.h"
#include "file/volume.h"
#include "formats/sparse/copy_back.h"
#include "formats/sparse/parentless_link.h"
#include "formats/sparse/sparse_create.h"
#include "formats/sparse/sparse_extent.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kCopyStyle{.tag = "DISKLIB-SPARSE", .closeFunction = "SparseExtentClose"};

DiskLibError Run(Extent& extent, const IOVec& piece) {
    ParentlessLink link(extent.params().length);
    DiskLibAsyncToken token(piece.numBytes());
    extent.RWv(link, piece, token);
    while (!token.done() && extent.PollIO()) {
    }
    return token.done() ? token.result() : DiskLibError::ObjLib;
}

bool AllZero(ByteView bytes) {
    return std::ranges::all_of(bytes, [](uint8_t byte) { return byte == 0; });
}

// A legacy copy is the same disk as the file it replaces: it takes every field of the old header but those that say
// where its own metadata lies.
void KeepLegacyIdentity(const LegacySparseHeader& old, LegacySparseHeader* copy) {
    LegacySparseHeader kept = old;
    kept.version = copy->version;
    kept.flags = old.flags.get().Without(LegacySparseFlag::Inconsistent);
    kept.grainSize = copy->grainSize;
    kept.rootOffset = copy->rootOffset;
    kept.numRootEntries = copy->numRootEntries;
    kept.freeSector = copy->freeSector;
    *copy = kept;
}

}  // namespace

// The request for a file like this one: same capacity, grains, compression and identity.
DiskLibExtentCreateParam SparseExtent::CopyCreateParam(const std::string& path) const {
    DiskLibExtentCreateParam param;
    param.backingFile = path;
    param.directory = file_.directory();
    param.grainSize = layout_.grainSize;
    if (header_) {
        param.length = header_->capacity;
        param.sparseLegacyType = SparseLegacyType::New;
        param.embeddedDescSize = header_->descriptorSize;
        param.streamOptimized = header_->flags.get().Has(SparseFlag::StreamOptimized);
        param.compression =
            compressed() ? uint32_t{header_->compressAlgorithm.get()} : uint32_t{MORVANTILE_COMPRESSION_NONE};
        return param;
    }
    const LegacySparseHeader& legacy = *legacyHeader_;
    const bool root = legacy.flags.get().Has(LegacySparseFlag::Root);
    const bool big = legacy.flags.get().Has(LegacySparseFlag::Big);
    param.sparseLegacyType = SparseLegacyType::Legacy;
    param.length = legacy.numSectors;
    DiskLibLegacyMagic magic;
    magic.isRoot = root;
    magic.driveType = std::string(FieldText(legacy.driveType));
    magic.virtualHWVersion = legacy.virtualHWVersion;
    magic.toolsVersion = legacy.toolsVersion;
    magic.generation = legacy.generation;
    if (root) {
        // A member of a split disk has the whole disk's geometry; a disk of one file has its own, which is its size.
        const LegacySparseGeometry geometry = big ? legacy.totalGeometry : legacy.GetRootGeometry();
        magic.geometry = {geometry.cylinders, geometry.heads, geometry.sectors};
        if (!big) {
            param.length = uint64_t{geometry.cylinders} * geometry.heads * geometry.sectors;
        }
    } else {
        magic.parentFileName = std::string(FieldText(legacy.parentFileName));
        magic.parentGeneration = legacy.parentGeneration;
        param.length = std::max<uint64_t>(legacy.numSectors, legacy.totalCapacity);
    }
    magic.diskNum = legacy.diskNum;
    magic.numDisks = std::max<uint32_t>(legacy.numDisks, 1);
    magic.totalCapacity = legacy.totalCapacity;
    magic.singleCOWDiskSize = legacy.singleCOWDiskSize;
    param.legacyMagic = magic;
    return param;
}

// Where the copy goes: beside the file, or in the spare directory when the file's volume lacks the room.
DiskLibError SparseExtent::ChooseCopyPath(const std::string& spareDirectory, std::string* path) const {
    uint64_t size = 0;
    RETURN_IF_ERROR(file_.GetSize(&size));
    *path = SparseCopyPathIn(File_GetDirAndBase(file_.path()).directory, file_.path());
    if (File_GetFreeSpace(*path).value_or(UINT64_MAX) >= size) {
        return kSuccess;
    }
    Log("DISKLIB-SPARSE: Not enough space for '%s'\n", *path);
    if (spareDirectory.empty()) {
        return DiskLibError::NoSpace;
    }
    *path = SparseCopyPathIn(spareDirectory, file_.path());
    if (File_GetFreeSpace(*path).value_or(UINT64_MAX) < size) {
        Log("DISKLIB-SPARSE: Not enough space.  You need %I64u bytes free.\n", size);
        return DiskLibError::NoSpace;
    }
    return kSuccess;
}

DiskLibError SparseExtent::CreateCopy(const std::string& path, std::unique_ptr<SparseExtent>* copy) const {
    if (const FileError error = File_UnlinkIfExists(path); error != FileError::Success) {
        Log("DISKLIB-SPARSE: Failed to unlink '%s': %s\n", path, File_ErrorString(error));
    }
    RETURN_IF_ERROR(SparseExtentCreate(CopyCreateParam(path)));
    ScopeGuard discard([&] { (void)File_UnlinkIfExists(path); });
    ExtentOpenParams params = params_;
    params.flags = params_.flags.Without(OpenFlag::Lock).Without(OpenFlag::ReadOnly).Without(OpenFlag::NoIO);
    params.access = ExtentAccess::ReadWrite;
    auto opened =
        std::make_unique<SparseExtent>(params, ExtentFile(kCopyStyle, path, file_.directory()), key_, serverForm_);
    RETURN_IF_ERROR(opened->Open());
    if (header_ && header_->descriptorSize != 0 && opened->header_) {
        AlignedBuffer descriptor(header_->descriptorSize * kSectorSize);
        if (Failed(file_.Read(header_->descriptorOffset * kSectorSize, descriptor.view())) ||
            Failed(opened->file_.Write(opened->header_->descriptorOffset * kSectorSize, descriptor.view()))) {
            (void)opened->Close();
            return DiskLibError::ObjLib;
        }
    }
    discard.Dismiss();
    *copy = std::move(opened);
    return kSuccess;
}

// Copies every grain that the file holds, in the disk's order. A shrink leaves out grains of zeros, unless they hide a
// parent: then they become zeroed entries, or, in a file without those, data.
DiskLibError SparseExtent::CopyGrains(SparseExtent& copy, DiskLibProgress& progress, bool shrink, bool isChild) {
    const uint64_t capacity = params_.length;
    AlignedBuffer grain(layout_.grainSize * kSectorSize);
    std::vector<uint32_t> entries(layout_.numGTEsPerGT);
    for (uint32_t table = 0; table < layout_.numGTs; ++table) {
        if (DirectoryEntry(table) == 0) {
            continue;
        }
        {
            TablePin pin;
            RETURN_IF_ERROR(PinTable(table, &pin));
            for (uint32_t entry = 0; entry < layout_.numGTEsPerGT; ++entry) {
                entries[entry] = LoadEntry(pin.bytes(), entry);
            }
        }
        for (uint32_t entry = 0; entry < layout_.numGTEsPerGT; ++entry) {
            const uint32_t value = entries[entry];
            const uint64_t start = layout_.GrainStart(table, entry);
            if (value == kGrainUnallocated || start >= capacity) {
                continue;
            }
            const uint64_t sectors = std::min(layout_.grainSize, capacity - start);
            const MutableByteView data = grain.view().first(sectors * kSectorSize);
            bool zeros = value == kGrainZeroed;
            if (!zeros) {
                RETURN_IF_ERROR(Run(*this, IOVec::ForRead(start, data)));
                zeros = shrink && AllZero(data);
            }
            if (zeros && shrink && !isChild) {
                // Nothing to hide in a base: the grain is left out.
            } else if (zeros && copy.header_) {
                TablePin pin;
                RETURN_IF_ERROR(copy.PinTable(table, &pin));
                StoreEntry(pin.bytes(), entry, kGrainZeroed);
                RETURN_IF_ERROR(copy.TableChanged(table, pin));
            } else {
                if (value == kGrainZeroed) {
                    std::ranges::fill(data, 0);
                }
                RETURN_IF_ERROR(Run(copy, IOVec::ForWrite(start, data)));
            }
            RETURN_IF_ERROR(progress.Advance(data.size()));
        }
    }
    return kSuccess;
}

DiskLibError SparseExtent::CopyToNewExtent(DiskLibProgress& progress, bool shrink, bool isChild,
                                           std::optional<bool> zeroedGrains, const std::string& spareDirectory) {
    RETURN_IF_ERROR(FlushDirtyTables());
    // A copy that an earlier run left in the spare folder would stay there for good once this one goes beside the
    // file; this writer holds the disk's lock, so it is no live writer's.
    if (!spareDirectory.empty()) {
        SparseClearStaleCopy(SparseCopyPathIn(spareDirectory, file_.path()), file_.path());
    }
    std::string path;
    RETURN_IF_ERROR(ChooseCopyPath(spareDirectory, &path));
    // Nothing beside the disk would tell of a copy in the spare folder that a writer killed while it made it.
    const std::string filePath = file_.path();
    const bool inSpare = path != SparseCopyPathIn(File_GetDirAndBase(filePath).directory, filePath);
    if (inSpare) {
        RETURN_IF_ERROR(SparseNoteCopyInSpare(path, filePath));
    }
    ScopeGuard discard([&] {
        if (const FileError error = File_UnlinkIfExists(path); error != FileError::Success) {
            Log("DISKLIB-SPARSE: Failed to unlink '%s': %s\n", path, File_ErrorString(error));
        } else if (inSpare) {
            SparseDropSpareCopyNote(filePath);
        }
    });
    std::unique_ptr<SparseExtent> copy;
    if (const DiskLibError error = CreateCopy(path, &copy); Failed(error)) {
        Log("DISKLIB-SPARSE: failed to create extent from extent.\n");
        return error;
    }
    // The copy keeps the file's flags; a shrink decides only whether it has zeroed entries.
    if (header_ && copy->header_) {
        SparseFlags flags = header_->flags;
        if (zeroedGrains) {
            flags.Set(SparseFlag::ZeroedGrains, *zeroedGrains);
        }
        copy->header_->flags = flags;
        copy->header_->version = SparseVersionForFlags(flags);
    }
    if (legacyHeader_ && copy->legacyHeader_) {
        KeepLegacyIdentity(*legacyHeader_, &*copy->legacyHeader_);
    }
    DiskLibError result;
    {
        const DiskLibSparseCopyRun run;
        result = CopyGrains(*copy, progress, shrink, isChild);
    }
    if (result.ok() && Failed(copy->Sync())) {
        result = DiskLibError::ObjLib;
    }
    if (const DiskLibError closed = copy->Close(); result.ok() && Failed(closed)) {
        result = closed;
    }
    copy.reset();
    RETURN_IF_ERROR(result);
    bool keepCopy = false;
    result = ReplaceWithCopy(path, &keepCopy);
    if (keepCopy) {
        discard.Dismiss();
    }
    return result;
}

// Closes the file, puts the copy in its place, and opens it again as this extent. The file is replaced by one rename,
// or, from another volume, by a copy over it that a note makes good at the next open if it is cut short; when that
// fails the old file is opened again as it was.
DiskLibError SparseExtent::ReplaceWithCopy(const std::string& copyPath, bool* keepCopy) {
    const std::string path = file_.path();
    if (const DiskLibError closed = Close(); Failed(closed)) {
        Log("DISKLIB-SPARSE:%s: Failed to close objhandle %d: %s (%I64u)\n", "SparseExtentDefragmentShrinkDone", 0,
            DiskLib_Err2String(closed), uint64_t{closed.value()});
        (void)Reopen(path);
        return DiskLibError::ObjLib;
    }
    DiskLibError result;
    if (File_Rename(copyPath, path) == FileError::Success) {
        SparseDropSpareCopyNote(path);
    } else {
        const std::string why = Err_ErrString();
        result = SparseCopyBack(copyPath, path, keepCopy);
        if (Failed(result)) {
            Log("DISKLIB-SPARSE: Failed to rename from '%s' to '%s': %s\n", copyPath, path, why);
        }
    }
    if (const DiskLibError reopened = Reopen(path); Failed(reopened) && result.ok()) {
        result = reopened;
    }
    return result;
}

// Opens the file at `path` with this extent's parameters and takes over its state.
DiskLibError SparseExtent::Reopen(const std::string& path) {
    auto fresh =
        std::make_unique<SparseExtent>(params_, ExtentFile(kCopyStyle, path, file_.directory()), key_, serverForm_);
    RETURN_IF_ERROR(fresh->Open());
    std::swap(file_, fresh->file_);
    std::swap(header_, fresh->header_);
    std::swap(legacyHeader_, fresh->legacyHeader_);
    std::swap(layout_, fresh->layout_);
    std::swap(gdOffset_, fresh->gdOffset_);
    std::swap(nextFreeSector_, fresh->nextFreeSector_);
    std::swap(sizeAtOpen_, fresh->sizeAtOpen_);
    std::swap(endOfStreamPending_, fresh->endOfStreamPending_);
    std::swap(markedInUse_, fresh->markedInUse_);
    std::swap(markPending_, fresh->markPending_);
    std::swap(directory_, fresh->directory_);
    std::swap(tables_, fresh->tables_);
    std::swap(tableBounds_, fresh->tableBounds_);
    std::swap(dirtyTables_, fresh->dirtyTables_);
    std::swap(dirtyRedundantTables_, fresh->dirtyRedundantTables_);
    std::swap(policy_, fresh->policy_);
    std::swap(grownSectors_, fresh->grownSectors_);
    std::swap(compression_, fresh->compression_);
    return kSuccess;
}

}  // namespace morvantile
