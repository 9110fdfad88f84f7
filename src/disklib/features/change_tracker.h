// The change-tracking file of one open disk: for each block of the disk, the epoch in which it was last written, so
// that a backup copies only the blocks that changed since the epoch it saw last.
//
// A tracker has no lock; its owner, the disk handle, serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bit_vector.h"
#include "base/bytes.h"
#include "extent/error_details.h"
#include "extent/open_flags.h"
#include "file/file_io.h"

namespace morvantile {

// The tracking file, little-endian. The bytes that this record leaves unnamed survive every rewrite.
struct ChangeTrackerHeader {
    LittleEndian<uint32_t> magic;
    LittleEndian<uint32_t> version;
    LittleEndian<uint32_t> reserved;
    LittleEndian<uint32_t> headerSize;  // and the offset of the entry array
    LittleEndian<uint64_t> capacity;    // of the disk, in sectors
    LittleEndian<uint32_t> epoch;
    LittleEndian<uint32_t> lastChangeEpoch;
    LittleEndian<uint32_t> flags;
    LittleEndian<uint32_t> blockSize;  // in sectors
    LittleEndian<uint32_t> numBlocks;
    std::array<uint8_t, 16> identifier;
    std::array<uint8_t, 452> unused;
};
static_assert(sizeof(ChangeTrackerHeader) == 512);

inline constexpr uint32_t kChangeTrackerMagic = 0xF61972A2;
inline constexpr uint32_t kChangeTrackerVersion = 1;
inline constexpr uint32_t kChangeTrackerFlagClean = 0x1;
inline constexpr uint32_t kChangeTrackerFlagInvalid = 0x2;
// The entry array, one 32-bit epoch per block, follows the header.
inline constexpr uint64_t kChangeTrackerEntryOffset = sizeof(ChangeTrackerHeader);
inline constexpr uint32_t kChangeTrackerFlushCountdown = 100000;

class ChangeTracker;
using ChangeTrackerPtr = std::unique_ptr<ChangeTracker>;

// The name of a disk's tracking file: "-ctk" before the extension of the disk's last component, in its directory.
std::string ChangeTracker_GetFileName(std::string_view diskPath);

// Whose the file is that a tracker opens: the disk's own, under the name derived from the disk's or carrying a
// tracking header, or merely named by the descriptor, which the tracker only reads.
enum class TrackingFile { Own, Named };

// Opens the tracker of a disk being opened. `diskPath` is the permission hint of a file that is made anew; of the
// flags only NoIO and ReadOnly count, and either makes the tracker read-only. A missing, damaged, resized or unclean
// file of the disk's own is made anew, unless the tracker is read-only: then it is returned as it is, without history,
// as is the tracker of a file that is only `Named`, which is never written, made anew or deleted.
ChangeTrackerError ChangeTracker_Open(const std::string& fileName, const std::string& diskPath, OpenFlags flags,
                                      uint64_t capacity, ChangeTrackerPtr* tracker,
                                      TrackingFile whose = TrackingFile::Own);

// Makes a new file without history, never over an existing name or through a symbolic link. A block size of 0 picks
// one for the capacity.
ChangeTrackerError ChangeTrackerCreate(const std::string& fileName, const std::string& permissionHint,
                                       uint64_t capacity, uint64_t blockSize, ChangeTrackerPtr* tracker);

// The final flush, which marks the file clean, and the close. The tracker goes in every case; the result is the
// flush's.
ChangeTrackerError ChangeTracker_Close(ChangeTrackerPtr tracker);

// Closes the file without flushing and deletes it, when it is the disk's own; a file that is only named stays. Null
// is fine.
ChangeTrackerError ChangeTracker_Delete(ChangeTrackerPtr tracker);

// A writable copy under the tracking-file name of `destinationDiskPath`, which must not exist yet. It keeps the
// history, unless the source has none to give: no file, or a read-only file that was not closed cleanly.
ChangeTrackerError ChangeTracker_Clone(ChangeTracker& source, const std::string& destinationDiskPath,
                                       ChangeTrackerPtr* copy);

class ChangeTracker {
public:
    ChangeTracker(const ChangeTracker&) = delete;
    ChangeTracker& operator=(const ChangeTracker&) = delete;
    ~ChangeTracker();

    const std::string& fileName() const { return fileName_; }
    bool hasFile() const { return FileIO_IsValid(file_); }
    bool readOnly() const { return readOnly_; }
    bool owned() const { return owned_; }
    uint64_t capacity() const { return capacity_; }
    uint64_t blockSize() const { return blockSize_; }
    uint32_t numBlocks() const { return numBlocks_; }
    uint32_t epoch() const { return epoch_; }
    const std::string& identifier() const { return identifier_; }

    // Records that the sectors were written. Only for a writable tracker; sectors past the capacity are ignored.
    void MarkWritten(uint64_t startSector, uint64_t numSectors);

    // Every 100000th call flushes. Nothing for a read-only tracker.
    ChangeTrackerError PeriodicFlush();

    // Follows the disk to a new capacity. The block size grows where the map would pass its limit; it never shrinks.
    ChangeTrackerError Resize(uint64_t newCapacity);

    // Moves the file to the tracking-file name of `newDiskPath`. Without `overwrite` an existing target is FileExists.
    ChangeTrackerError Rename(const std::string& newDiskPath, bool overwrite);

private:
    friend ChangeTrackerError ChangeTracker_Open(const std::string&, const std::string&, OpenFlags, uint64_t,
                                                 ChangeTrackerPtr*, TrackingFile);
    friend ChangeTrackerError ChangeTrackerCreate(const std::string&, const std::string&, uint64_t, uint64_t,
                                                  ChangeTrackerPtr*);
    friend ChangeTrackerError ChangeTracker_Close(ChangeTrackerPtr);
    friend ChangeTrackerError ChangeTracker_Delete(ChangeTrackerPtr);
    friend ChangeTrackerError ChangeTracker_Clone(ChangeTracker&, const std::string&, ChangeTrackerPtr*);

    // The epoch in progress: which blocks were written since the last flush.
    struct Epoch {
        uint32_t number = 0;
        uint32_t newBits = 0;  // statistics only
        BitVector written;
    };

    enum class CleanCheck { On, Off };

    ChangeTracker(std::string fileName, uint64_t capacity) : fileName_(std::move(fileName)), capacity_(capacity) {}

    ChangeTrackerError OpenFile(OpenFlags flags, CleanCheck check);
    ChangeTrackerError Load();
    ChangeTrackerError MakeFile(const std::string& permissionHint);
    ChangeTrackerError StartEpoch();
    ChangeTrackerError Flush(bool closing);
    ChangeTrackerError WriteHeader(bool clean);
    ChangeTrackerError Reblock(uint64_t newBlockSize);
    ChangeTrackerError ReadEntries(uint64_t index, MutableByteView entries) const;
    ChangeTrackerError WriteEntries(uint64_t index, ByteView entries) const;
    void CloseFile();

    std::string fileName_;
    FileIODescriptor file_;
    uint64_t capacity_ = 0;
    uint32_t numBlocks_ = 0;
    uint64_t blockSize_ = 0;
    std::string identifier_;
    uint32_t epoch_ = 0;
    uint32_t flushedEpoch_ = 0;
    uint32_t lastChangeEpoch_ = 0;
    uint32_t flushCountdown_ = kChangeTrackerFlushCountdown;
    bool readOnly_ = false;
    bool owned_ = true;         // the disk's own file, which it may make anew and delete
    bool loadedClean_ = false;  // the file was loaded, and its last writer had closed it
    std::optional<Epoch> current_;
    ChangeTrackerHeader header_{};
};

}  // namespace morvantile
