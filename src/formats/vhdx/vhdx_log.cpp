#include "formats/vhdx/vhdx_log.h"

#include <optional>
#include <vector>

#include "base/crc32c.h"
#include "base/log.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

// Logs are a MiB or so; this bounds the memory that a damaged header can ask for.
constexpr uint64_t kMaxLogBytes = 256 * kMiB;
// A sound log is gone through a few times at most. A damaged one could make every start look like the head of an
// entry as long as the log, and cost a lap for each; the search gives up instead.
constexpr uint64_t kSearchLaps = 8;
constexpr uint64_t kDescriptorsPerUnit = kVhdxLogUnit / sizeof(VhdxLogDescriptor);
constexpr size_t kChecksumOffset = offsetof(VhdxLogEntryHeader, checksum);

constexpr std::array<char, 4> kEntrySignature = {'l', 'o', 'g', 'e'};
constexpr std::array<char, 4> kZeroSignature = {'z', 'e', 'r', 'o'};
constexpr std::array<char, 4> kDataSignature = {'d', 'e', 's', 'c'};
constexpr std::array<char, 4> kSectorSignature = {'d', 'a', 't', 'a'};

// Where an entry lies in the log, in units of 4 KiB, and what its header says.
struct EntryPlace {
    uint64_t position = 0;
    uint64_t units = 0;
    VhdxLogEntryHeader header{};
};

// A valid entry, copied out of the circular log.
struct Entry {
    EntryPlace place;
    Bytes bytes;

    VhdxLogDescriptor Descriptor(uint64_t index) const {
        return LoadRecord<VhdxLogDescriptor>(bytes, sizeof(VhdxLogEntryHeader) + index * sizeof(VhdxLogDescriptor));
    }
    uint64_t HeaderUnits() const {
        return (uint64_t{place.header.descriptorCount} + 2 + kDescriptorsPerUnit - 1) / kDescriptorsPerUnit;
    }
};

class LogReader {
public:
    LogReader(Bytes log, const VhdxGuid& guid)
        : log_(std::move(log)), guid_(guid), budget_(kSearchLaps * log_.size() + kMiB) {}

    uint64_t units() const { return log_.size() / kVhdxLogUnit; }

    // Whether the search went through the log more often than a sound one needs.
    bool exhausted() const { return budget_ == 0; }

    // The entry at `position`, when it is whole and sound. The search counts what it costs; the replay of the
    // entries that it found does not.
    std::optional<Entry> EntryAt(uint64_t position, bool counted = true) const {
        const auto header = LoadRecord<VhdxLogEntryHeader>(log_, position * kVhdxLogUnit);
        const uint64_t length = header.entryLength;
        if (header.signature != kEntrySignature || header.logGuid != guid_ || length == 0 ||
            length % kVhdxLogUnit != 0 || length > log_.size()) {
            return std::nullopt;
        }
        if (counted) {
            if (length > budget_) {
                budget_ = 0;
                return std::nullopt;
            }
            budget_ -= length;
        }
        Entry entry{.place = {.position = position, .units = length / kVhdxLogUnit, .header = header}};
        entry.bytes.reserve(length);
        for (uint64_t unit = 0; unit < entry.place.units; ++unit) {
            const auto at = log_.begin() + static_cast<ptrdiff_t>(((position + unit) % units()) * kVhdxLogUnit);
            entry.bytes.insert(entry.bytes.end(), at, at + kVhdxLogUnit);
        }
        return IsSound(entry) ? std::optional(std::move(entry)) : std::nullopt;
    }

private:
    static bool IsSound(const Entry& entry) {
        const VhdxLogEntryHeader& header = entry.place.header;
        const uint64_t headerUnits = entry.HeaderUnits();
        if (headerUnits > entry.place.units) {
            return false;
        }
        // The checksum counts its own field as zeros.
        constexpr std::array<uint8_t, sizeof(uint32_t)> kZeros{};
        const ByteView bytes = entry.bytes;
        uint32_t checksum = CRC32C_Update(0, bytes.first(kChecksumOffset));
        checksum = CRC32C_Update(checksum, kZeros);
        checksum = CRC32C_Update(checksum, bytes.subspan(kChecksumOffset + kZeros.size()));
        if (checksum != header.checksum) {
            return false;
        }
        const uint64_t sequence = header.sequenceNumber;
        uint64_t dataSectors = 0;
        for (uint64_t index = 0; index < header.descriptorCount; ++index) {
            const VhdxLogDescriptor descriptor = entry.Descriptor(index);
            const bool zero = descriptor.signature == kZeroSignature;
            if ((!zero && descriptor.signature != kDataSignature) || descriptor.sequenceNumber != sequence) {
                return false;
            }
            const uint64_t length = zero ? descriptor.leadingBytes.get() : kVhdxLogUnit;
            if (descriptor.fileOffset > UINT64_MAX - length) {
                return false;
            }
            if (zero) {
                continue;
            }
            if (headerUnits + dataSectors >= entry.place.units) {
                return false;
            }
            ++dataSectors;
        }
        // Every sector after the descriptors is a data sector of this entry, whether a descriptor uses it or not.
        for (uint64_t unit = headerUnits; unit < entry.place.units; ++unit) {
            const auto sector = LoadRecord<VhdxLogDataSector>(entry.bytes, unit * kVhdxLogUnit);
            const uint64_t stamped = (uint64_t{sector.sequenceHigh} << 32) | sector.sequenceLow;
            if (sector.signature != kSectorSignature || stamped != sequence) {
                return false;
            }
        }
        return true;
    }

    Bytes log_;
    VhdxGuid guid_;
    mutable uint64_t budget_;  // bytes that entries may still be copied and checked for
};

// The entries to replay: from the one that the newest entry names as its tail to that newest one.
using Sequence = std::vector<EntryPlace>;

// Follows entries from `start` while each is sound and numbered one past the last, at most once around the log.
// Returns how many units they take; `sequence` is set when the newest one's tail starts one of them.
uint64_t FollowChain(const LogReader& log, uint64_t start, std::optional<Sequence>* sequence) {
    Sequence chain;
    uint64_t covered = 0;
    for (uint64_t position = start;;) {
        std::optional<Entry> entry = log.EntryAt(position % log.units());
        if (!entry || covered + entry->place.units > log.units() ||
            (!chain.empty() && entry->place.header.sequenceNumber != chain.back().header.sequenceNumber + 1)) {
            break;
        }
        covered += entry->place.units;
        position += entry->place.units;
        chain.push_back(entry->place);
    }
    sequence->reset();
    if (chain.empty()) {
        return 0;
    }
    const uint64_t tail = chain.back().header.tail;
    const auto first =
        std::ranges::find_if(chain, [tail](const EntryPlace& place) { return place.position * kVhdxLogUnit == tail; });
    if (first != chain.end()) {
        *sequence = Sequence(first, chain.end());
    }
    return covered;
}

// Tries every start once; the valid sequence whose newest entry has the highest number wins.
std::optional<Sequence> FindActiveSequence(const LogReader& log) {
    std::optional<Sequence> best;
    for (uint64_t start = 0; start < log.units() && !log.exhausted();) {
        std::optional<Sequence> found;
        const uint64_t covered = FollowChain(log, start, &found);
        if (!found) {
            ++start;
            continue;
        }
        if (!best || found->back().header.sequenceNumber > best->back().header.sequenceNumber) {
            best = std::move(found);
        }
        start += covered;
    }
    return best;
}

DiskLibError BuildOverlay(const ObjLibHandle& object, const LogReader& log, const Sequence& sequence,
                          VhdxOverlay* overlay) {
    uint64_t size = 0;
    if (const DiskLibError error = DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object, &size)); Failed(error)) {
        Log("DISKLIB-Vhdx: Failed to get file size.\n");
        return error;
    }
    const VhdxLogEntryHeader& newest = sequence.back().header;
    if (newest.flushedFileOffset > size) {
        Log("DISKLIB-Vhdx: File has been truncated.\n");
        return DiskLibError::NeedsRepair;
    }
    overlay->SetZeroWindow(size, newest.lastFileOffset);

    uint64_t descriptors = 0;
    for (const EntryPlace& place : sequence) {
        descriptors += place.header.descriptorCount;
    }
    if (descriptors == 0) {
        Log("DISKLIB-Vhdx: Zero log entry count.\n");
        return kSuccess;
    }
    for (const EntryPlace& place : sequence) {
        const std::optional<Entry> entry = log.EntryAt(place.position, /*counted=*/false);
        if (!entry) {
            return DiskLibError::InvalidDisk;  // it was sound when the search found it
        }
        uint64_t dataSectors = 0;
        for (uint64_t index = 0; index < place.header.descriptorCount; ++index) {
            const VhdxLogDescriptor descriptor = entry->Descriptor(index);
            if (descriptor.signature == kZeroSignature) {
                overlay->Add(descriptor.fileOffset, descriptor.leadingBytes, {});
                continue;
            }
            const auto sector =
                LoadRecord<VhdxLogDataSector>(entry->bytes, (entry->HeaderUnits() + dataSectors++) * kVhdxLogUnit);
            Bytes bytes;
            bytes.reserve(kVhdxLogUnit);
            const ByteView leading = BytesOf(descriptor.leadingBytes);
            const ByteView trailing = BytesOf(descriptor.trailingBytes);
            bytes.insert(bytes.end(), leading.begin(), leading.end());
            bytes.insert(bytes.end(), sector.data.begin(), sector.data.end());
            bytes.insert(bytes.end(), trailing.begin(), trailing.end());
            overlay->Add(descriptor.fileOffset, kVhdxLogUnit, bytes);
        }
    }
    return kSuccess;
}

}  // namespace

DiskLibError VhdxLogReplay(const ObjLibHandle& object, const VhdxHeader& header, VhdxOverlay* overlay) {
    if (header.logGuid.IsZero()) {
        return kSuccess;
    }
    uint64_t size = 0;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object, &size)));
    const uint64_t length = header.logLength;
    const uint64_t offset = header.logOffset;
    if (length == 0 || length % kVhdxLogUnit != 0 || length > kMaxLogBytes || offset > size || length > size - offset) {
        Log("DISKLIB-Vhdx: The log of %I64u bytes at %I64u does not lie in the file.\n", length, offset);
        return DiskLibError::InvalidDisk;
    }
    Bytes bytes(length);
    if (const DiskLibError error = DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object, bytes, offset));
        Failed(error)) {
        Log("DISKLIB-Vhdx: Could not read the log.\n");
        return error;
    }
    const LogReader log(std::move(bytes), header.logGuid);
    const std::optional<Sequence> sequence = FindActiveSequence(log);
    if (!sequence || log.exhausted()) {
        Log("DISKLIB-Vhdx: Could not find an active sequence in the log.\n");
        return DiskLibError::NeedsRepair;
    }
    return BuildOverlay(object, log, *sequence, overlay);
}

}  // namespace morvantile
