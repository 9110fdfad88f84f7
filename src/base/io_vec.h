// One disk request: a range of sectors and the scattered memory that holds, or will hold, its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/arithmetic.h"
#include "base/bytes.h"
#include "platform/io_vec_entry.h"

namespace morvantile {

using IOVecEntries = std::span<const IOVecEntry>;

// A value that owns its list of entries but only points at the bytes: a copy describes the same memory, and a const
// vector may still be read into. Making, copying and splitting one allocates nothing up to kInlineEntries entries.
class IOVec {
public:
    static constexpr size_t kInlineEntries = 8;

    IOVec() = default;
    // A copy takes only the entries in use, since a request is copied on its way down more often than it is made.
    IOVec(const IOVec& other);
    IOVec& operator=(const IOVec& other);
    IOVec(IOVec&& other) noexcept;
    IOVec& operator=(IOVec&& other) noexcept;
    ~IOVec() = default;

    // Covers the total length of `entries`; Append adds more.
    IOVec(uint64_t startSector, bool read, IOVecEntries entries = {});

    static IOVec ForRead(uint64_t startSector, MutableByteView buffer);
    static IOVec ForWrite(uint64_t startSector, ByteView data);
    // A vector of the one entry. Defined here, since every request of the host is made this way.
    static IOVec Single(uint64_t startSector, bool read, IOVecEntry entry) {
        IOVec iov;
        iov.startSector_ = startSector;
        iov.numBytes_ = entry.length;
        iov.inline_[0] = entry;
        iov.numInline_ = 1;
        iov.read_ = read;
        return iov;
    }
    // A range that has no memory yet; a later stage supplies it. Test isLazy before touching a vector's bytes.
    static IOVec Lazy(uint64_t startSector, uint64_t numSectors, bool read);

    uint64_t startSector() const { return startSector_; }
    uint64_t endSector() const { return startSector_ + numSectors(); }
    uint64_t numSectors() const { return numBytes_ / kSectorSize; }
    uint64_t numBytes() const { return numBytes_; }
    bool empty() const { return numBytes_ == 0; }
    bool isRead() const { return read_; }
    bool isLazy() const { return lazy_; }
    // Valid until this vector changes or moves. A lazy vector has none.
    IOVecEntries entries() const {
        return (spilled_.empty() ? IOVecEntries(inline_.data(), numInline_) : IOVecEntries(spilled_)).subspan(first_);
    }

    void SetStartSector(uint64_t sector) { startSector_ = sector; }
    void SetRead(bool read) { read_ = read; }

    // Lengthens the range by the entry's bytes. Not for a lazy vector.
    void Append(IOVecEntry entry);

    // Takes the first `numSectors` (at most all) off this vector and returns them. Both halves of a lazy one are lazy.
    IOVec Split(uint64_t numSectors);

    // The `numSectors` that begin `sectorOffset` into this vector, cut at its end. To walk a vector, use Split.
    IOVec Slice(uint64_t sectorOffset, uint64_t numSectors) const;

private:
    uint64_t startSector_ = 0;
    uint64_t numBytes_ = 0;
    size_t first_ = 0;  // the entries before this one were split off
    size_t numInline_ = 0;
    void CopyFrom(const IOVec& other);

    std::array<IOVecEntry, kInlineEntries> inline_;  // only the first numInline_ are set
    std::vector<IOVecEntry> spilled_;                // all the entries, once they have outgrown inline_
    bool read_ = false;
    bool lazy_ = false;
};

// A vector of one entry over `buffer`, which only a read writes to.
inline IOVec IOV_MakeSingle(uint64_t startSector, uint64_t numSectors, const void* buffer, bool read) {
    return IOVec::Single(startSector, read,
                         {static_cast<uint8_t*>(const_cast<void*>(buffer)), numSectors * kSectorSize});
}

uint64_t IOV_TotalLength(IOVecEntries entries);

// Scatters `buffer` over the entries, or gathers them into it, until one of the two runs out.
void IOV_WriteBufToIov(ByteView buffer, IOVecEntries entries);
void IOV_WriteIovToBuf(IOVecEntries entries, MutableByteView buffer);

// Goes once through the memory of a list of entries, which holds at least as much as is asked of it.
class IOVecCursor {
public:
    explicit IOVecCursor(IOVecEntries entries) : entries_(entries) {}

    // Fills `buffer` from the next bytes, or those from `data`.
    void Gather(MutableByteView buffer);
    void Scatter(ByteView data);

private:
    MutableByteView Take(size_t limit);

    IOVecEntries entries_;     // not yet begun
    MutableByteView current_;  // what is left of the one before them
};

// Copies the sectors that both vectors cover and returns the number of bytes. It logs when they share none.
uint64_t IOV_WriteIovToIov(const IOVec& source, const IOVec& destination);

// Not for a lazy vector.
void IOV_Zero(const IOVec& iov);

// Whether no entry holds a byte other than zero; so also true of an empty vector and of a lazy one.
bool IOV_IsZero(const IOVec& iov);
bool IsAllZero(ByteView bytes);

void IOV_Log(const IOVec& iov);

struct IOVecPosition {
    size_t index;   // of the entry
    size_t offset;  // within it
};

// Where the byte at `offset` lies. An offset past the end is logged and gives the index `entries.size()`.
IOVecPosition IOVFindEntry(IOVecEntries entries, uint64_t offset);

}  // namespace morvantile
