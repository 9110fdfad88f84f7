#include "base/io_vec.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/panic.h"

namespace morvantile {
namespace {

constexpr int kBugNullSource = 29009;
constexpr int kBugNullDestination = 33859;

// Copies `bytes` into the entries from `position` on, which moves along. Returns the bytes that found room.
size_t Scatter(ByteView bytes, IOVecEntries entries, IOVecPosition& position) {
    size_t copied = 0;
    while (copied < bytes.size() && position.index < entries.size()) {
        const IOVecEntry& entry = entries[position.index];
        const size_t length = std::min(entry.length - position.offset, bytes.size() - copied);
        if (length > 0) {
            VERIFY_BUG(kBugNullDestination, entry.base != nullptr);
            std::memmove(entry.base + position.offset, bytes.data() + copied, length);
        }
        copied += length;
        position.offset += length;
        if (position.offset == entry.length) {
            position = {position.index + 1, 0};
        }
    }
    return copied;
}

}  // namespace

IOVec::IOVec(const IOVec& other) {
    CopyFrom(other);
}

IOVec& IOVec::operator=(const IOVec& other) {
    if (this != &other) {
        CopyFrom(other);
    }
    return *this;
}

IOVec::IOVec(IOVec&& other) noexcept
    : startSector_(other.startSector_),
      numBytes_(other.numBytes_),
      first_(other.first_),
      numInline_(other.numInline_),
      spilled_(std::move(other.spilled_)),
      read_(other.read_),
      lazy_(other.lazy_) {
    std::copy_n(other.inline_.begin(), numInline_, inline_.begin());
}

IOVec& IOVec::operator=(IOVec&& other) noexcept {
    if (this != &other) {
        startSector_ = other.startSector_;
        numBytes_ = other.numBytes_;
        first_ = other.first_;
        numInline_ = other.numInline_;
        std::copy_n(other.inline_.begin(), numInline_, inline_.begin());
        spilled_ = std::move(other.spilled_);
        read_ = other.read_;
        lazy_ = other.lazy_;
    }
    return *this;
}

void IOVec::CopyFrom(const IOVec& other) {
    startSector_ = other.startSector_;
    numBytes_ = other.numBytes_;
    first_ = other.first_;
    numInline_ = other.numInline_;
    std::copy_n(other.inline_.begin(), numInline_, inline_.begin());
    if (!spilled_.empty() || !other.spilled_.empty()) {
        spilled_ = other.spilled_;
    }
    read_ = other.read_;
    lazy_ = other.lazy_;
}

IOVec::IOVec(uint64_t startSector, bool read, IOVecEntries entries) : startSector_(startSector), read_(read) {
    for (const IOVecEntry& entry : entries) {
        Append(entry);
    }
}

IOVec IOVec::ForRead(uint64_t startSector, MutableByteView buffer) {
    return Single(startSector, true, {buffer.data(), buffer.size()});
}

IOVec IOVec::ForWrite(uint64_t startSector, ByteView data) {
    return Single(startSector, false, {const_cast<uint8_t*>(data.data()), data.size()});
}

IOVec IOVec::Lazy(uint64_t startSector, uint64_t numSectors, bool read) {
    IOVec iov(startSector, read);
    iov.numBytes_ = numSectors * kSectorSize;
    iov.lazy_ = true;
    return iov;
}

void IOVec::Append(IOVecEntry entry) {
    VERIFY(!lazy_);
    numBytes_ += entry.length;
    if (spilled_.empty() && numInline_ < kInlineEntries) {
        inline_[numInline_++] = entry;
        return;
    }
    if (spilled_.empty()) {
        spilled_.reserve(2 * kInlineEntries);
        spilled_.assign(inline_.begin(), inline_.end());
    }
    spilled_.push_back(entry);
}

IOVec IOVec::Split(uint64_t numSectors) {
    const uint64_t wanted = numSectors > this->numSectors() ? numBytes_ : numSectors * kSectorSize;
    IOVec front = lazy_ ? Lazy(startSector_, wanted / kSectorSize, read_) : IOVec(startSector_, read_);
    while (front.numBytes_ < wanted) {
        IOVecEntry& entry = spilled_.empty() ? inline_[first_] : spilled_[first_];
        const size_t length = std::min(entry.length, wanted - front.numBytes_);
        if (length > 0) {
            front.Append({entry.base, length});
        }
        if (length == entry.length) {
            ++first_;
        } else {
            entry = {entry.base + length, entry.length - length};
        }
    }
    startSector_ += front.numSectors();
    numBytes_ -= wanted;
    return front;
}

IOVec IOVec::Slice(uint64_t sectorOffset, uint64_t numSectors) const {
    sectorOffset = std::min(sectorOffset, this->numSectors());
    numSectors = std::min(numSectors, this->numSectors() - sectorOffset);
    if (lazy_) {
        return Lazy(startSector_ + sectorOffset, numSectors, read_);
    }
    IOVec slice(startSector_ + sectorOffset, read_);
    const uint64_t wanted = numSectors * kSectorSize;
    uint64_t toSkip = sectorOffset * kSectorSize;
    for (auto entry = entries().begin(); slice.numBytes_ < wanted; ++entry) {
        if (toSkip < entry->length) {
            slice.Append({entry->base + toSkip, std::min(entry->length - toSkip, wanted - slice.numBytes_)});
        }
        toSkip -= std::min(toSkip, entry->length);
    }
    return slice;
}

uint64_t IOV_TotalLength(IOVecEntries entries) {
    uint64_t total = 0;
    for (const IOVecEntry& entry : entries) {
        total += entry.length;
    }
    return total;
}

void IOV_WriteBufToIov(ByteView buffer, IOVecEntries entries) {
    VERIFY_BUG(kBugNullSource, buffer.empty() || buffer.data() != nullptr);
    IOVecPosition position{};
    Scatter(buffer, entries, position);
}

void IOV_WriteIovToBuf(IOVecEntries entries, MutableByteView buffer) {
    for (const IOVecEntry& entry : entries) {
        const size_t length = std::min(entry.length, buffer.size());
        std::copy_n(entry.base, length, buffer.data());
        buffer = buffer.subspan(length);
    }
}

void IOVecCursor::Gather(MutableByteView buffer) {
    while (!buffer.empty()) {
        const MutableByteView part = Take(buffer.size());
        std::memcpy(buffer.data(), part.data(), part.size());
        buffer = buffer.subspan(part.size());
    }
}

void IOVecCursor::Scatter(ByteView data) {
    while (!data.empty()) {
        const MutableByteView part = Take(data.size());
        std::memcpy(part.data(), data.data(), part.size());
        data = data.subspan(part.size());
    }
}

MutableByteView IOVecCursor::Take(size_t limit) {
    while (current_.empty()) {
        VERIFY(!entries_.empty());
        current_ = {entries_.front().base, entries_.front().length};
        entries_ = entries_.subspan(1);
    }
    const MutableByteView part = current_.first(std::min(limit, current_.size()));
    current_ = current_.subspan(part.size());
    return part;
}

uint64_t IOV_WriteIovToIov(const IOVec& source, const IOVec& destination) {
    const uint64_t start = std::max(source.startSector(), destination.startSector());
    const uint64_t end = std::min(source.endSector(), destination.endSector());
    if (start >= end) {
        Log("IOV: %s:%d iov [%u:%u] and [%u:%u] - no overlap!\n", __FILE__, __LINE__, source.startSector(),
            source.numSectors(), destination.startSector(), destination.numSectors());
        return 0;
    }
    const IOVecEntries entries = source.entries();
    const uint64_t wanted = (end - start) * kSectorSize;
    IOVecPosition from = IOVFindEntry(entries, (start - source.startSector()) * kSectorSize);
    IOVecPosition to = IOVFindEntry(destination.entries(), (start - destination.startSector()) * kSectorSize);
    uint64_t copied = 0;
    for (; from.index < entries.size() && copied < wanted; from = {from.index + 1, 0}) {
        const IOVecEntry& entry = entries[from.index];
        VERIFY_BUG(kBugNullSource, entry.length == 0 || entry.base != nullptr);
        const ByteView chunk(entry.base + from.offset, std::min(entry.length - from.offset, wanted - copied));
        copied += Scatter(chunk, destination.entries(), to);
    }
    return copied;
}

void IOV_Zero(const IOVec& iov) {
    VERIFY(!iov.isLazy());
    for (const IOVecEntry& entry : iov.entries()) {
        std::fill_n(entry.base, entry.length, uint8_t{0});
    }
}

bool IOV_IsZero(const IOVec& iov) {
    return std::ranges::all_of(iov.entries(), [](IOVecEntry entry) { return IsAllZero({entry.base, entry.length}); });
}

bool IsAllZero(ByteView bytes) {
    // Comparing the bytes with themselves, shifted, lets the C library's vector code do the work.
    constexpr size_t kShift = 64;
    static constexpr std::array<uint8_t, kShift> kZeros{};
    const size_t head = std::min(bytes.size(), kShift);
    return bytes.empty() || (std::memcmp(bytes.data(), kZeros.data(), head) == 0 &&
                             std::memcmp(bytes.data(), bytes.data() + head, bytes.size() - head) == 0);
}

void IOV_Log(const IOVec& iov) {
    const IOVecEntries entries = iov.entries();
    Log("###### dumping content of iov ######\n");
    Log("%s\n", iov.isRead() ? "READ" : "WRITE");
    Log("startSector = %d\n", iov.startSector());
    Log("numSectors = %d\n", iov.numSectors());
    Log("numBytes = %d\n", iov.numBytes());
    Log("numEntries = %d\n", entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        Log("  entries[%d] = %p / %u\n", i, entries[i].base, entries[i].length);
    }
}

IOVecPosition IOVFindEntry(IOVecEntries entries, uint64_t offset) {
    uint64_t entryStart = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (offset - entryStart < entries[i].length) {
            return {i, offset - entryStart};
        }
        entryStart += entries[i].length;
    }
    Log("IOV: %s:%d i %d (of %d), offsets: entry %u, iov %u invalid iov offset\n", __FILE__, __LINE__, entries.size(),
        entries.size(), entryStart, offset);
    return {entries.size(), 0};
}

}  // namespace morvantile
