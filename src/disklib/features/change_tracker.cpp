#include "disklib/features/change_tracker.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/panic.h"
#include "base/scope_guard.h"
#include "base/uuid.h"
#include "extent/object.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

constexpr uint64_t kMinBlockSize = 128;
constexpr uint64_t kAutoSmallCapacity = uint64_t{1} << 28;
constexpr uint64_t kAutoLargeStart = 256;
constexpr uint64_t kMapLimit = 0x40000;  // bytes of bitmap: floor(capacity / (8 x block size))
constexpr uint32_t kChunkEntries = 4096;
constexpr uint64_t kEntrySize = sizeof(uint32_t);
constexpr char kTempSuffix[] = "-tmp";

using Entry = LittleEndian<uint32_t>;

bool MapTooBig(uint64_t capacity, uint64_t blockSize) {
    return capacity / (8 * blockSize) > kMapLimit;
}

uint64_t BlocksFor(uint64_t capacity, uint64_t blockSize) {
    return capacity / blockSize + (capacity % blockSize != 0 ? 1 : 0);
}

uint64_t FileSizeFor(uint64_t numBlocks) {
    return kChangeTrackerEntryOffset + kEntrySize * numBlocks;
}

uint64_t EntryOffset(uint64_t index) {
    return kChangeTrackerEntryOffset + kEntrySize * index;
}

ChangeTrackerError ChooseBlockSize(uint64_t capacity, uint64_t requested, uint64_t* blockSize) {
    if (requested == 0) {
        uint64_t chosen = kMinBlockSize;
        if ((capacity & ~uint64_t{1023}) > kAutoSmallCapacity) {
            for (chosen = kAutoLargeStart; MapTooBig(capacity, chosen); chosen *= 2) {
            }
        }
        Log("DISKLIB-CTK   : Auto blocksize for size %I64d is %I64d.\n", capacity, chosen);
        requested = chosen;
    } else if (requested < kMinBlockSize) {
        Log("DISKLIB-CTK   : Rounding block size up to minimum of %I64d sectors.\n", kMinBlockSize);
        requested = kMinBlockSize;
    }
    // Only 32 bits of the block size reach the file.
    if (MapTooBig(capacity, requested) || requested > UINT32_MAX) {
        return ChangeTrackerError::MapTooBig;
    }
    *blockSize = requested;
    return ChangeTrackerError::Ok;
}

std::optional<UUID> NewIdentifier(std::string* text) {
    *text = UUID_CreateRandomText();
    return UUID_ParseText(*text);
}

}  // namespace

std::string ChangeTracker_GetFileName(std::string_view diskPath) {
    const PathParts parts = File_GetDirAndBase(diskPath);
    const size_t dot = parts.base.rfind('.');
    std::string name = dot == std::string::npos ? parts.base + "-ctk"
                                                : parts.base.substr(0, dot) + "-ctk." + parts.base.substr(dot + 1);
    if (File_IsFullPath(diskPath) || !parts.directory.empty()) {
        return File_JoinPath(parts.directory, name);
    }
    return name;
}

ChangeTracker::~ChangeTracker() {
    CloseFile();
}

void ChangeTracker::CloseFile() {
    if (hasFile()) {
        (void)FileIO_Close(file_);
    }
}

ChangeTrackerError ChangeTracker::StartEpoch() {
    std::optional<BitVector> written = BitVector::Alloc(numBlocks_);
    if (!written) {
        return ChangeTrackerError::NoMemory;
    }
    current_ = Epoch{.number = epoch_, .newBits = 0, .written = std::move(*written)};
    ++epoch_;
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTrackerCreate(const std::string& fileName, const std::string& permissionHint,
                                       uint64_t capacity, uint64_t blockSize, ChangeTrackerPtr* tracker) {
    uint64_t chosen = 0;
    if (const ChangeTrackerError error = ChooseBlockSize(capacity, blockSize, &chosen); Failed(error)) {
        return error;
    }
    ChangeTrackerPtr created(new ChangeTracker(fileName, capacity));
    created->blockSize_ = chosen;
    created->numBlocks_ = static_cast<uint32_t>(BlocksFor(capacity, chosen));
    const std::optional<UUID> identifier = NewIdentifier(&created->identifier_);
    VERIFY(identifier.has_value());
    created->header_.identifier = *identifier;
    if (const ChangeTrackerError error = created->StartEpoch(); Failed(error)) {
        return error;
    }
    if (const ChangeTrackerError error = created->MakeFile(permissionHint); Failed(error)) {
        return error;
    }
    *tracker = std::move(created);
    return ChangeTrackerError::Ok;
}

// The permission hint names the disk whose file this is; the file takes the library's mode for new disk files.
ChangeTrackerError ChangeTracker::MakeFile(const std::string& /*permissionHint*/) {
    const char* step = "create";
    ChangeTrackerError result = ChangeTrackerError::NotOpen;
    bool made = false;
    if (DiskLibCreateNewObjectByName(fileName_).ok()) {
        made = true;
        step = "open";
        if (FileIO_Open(fileName_, kFileIOReadWrite, FileIOOpenAction::OpenExisting, &file_) == FileIOResult::Success) {
            step = "set size";
            result = ChangeTrackerError::IO;
            if (FileIO_Truncate(file_, FileSizeFor(numBlocks_)) == FileIOResult::Success) {
                step = "update tracker header";
                result = WriteHeader(false);
            }
        }
    }
    if (Failed(result)) {
        CloseFile();
        if (made) {
            (void)File_UnlinkIfExists(fileName_);
        }
        Log("DISKLIB-CTK   : Failed to %s tracker file \"%s\".\n", step, fileName_);
    }
    return result;
}

ChangeTrackerError ChangeTracker::WriteHeader(bool clean) {
    header_.magic = kChangeTrackerMagic;
    header_.version = kChangeTrackerVersion;
    header_.reserved = 0;
    header_.headerSize = static_cast<uint32_t>(kChangeTrackerEntryOffset);
    header_.capacity = capacity_;
    header_.epoch = epoch_;
    header_.lastChangeEpoch = lastChangeEpoch_;
    header_.flags = (header_.flags & ~(kChangeTrackerFlagClean | kChangeTrackerFlagInvalid)) |
                    (clean ? kChangeTrackerFlagClean : 0);
    header_.blockSize = static_cast<uint32_t>(blockSize_);
    header_.numBlocks = numBlocks_;
    const bool written = FileIO_Sync(file_) == FileIOResult::Success &&
                         FileIO_Pwrite(file_, BytesOf(header_), 0) == FileIOResult::Success &&
                         FileIO_Sync(file_) == FileIOResult::Success;
    return written ? ChangeTrackerError::Ok : ChangeTrackerError::IO;
}

ChangeTrackerError ChangeTracker::OpenFile(OpenFlags flags, CleanCheck check) {
    const FileIOOpenFlags access = readOnly_ ? FileIOOpenFlags(FileIOOpenFlag::Read) : kFileIOReadWrite;
    const FileIOResult opened = FileIO_Open(fileName_, access, FileIOOpenAction::OpenExisting, &file_);
    if (opened == FileIOResult::NotFound) {
        Log("DISKLIB-CTK   : Change tracking file %s is missing.\n", fileName_);
        return ChangeTrackerError::NeedReinit;
    }
    if (opened != FileIOResult::Success) {
        Log("DISKLIB-CTK   : Could not open tracking file. File open returned IO error %d.\n", opened);
        return ChangeTrackerError::NotOpen;
    }
    // A file too short for its header is damage like any other, and is made anew.
    const std::optional<uint64_t> size = FileIO_GetSize(file_);
    if (!size) {
        return ChangeTrackerError::IO;
    }
    if (*size < sizeof header_) {
        return ChangeTrackerError::NeedReinit;
    }
    if (FileIO_Pread(file_, MutableBytesOf(header_), 0) != FileIOResult::Success) {
        return ChangeTrackerError::IO;
    }
    if (header_.magic != kChangeTrackerMagic) {
        return ChangeTrackerError::InvalidSignature;
    }
    if (header_.version > kChangeTrackerVersion) {
        return ChangeTrackerError::UnknownVersion;
    }
    const uint32_t state = header_.flags & (kChangeTrackerFlagClean | kChangeTrackerFlagInvalid);
    loadedClean_ = state == kChangeTrackerFlagClean;
    if (check == CleanCheck::On && !flags.Has(OpenFlag::NoIO) && !loadedClean_) {
        return ChangeTrackerError::NeedReinit;
    }
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker::Load() {
    const uint64_t fileCapacity = header_.capacity;
    const uint64_t blockSize = header_.blockSize;
    const uint64_t numBlocks = header_.numBlocks;
    // The geometry of the map comes from outside: it must be the one this capacity gives, and the file must hold it.
    const std::optional<uint64_t> size = FileIO_GetSize(file_);
    if (blockSize == 0 || numBlocks != BlocksFor(fileCapacity, blockSize) || MapTooBig(fileCapacity, blockSize) ||
        !size || *size < FileSizeFor(numBlocks)) {
        Log("DISKLIB-CTK   : Change tracking map of \"%s\" is damaged. Need re-init\n", fileName_);
        return ChangeTrackerError::NeedReinit;
    }
    if (fileCapacity != capacity_) {
        Log("DISKLIB-CTK   : Change tracking info size mismatch. Need re-init\n");
        return ChangeTrackerError::NeedReinit;
    }
    UUID identifier;
    std::ranges::copy(header_.identifier, identifier.begin());
    identifier_ = UUID_FormatText(identifier);
    blockSize_ = blockSize;
    numBlocks_ = static_cast<uint32_t>(numBlocks);
    epoch_ = header_.epoch;
    flushedEpoch_ = epoch_;
    lastChangeEpoch_ = header_.lastChangeEpoch;
    if (!readOnly_ && Failed(WriteHeader(false))) {
        return ChangeTrackerError::IO;
    }
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker_Open(const std::string& fileName, const std::string& diskPath, OpenFlags flags,
                                      uint64_t capacity, ChangeTrackerPtr* tracker, TrackingFile whose) {
    ChangeTrackerPtr opened(new ChangeTracker(fileName, capacity));
    opened->owned_ = whose == TrackingFile::Own;
    // Only a writable open of the disk's own file changes it.
    opened->readOnly_ = flags.HasAny(OpenFlag::NoIO | OpenFlag::ReadOnly) || !opened->owned_;
    ChangeTrackerError result = opened->OpenFile(flags, ChangeTracker::CleanCheck::On);
    if (Failed(result)) {
        Log("DISKLIB-CTK   : Could not open change tracking file \"%s\": %s.\n", fileName,
            ChangeTracker_Err2String(result));
        opened->CloseFile();
    } else {
        result = opened->Load();
    }
    if (Failed(result) && !opened->readOnly_) {
        (void)File_UnlinkIfExists(fileName + kTempSuffix);
    }

    if (result == ChangeTrackerError::Ok) {
        if (!opened->readOnly_) {
            result = opened->StartEpoch();
        }
    } else if (result == ChangeTrackerError::InvalidSignature || result == ChangeTrackerError::NeedReinit) {
        if (opened->readOnly_) {
            if (!opened->owned_) {
                Log("DISKLIB-CTK   : \"%s\" is not this disk's tracking file; it is only read.\n", fileName);
            }
            // Without its history: a clone of it starts a new one.
            opened->CloseFile();
            opened->loadedClean_ = false;
            *tracker = std::move(opened);
            return ChangeTrackerError::Ok;
        }
        Log("DISKLIB-CTK   : Re-initializing change tracking.\n");
        opened.reset();
        if (Failed(File_UnlinkIfExists(fileName))) {
            return ChangeTrackerError::NotOpen;
        }
        return ChangeTrackerCreate(fileName, diskPath, capacity, 0, tracker);
    }
    if (Failed(result)) {
        return result;
    }
    *tracker = std::move(opened);
    return ChangeTrackerError::Ok;
}

void ChangeTracker::MarkWritten(uint64_t startSector, uint64_t numSectors) {
    if (!current_ || numSectors == 0 || startSector >= capacity_) {
        return;
    }
    const uint64_t last = std::min(startSector + (numSectors - 1), capacity_ - 1);
    const uint64_t firstBlock = startSector / blockSize_;
    const uint64_t lastBlock = std::min<uint64_t>(last / blockSize_, current_->written.numBits() - 1);
    if (lastBlock < firstBlock) {
        return;
    }
    const int64_t added = current_->written.ChangeRange(static_cast<uint32_t>(firstBlock),
                                                        static_cast<uint32_t>(lastBlock - firstBlock + 1), true);
    current_->newBits += static_cast<uint32_t>(added);
}

ChangeTrackerError ChangeTracker::ReadEntries(uint64_t index, MutableByteView entries) const {
    if (FileIO_Pread(file_, entries, EntryOffset(index)) != FileIOResult::Success) {
        Log("DISKLIB-CTK   : %s to offset %I64u, len %u on \"%s\" failed.\n", "Read", EntryOffset(index),
            entries.size(), fileName_);
        return ChangeTrackerError::IO;
    }
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker::WriteEntries(uint64_t index, ByteView entries) const {
    if (FileIO_Pwrite(file_, entries, EntryOffset(index)) != FileIOResult::Success) {
        Log("DISKLIB-CTK   : %s to offset %I64u, len %u on \"%s\" failed.\n", "Write", EntryOffset(index),
            entries.size(), fileName_);
        return ChangeTrackerError::IO;
    }
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker::Flush(bool closing) {
    if (readOnly_ || !hasFile() || !current_) {
        return ChangeTrackerError::Ok;
    }
    const BitVector& written = current_->written;
    std::vector<Entry> chunk;
    uint64_t changed = 0;
    for (std::optional<uint32_t> next = written.NextBit(0, true); next;) {
        const uint64_t first = *next / kChunkEntries * kChunkEntries;
        const uint64_t count = std::min<uint64_t>(kChunkEntries, numBlocks_ - first);
        chunk.resize(count);
        const MutableByteView bytes(reinterpret_cast<uint8_t*>(chunk.data()), count * kEntrySize);
        if (const ChangeTrackerError error = ReadEntries(first, bytes); Failed(error)) {
            return error;
        }
        for (; next && *next < first + count; next = written.NextBit(*next + 1, true)) {
            chunk[*next - first] = epoch_;
            ++changed;
        }
        if (const ChangeTrackerError error = WriteEntries(first, bytes); Failed(error)) {
            return error;
        }
    }
    const uint32_t earlierFlushed = flushedEpoch_;
    const uint32_t earlierLastChange = lastChangeEpoch_;
    if (changed != 0) {
        flushedEpoch_ = epoch_;
        lastChangeEpoch_ = epoch_;
    }
    if (const ChangeTrackerError error = WriteHeader(closing); Failed(error)) {
        flushedEpoch_ = earlierFlushed;
        lastChangeEpoch_ = earlierLastChange;
        return error;
    }
    if (changed != 0 && !closing) {
        // The record is emptied in place, so a flush never needs memory for the next epoch.
        current_->written.ChangeRange(0, current_->written.numBits(), false);
        current_->number = epoch_;
        current_->newBits = 0;
        ++epoch_;
    }
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker::PeriodicFlush() {
    if (readOnly_ || !hasFile()) {
        return ChangeTrackerError::Ok;
    }
    if (--flushCountdown_ != 0) {
        return ChangeTrackerError::Ok;
    }
    Log("DISKLIB-CTK   : Periodic flush was triggered for \"%s\".\n", fileName_);
    flushCountdown_ = kChangeTrackerFlushCountdown;
    return Flush(false);
}

ChangeTrackerError ChangeTracker_Close(ChangeTrackerPtr tracker) {
    ChangeTrackerError result = ChangeTrackerError::Ok;
    if (!tracker->readOnly_ && tracker->hasFile()) {
        result = tracker->Flush(true);
        if (Failed(result)) {
            Log("DISKLIB-CTK   : Could not flush change tracking info into file \"%s\".\n", tracker->fileName_);
        }
    }
    tracker->CloseFile();
    return result;
}

ChangeTrackerError ChangeTracker_Delete(ChangeTrackerPtr tracker) {
    if (!tracker) {
        return ChangeTrackerError::Ok;
    }
    tracker->CloseFile();
    if (!tracker->owned_) {
        Log("DISKLIB-CTK   : \"%s\" is not this disk's tracking file; it is left.\n", tracker->fileName_);
        return ChangeTrackerError::Ok;
    }
    if (Failed(File_UnlinkIfExists(tracker->fileName_)) && File_Exists(tracker->fileName_)) {
        Log("DISKLIB-CTK   : Could not unlink tracking file \"%s\".\n", tracker->fileName_);
        return ChangeTrackerError::Unlink;
    }
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker_Clone(ChangeTracker& source, const std::string& destinationDiskPath,
                                       ChangeTrackerPtr* copy) {
    if (!source.readOnly_ && source.hasFile()) {
        if (const ChangeTrackerError error = source.Flush(false); Failed(error)) {
            return error;
        }
    }
    const std::string target = ChangeTracker_GetFileName(destinationDiskPath);
    if (File_Exists(target)) {
        return ChangeTrackerError::FileExists;
    }
    // A read-only source that its last writer did not close may have lost writes: its history is no longer true.
    // Nor is the history of a file that the disk merely names its own to copy.
    if (!source.hasFile() || !source.owned_ || (source.readOnly_ && !source.loadedClean_)) {
        const uint64_t blockSize =
            MapTooBig(source.capacity_, std::max<uint64_t>(source.blockSize_, 1)) ? 0 : source.blockSize_;
        return ChangeTrackerCreate(target, destinationDiskPath, source.capacity_, blockSize, copy);
    }

    if (Failed(DiskLibCreateNewObjectByName(target))) {
        return ChangeTrackerError::NotOpen;
    }
    ScopeGuard discard([&] { (void)File_UnlinkIfExists(target); });
    if (!FileIO_Seek(source.file_, 0, FileIOSeekOrigin::Begin) ||
        !File_CopyFromFdToName(source.file_, target, /*overwrite=*/true)) {
        return ChangeTrackerError::NotOpen;
    }
    ChangeTrackerPtr opened(new ChangeTracker(target, source.capacity_));
    ChangeTrackerError result = opened->OpenFile({}, ChangeTracker::CleanCheck::Off);
    if (!Failed(result)) {
        result = opened->Load();
    }
    if (!Failed(result)) {
        result = opened->StartEpoch();
    }
    if (Failed(result)) {
        return result;
    }
    discard.Dismiss();
    *copy = std::move(opened);
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker::Reblock(uint64_t newBlockSize) {
    if (newBlockSize <= blockSize_) {
        NOT_IMPLEMENTED();
    }
    const uint64_t factor = newBlockSize / blockSize_;
    const uint64_t pieceEntries = factor * kChunkEntries;
    std::vector<Entry> oldEntries(pieceEntries);
    std::vector<Entry> newEntries(kChunkEntries);
    uint64_t writtenEnd = 0;  // the old index up to which new entries have been written
    for (uint64_t first = 0; first < numBlocks_; first += pieceEntries) {
        const uint64_t count = std::min<uint64_t>(pieceEntries, numBlocks_ - first);
        std::ranges::fill(oldEntries, Entry(0));
        if (const ChangeTrackerError error =
                ReadEntries(first, {reinterpret_cast<uint8_t*>(oldEntries.data()), count * kEntrySize});
            Failed(error)) {
            return error;
        }
        for (uint64_t i = 0; i < kChunkEntries; ++i) {
            uint32_t newest = 0;
            for (uint64_t j = 0; j < factor; ++j) {
                newest = std::max<uint32_t>(newest, oldEntries[i * factor + j]);
            }
            newEntries[i] = newest;
        }
        const uint64_t newIndex = first / factor;
        if (const ChangeTrackerError error = WriteEntries(
                newIndex, {reinterpret_cast<const uint8_t*>(newEntries.data()), newEntries.size() * kEntrySize});
            Failed(error)) {
            return error;
        }
        writtenEnd = newIndex + kChunkEntries;
    }
    std::ranges::fill(newEntries, Entry(0));
    for (uint64_t index = writtenEnd; index < numBlocks_; index += kChunkEntries) {
        const uint64_t count = std::min<uint64_t>(kChunkEntries, numBlocks_ - index);
        if (const ChangeTrackerError error =
                WriteEntries(index, {reinterpret_cast<const uint8_t*>(newEntries.data()), count * kEntrySize});
            Failed(error)) {
            return error;
        }
    }
    return ChangeTrackerError::Ok;
}

ChangeTrackerError ChangeTracker::Resize(uint64_t newCapacity) {
    if (!readOnly_ && hasFile()) {
        if (const ChangeTrackerError error = Flush(false); Failed(error)) {
            return error;
        }
    }
    uint64_t newBlockSize = blockSize_;
    while (MapTooBig(newCapacity, newBlockSize)) {
        newBlockSize *= 2;
    }
    if (!hasFile()) {
        return ChangeTrackerError::Ok;
    }
    if (newBlockSize > UINT32_MAX) {
        return ChangeTrackerError::MapTooBig;
    }
    if (newBlockSize != blockSize_) {
        if (const ChangeTrackerError error = Reblock(newBlockSize); Failed(error)) {
            Log("DISKLIB-CTK   : Reblocking change info failed: %s.\n", ChangeTracker_Err2String(error));
            return error;
        }
        Log("DISKLIB-CTK   : Resized change tracking block size from %I64d to %I64d\n", blockSize_, newBlockSize);
        blockSize_ = newBlockSize;
    }
    capacity_ = newCapacity;
    numBlocks_ = static_cast<uint32_t>(BlocksFor(newCapacity, blockSize_));
    ++epoch_;
    flushedEpoch_ = epoch_;
    lastChangeEpoch_ = epoch_;
    if (FileIO_Truncate(file_, FileSizeFor(numBlocks_)) != FileIOResult::Success) {
        Log("DISKLIB-CTK   : Could not extend tracking info to %d, invalidating.\n", numBlocks_);
        return ChangeTrackerError::IO;
    }
    // Later writes are marked in a map of the new geometry.
    if (current_) {
        std::optional<BitVector> written = BitVector::Alloc(numBlocks_);
        if (!written) {
            return ChangeTrackerError::NoMemory;
        }
        current_->written = std::move(*written);
        current_->newBits = 0;
    }
    return WriteHeader(false);
}

ChangeTrackerError ChangeTracker::Rename(const std::string& newDiskPath, bool overwrite) {
    if (fileName_.empty()) {
        return ChangeTrackerError::Ok;
    }
    const std::string target = ChangeTracker_GetFileName(newDiskPath);
    if (!overwrite && File_Exists(target)) {
        return ChangeTrackerError::FileExists;
    }
    const bool wasOpen = hasFile();
    const FileIOOpenFlags access = file_.flags;
    if (wasOpen && FileIO_Close(file_) != FileIOResult::Success) {
        return ChangeTrackerError::Rename;
    }
    ChangeTrackerError result = ChangeTrackerError::Ok;
    if (File_Move(fileName_, target)) {
        fileName_ = target;
    } else {
        result = ChangeTrackerError::Rename;
    }
    if (wasOpen && FileIO_Open(fileName_, access, FileIOOpenAction::OpenExisting, &file_) != FileIOResult::Success) {
        return ChangeTrackerError::Rename;
    }
    return result;
}

}  // namespace morvantile
