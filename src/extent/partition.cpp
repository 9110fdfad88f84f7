/*
 * Reads a disk's partition table through a caller's sector reader and can mark a partition as
 * hidden in the sector images kept with the table. Partition_ReadInt picks GPT or MBR: ReadGpt
 * validates two copies of the table, while MbrReader walks the boot record chain and BSD labels.
 * Both fill a PartitionTable with entries and with the raw sectors they came from, and the entries
 * are sorted last. Each MBR entry remembers its image and slot, and each GPT entry its number,
 * which the hiding functions use to find the bytes again. Hiding changes the images in memory; it
 * writes nothing to the disk and leaves the listed entries as they are.
 */
#include "extent/partition.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "base/log.h"
#include "base/panic.h"
#include "extent/partition_guid.h"

namespace morvantile {
namespace {

using partition_guid::Guid;
using partition_guid::kEfiSystemGuid;
using partition_guid::kHiddenGuid;
using partition_guid::kTypeGuidBytes;

// An MBR or extended boot record is read as the whole first track, so that its image holds all that a boot loader
// may keep there.
constexpr uint64_t kTrackSectors = 63;
// The boot signature ends at byte 512, so no smaller sector could hold the fixed offsets below.
constexpr uint32_t kMinSectorSize = 512;
constexpr uint32_t kMaxSectorSize = 64 * 1024;

constexpr size_t kMbrEntriesOffset = 446;
constexpr size_t kMbrSlots = 4;
constexpr size_t kBootSignatureOffset = 510;
constexpr uint16_t kBootSignature = 0xAA55;

// How deep a chain of extended boot records may go before it is taken for a loop.
constexpr int kMaxMbrDepth = 255;
// The four MBR slots are numbered 1 to 4, so the running counter starts after them.
constexpr uint32_t kFirstLogicalNumber = 5;

constexpr uint32_t kBsdLabelMagic = 0x82564557;
// The label carries its magic twice, at offset 0 and here, and both must match.
constexpr size_t kBsdSecondMagicOffset = 132;
constexpr size_t kBsdCountOffset = 138;
// The entries end at 148 + 22 * 16 = 500 bytes, and a 23rd would end at 516, beyond a sector of
// 512 bytes.
constexpr size_t kBsdEntriesOffset = 148;
// As many entries as fit in the label's sector after their offset.
constexpr uint16_t kMaxBsdEntries = 22;

constexpr uint64_t kGptSignature = 0x5452415020494645;  // "EFI PART"
constexpr uint32_t kGptMinHeaderSize = 92;
constexpr uint32_t kGptMinEntrySize = 128;
constexpr uint64_t kGptMinArrayBytes = 16384;

#pragma pack(push, 1)
// The on-disk layout, byte for byte, hence the packing and the little-endian fields. What start
// counts from depends on the record that holds the entry; MbrReader::Read resolves it to a sector
// of the disk.
struct MbrEntry {
    uint8_t bootIndicator;
    std::array<uint8_t, 3> firstChs;
    uint8_t type;
    std::array<uint8_t, 3> lastChs;
    LittleEndian<uint32_t> start;
    LittleEndian<uint32_t> length;
};
static_assert(sizeof(MbrEntry) == 16);

struct BsdLabelEntry {
    LittleEndian<uint32_t> size;
    LittleEndian<uint32_t> offset;
    LittleEndian<uint32_t> fragmentSize;
    uint8_t fileSystemType;
    uint8_t fragmentsPerBlock;
    LittleEndian<uint16_t> cylindersPerGroup;
};
static_assert(sizeof(BsdLabelEntry) == 16);

// Holds the fixed 92 bytes at the front of a header. headerSize may be larger, and the checksum
// covers that whole size, so checksums are computed over the raw sector and not over this struct.
struct GptHeader {
    LittleEndian<uint64_t> signature;
    LittleEndian<uint32_t> revision;
    LittleEndian<uint32_t> headerSize;
    LittleEndian<uint32_t> headerCrc;
    LittleEndian<uint32_t> reserved;
    LittleEndian<uint64_t> myLba;
    LittleEndian<uint64_t> alternateLba;
    LittleEndian<uint64_t> firstUsableLba;
    LittleEndian<uint64_t> lastUsableLba;
    std::array<uint8_t, 16> diskGuid;
    LittleEndian<uint64_t> entryArrayLba;
    LittleEndian<uint32_t> entryCount;
    LittleEndian<uint32_t> entrySize;
    LittleEndian<uint32_t> entryArrayCrc;
};
static_assert(sizeof(GptHeader) == kGptMinHeaderSize);

// The first 128 bytes of an entry. Entries may be longer, so the step from one to the next is the
// header's entrySize and not the size of this struct.
struct GptEntry {
    std::array<uint8_t, kTypeGuidBytes> typeGuid;
    std::array<uint8_t, 16> uniqueGuid;
    LittleEndian<uint64_t> firstLba;
    LittleEndian<uint64_t> lastLba;
    LittleEndian<uint64_t> attributes;
    std::array<uint8_t, 72> name;
};
static_assert(sizeof(GptEntry) == 128);
#pragma pack(pop)

constexpr size_t kGptHeaderCrcOffset = offsetof(GptHeader, headerCrc);
constexpr size_t kGptArrayCrcOffset = offsetof(GptHeader, entryArrayCrc);

bool IsExtendedType(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

bool IsBsdSliceType(uint8_t type) {
    return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

// The first call, with a null buffer, gives zlib's starting value. An empty view therefore yields
// that value.
uint32_t Crc32(ByteView bytes) {
    uLong crc = crc32(0, nullptr, 0);
    // zlib takes at most 4 GiB at once; the entry arrays stay far below that.
    crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
    return static_cast<uint32_t>(crc);
}

bool HasBootSignature(ByteView sector) {
    return LoadRecord<LittleEndian<uint16_t>>(sector, kBootSignatureOffset) == kBootSignature;
}

MbrEntry LoadMbrEntry(ByteView sector, size_t slot) {
    return LoadRecord<MbrEntry>(sector, kMbrEntriesOffset + slot * sizeof(MbrEntry));
}

bool HasProtectiveEntry(ByteView sector) {
    for (size_t slot = 0; slot < kMbrSlots; ++slot) {
        if (LoadMbrEntry(sector, slot).type == kGptPartitionType) {
            return true;
        }
    }
    return false;
}

// One sector, or none when the reader fails.
std::optional<Bytes> ReadSector(PartitionReadSectorsFn reader, uint64_t sector, uint32_t sectorSize) {
    Bytes bytes(sectorSize);
    if (!reader(sector, 1, bytes)) {
        return std::nullopt;
    }
    return bytes;
}

bool IsGptHeader(const std::optional<Bytes>& sector) {
    return sector && LoadRecord<LittleEndian<uint64_t>>(*sector) == kGptSignature;
}

// The start is passed in because slot.start may be relative. depth is the index of the image that
// holds the slot, which Partition_HideInMbr uses with slotIndex to find the entry again.
PartitionEntry MakeMbrEntry(const MbrEntry& slot, uint32_t number, uint64_t start, int depth, size_t slotIndex) {
    return {.number = number,
            .container = IsExtendedType(slot.type) || IsBsdSliceType(slot.type),
            .bootIndicator = slot.bootIndicator,
            .scheme = PartitionScheme::Mbr,
            .type = slot.type,
            .startSector = start,
            .length = slot.length,
            .depth = static_cast<uint8_t>(depth),
            .slot = static_cast<uint32_t>(slotIndex),
            .extra = {slot.type}};
}

// Walks the MBR and its extended boot records by recursion and adds entries and images to the
// caller's table as it goes. A failure at any level ends the walk and leaves what was added so
// far, so the caller must discard the table then. One reader serves one walk, since the counter
// and the visited sectors carry on between calls.
class MbrReader {
public:
    MbrReader(PartitionReadSectorsFn reader, uint32_t sectorSize, PartitionTable* table)
        : reader_(reader), sectorSize_(sectorSize), table_(table) {}

    // The record at `base` + `offset`, and the chain below it.
    bool Read(uint64_t base, uint64_t offset, int depth) {
        // LoadTrack appends one image, so the size before the call is the index of this record's
        // image.
        const size_t image = table_->images.size();
        if (!LoadTrack(base + offset, depth)) {
            return false;
        }
        const bool inMbr = depth == 0;
        bool haveExtended = false;
        bool havePartition = false;
        for (size_t slot = 0; slot < kMbrSlots; ++slot) {
            // The image is looked up by index for each slot, because the recursion below appends
            // to images and a reference or view taken earlier could dangle.
            const MbrEntry entry = LoadMbrEntry(table_->images[image].bytes, slot);
            // One extended entry is followed per record, so the images form a single line and the
            // index equals the depth. With at most 255 levels it fits the 8 bits that MakeMbrEntry
            // stores.
            const int imageDepth = static_cast<int>(image);
            if (entry.type == 0) {
                continue;
            }
            if (IsExtendedType(entry.type)) {
                if (haveExtended) {
                    Warning("Partition:Partition table has a bad format.  Ignoring additional extended partition.\n");
                    continue;
                }
                haveExtended = true;
                // The links of the chain take no number of their own, so that logical partitions count 5, 6, 7.
                if (inMbr) {
                    Add(MakeMbrEntry(entry, static_cast<uint32_t>(slot + 1), entry.start, imageDepth, slot));
                    // The start of the extended partition becomes the base for the whole chain,
                    // with the first record at offset 0.
                    if (!Read(entry.start, 0, depth + 1)) {
                        return false;
                    }
                } else {
                    Add(MakeMbrEntry(entry, counter_, base + entry.start, imageDepth, slot));
                    // Links count from the start of the extended partition, not from the record
                    // that holds them. With a base of 2048, a link of 10240 leads to the record at
                    // sector 12288, and the base stays 2048 for the next level.
                    if (!Read(base, entry.start, depth + 1)) {
                        return false;
                    }
                }
            } else if (IsBsdSliceType(entry.type)) {
                if (!inMbr) {
                    Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
                    return false;
                }
                // The slice is added before its label is read, so it precedes its own partitions
                // in the list, which the stable sort relies on when both cover the same sectors.
                Add(MakeMbrEntry(entry, static_cast<uint32_t>(slot + 1), entry.start, imageDepth, slot));
                if (!ReadBsdLabel(entry.start)) {
                    return false;
                }
            } else if (inMbr) {
                Add(MakeMbrEntry(entry, static_cast<uint32_t>(slot + 1), entry.start, imageDepth, slot));
            } else {
                // A record of the chain describes a single logical partition besides its link, so
                // a second one fails the whole table.
                if (havePartition) {
                    Warning("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
                    return false;
                }
                havePartition = true;
                // A logical partition counts from its own record: with a base of 2048, an offset
                // of 10240 and a start of 63 it begins at sector 12351.
                Add(MakeMbrEntry(entry, counter_++, base + offset + entry.start, imageDepth, slot));
            }
        }
        return true;
    }

private:
    // Keeps the track of the record at `first` as the next image.
    bool LoadTrack(uint64_t first, int depth) {
        // Inserting the sector also tests it: a record visited before means that the chain turns
        // back on itself. Without this check or the depth limit, a looping chain would recurse
        // until the stack ran out.
        if (depth > kMaxMbrDepth || !seen_.insert(first).second) {
            Warning("Partition:Partition table has a loop at sector %I64u.\n", first);
            return false;
        }
        Bytes track(kTrackSectors * sectorSize_);
        if (!reader_(first, kTrackSectors, track)) {
            return false;
        }
        if (!HasBootSignature(track)) {
            Log("Partition:Invalid sector magic number.\n");
            return false;
        }
        table_->images.push_back({first, std::move(track)});
        return true;
    }

    // The label lies in the second sector of the slice. Any mismatch in it fails the whole table,
    // not just the slice.
    bool ReadBsdLabel(uint64_t sliceStart) {
        const std::optional<Bytes> label = ReadSector(reader_, sliceStart + 1, sectorSize_);
        if (!label) {
            return false;
        }
        if (LoadRecord<LittleEndian<uint32_t>>(*label) != kBsdLabelMagic ||
            LoadRecord<LittleEndian<uint32_t>>(*label, kBsdSecondMagicOffset) != kBsdLabelMagic) {
            Warning("Partition:Invalid slice magic number.\n");
            return false;
        }
        const uint16_t count = LoadRecord<LittleEndian<uint16_t>>(*label, kBsdCountOffset);
        if (count > kMaxBsdEntries) {
            Warning("Partition:Invalid number of slice partitions (%u).\n", count);
            return false;
        }
        for (uint16_t i = 0; i < count; ++i) {
            const auto entry = LoadRecord<BsdLabelEntry>(*label, kBsdEntriesOffset + i * sizeof(BsdLabelEntry));
            if (entry.fileSystemType == 0) {
                continue;
            }
            // The numbers come from the same counter as those of logical partitions. A slice in
            // the first slot with two partitions takes 5 and 6, and a logical partition read after
            // it gets 7. The offset is stored as the label gives it, without adding the start of
            // the slice.
            Add({.number = counter_++,
                 .scheme = PartitionScheme::BsdLabel,
                 .type = entry.fileSystemType,
                 .startSector = entry.offset,
                 .length = entry.size,
                 .slot = i,
                 .extra = {entry.fileSystemType}});
        }
        return true;
    }

    void Add(PartitionEntry entry) { table_->entries.push_back(std::move(entry)); }

    PartitionReadSectorsFn reader_;
    uint32_t sectorSize_;
    PartitionTable* table_;
    uint32_t counter_ = kFirstLogicalNumber;
    // The first sectors of the records loaded so far, kept for loop detection.
    std::set<uint64_t> seen_;
};

// One copy of a GPT: its header and entry array, checked, and the image to store.
struct GptCopy {
    GptHeader header{};
    // A view into image.bytes, valid as long as those bytes are neither resized nor released.
    ByteView array;
    PartitionSectorImage image;
};

// Fills the header even when a check fails, so its fields may be used after a true result alone. A
// wrong signature returns without a log line.
bool CheckGptHeader(ByteView sector, uint64_t expectedLba, uint32_t sectorSize, GptHeader* header) {
    *header = LoadRecord<GptHeader>(sector);
    if (header->signature != kGptSignature) {
        return false;
    }
    if (header->headerSize < kGptMinHeaderSize || header->headerSize > sectorSize) {
        Log("Partition:invalid GPT header size (%u)\n", header->headerSize.get());
        return false;
    }
    // The checksum was computed with its own field at zero, so a copy is taken and that field
    // cleared. The size check above must come first, as headerSize sets how much of the sector is
    // copied.
    Bytes zeroed(sector.begin(), sector.begin() + header->headerSize);
    StoreRecord(zeroed, kGptHeaderCrcOffset, LittleEndian<uint32_t>(0));
    if (const uint32_t crc = Crc32(zeroed); crc != header->headerCrc) {
        Log("Partition:gpt header crc invalid origCrc=0x%x calculatedCrc=0x%x\n", header->headerCrc.get(), crc);
        return false;
    }
    // A header states the sector it was written for. This rejects a copy that is intact but sits
    // in the wrong place.
    if (header->myLba != expectedLba) {
        Log("Partition:invalid myLba 0x%I64x in gpt hdr\n", header->myLba.get());
        return false;
    }
    if (header->entryCount == 0) {
        Log("Partition:invalid number of GPT partition entries\n");
        return false;
    }
    // Each entry is later loaded as a GptEntry of 128 bytes, so a smaller step would run past the
    // end of the array at the last entry.
    if (header->entrySize < kGptMinEntrySize) {
        Log("Partition:invalid GPT partition entry size (%u)\n", header->entrySize.get());
        return false;
    }
    if (uint64_t{header->entryCount} * header->entrySize < kGptMinArrayBytes) {
        Log("Partition:GPT entry array size (%u*%u) is less than minimum EFI size (%u)\n", header->entryCount.get(),
            header->entrySize.get(), kGptMinArrayBytes);
    }
    return true;
}

// Both factors are 32 bits wide, so widening one of them keeps the product from wrapping.
uint64_t ArrayBytes(const GptHeader& header) {
    return uint64_t{header.entryCount} * header.entrySize;
}

// The primary copy lies at the start of the disk, the secondary at its end with the header last.
std::optional<GptCopy> ReadGptCopy(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize,
                                   bool primary) {
    const uint64_t bufferBytes = kTrackSectors * sectorSize;
    const uint64_t headerLba = primary ? 1 : capacity - 1;
    // The primary read takes in sector 0 as well, so that the image also holds the protective MBR.
    // The header is the last sector of the head in both cases.
    const uint64_t headSectors = primary ? 2 : 1;
    Bytes head(headSectors * sectorSize);
    if (!reader(primary ? 0 : headerLba, headSectors, head)) {
        return std::nullopt;
    }
    const ByteView headerSector = ByteView(head).last(sectorSize);
    GptCopy copy;
    if (!CheckGptHeader(headerSector, headerLba, sectorSize, &copy.header)) {
        return std::nullopt;
    }
    const uint64_t arrayBytes = ArrayBytes(copy.header);
    // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which makes 32
    // sectors of 512 bytes or 4 of 4096.
    const uint64_t arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
    // Head and array together must fit in 63 sectors, which bounds the allocation below whatever
    // the header claims. For the secondary copy, the array must also leave at least one sector
    // before it, so that the first sector of its image stays above 0.
    if (arraySectors * sectorSize > bufferBytes - headSectors * sectorSize || (!primary && arraySectors >= headerLba)) {
        Log("Partition:Insufficient memory to read the gpt partition table\n");
        return std::nullopt;
    }
    Bytes array(arraySectors * sectorSize);
    if (!reader(copy.header.entryArrayLba, arraySectors, array)) {
        Log("Partition:Failed to read gpt partition table\n");
        return std::nullopt;
    }
    // The checksum covers the entries alone, not the padding that fills the last sector.
    if (const uint32_t crc = Crc32(ByteView(array).first(arrayBytes)); crc != copy.header.entryArrayCrc) {
        Log("Partition:partition entry crc invalid. origCrc=0x%x calculated=0x%x\n", copy.header.entryArrayCrc.get(),
            crc);
        return std::nullopt;
    }
    if (primary) {
        copy.image = {0, std::move(head)};
        copy.image.bytes.insert(copy.image.bytes.end(), array.begin(), array.end());
        // The view is taken after the insert, which may move the bytes to new storage.
        copy.array = ByteView(copy.image.bytes).subspan(headSectors * sectorSize, arrayBytes);
    } else {
        // The image runs from the array to the header. With a capacity of 1000 sectors and an
        // array of 32, the header is at 999 and the image starts at 967. Partition_HideInGpt tells
        // the two copies apart by this start being other than 0.
        copy.image = {headerLba - arraySectors, std::move(array)};
        copy.image.bytes.insert(copy.image.bytes.end(), head.begin(), head.end());
        copy.array = ByteView(copy.image.bytes).first(arrayBytes);
    }
    return copy;
}

// One valid copy is enough. Images are stored for the valid copies alone, so the table may hold
// one or two.
bool ReadGpt(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize, PartitionTable* table) {
    std::optional<GptCopy> primary = ReadGptCopy(reader, capacity, sectorSize, true);
    std::optional<GptCopy> secondary;
    // A capacity of 0 leaves the last sector unknown, so no secondary copy is looked for.
    if (capacity != 0) {
        secondary = ReadGptCopy(reader, capacity, sectorSize, false);
    }
    if (!primary && !secondary) {
        Warning("Partition:Warning: Both Primary and Secondary GPT tables are corrupt\n");
        return false;
    }
    // The images own the arrays, so the entries are listed before the copies move into the table.
    const GptCopy& source = secondary ? *secondary : *primary;
    for (uint32_t index = 0; index < source.header.entryCount; ++index) {
        const auto entry = LoadRecord<GptEntry>(source.array, size_t{index} * source.header.entrySize);
        // An all-zero type marks an unused entry. Skipping it does not shift the others, as the
        // number comes from the index: entries at index 0 and 2 are listed as 1 and 3.
        if (entry.typeGuid == Guid{}) {
            continue;
        }
        if (entry.lastLba < entry.firstLba) {
            Log("Partition:GPT entry %u ends before it starts; skipping it.\n", index + 1);
            continue;
        }
        PartitionEntry listed{.number = index + 1,
                              .bootIndicator = entry.typeGuid == kEfiSystemGuid ? 1U : 0U,
                              .scheme = PartitionScheme::Gpt,
                              .type = kGptPartitionType,
                              .startSector = entry.firstLba,
                              .length = entry.lastLba - entry.firstLba + 1,
                              .slot = index};
        const ByteView bytes = BytesOf(entry);
        // Keeps the parts of the entry that have no field of their own in the list: the 32 bytes
        // of the two GUIDs, then the 80 bytes of attributes and name. The sector range between
        // them is left out, as startSector and length hold it.
        listed.extra.assign(bytes.begin(), bytes.begin() + offsetof(GptEntry, firstLba));
        listed.extra.insert(listed.extra.end(), bytes.begin() + offsetof(GptEntry, attributes), bytes.end());
        table->entries.push_back(std::move(listed));
    }
    for (std::optional<GptCopy>* copy : {&primary, &secondary}) {
        if (*copy) {
            table->images.push_back(std::move((*copy)->image));
        }
    }
    return true;
}

// Looks at signatures and leaves the full checks to ReadGpt. A signature at either end of the disk
// will do, so a disk with one damaged header is still taken for GPT.
bool HasGpt(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize) {
    if (!IsGptHeader(ReadSector(reader, 1, sectorSize)) &&
        (capacity == 0 || !IsGptHeader(ReadSector(reader, capacity - 1, sectorSize)))) {
        return false;
    }
    const std::optional<Bytes> mbr = ReadSector(reader, 0, sectorSize);
    // A GPT signature without a protective entry in sector 0 does not count. Partition_ReadInt
    // then goes on to read the disk as MBR.
    if (!mbr || !HasBootSignature(*mbr) || !HasProtectiveEntry(*mbr)) {
        Warning("Partition:Warning: Disk has a valid GPT signature but the Protective MBR is not valid\n");
        return false;
    }
    return true;
}

void SortEntries(PartitionTable* table) {
    std::stable_sort(table->entries.begin(), table->entries.end(),
                     [](const PartitionEntry& a, const PartitionEntry& b) {
                         // At the same start the longer entry goes first, so a container precedes
                         // what it holds: a slice at 63 of 1000 sectors comes before its partition
                         // at 63 of 500. Entries equal in both keep the order in which they were
                         // read.
                         return a.startSector != b.startSector ? a.startSector < b.startSector : a.length > b.length;
                     });
}

// Recomputes the array's checksum and then the header's, in a GPT header sector.
void RefreshGptChecksums(MutableByteView headerSector, ByteView array) {
    // The array's checksum is a field of the header, so it must be stored before the header's own
    // checksum is computed.
    StoreRecord(headerSector, kGptArrayCrcOffset, LittleEndian<uint32_t>(Crc32(array)));
    const uint32_t headerSize = LoadRecord<GptHeader>(headerSector).headerSize;
    // The field is cleared first because the header's checksum is defined over a header with zero
    // there, as CheckGptHeader also assumes.
    StoreRecord(headerSector, kGptHeaderCrcOffset, LittleEndian<uint32_t>(0));
    StoreRecord(headerSector, kGptHeaderCrcOffset, LittleEndian<uint32_t>(Crc32(headerSector.first(headerSize))));
}

// Covers a sector 0 that lists the same partition beside the protective entry. Start and length
// must both match; when no slot does, the sector stays as it is.
void HideInProtectiveMbr(MutableByteView sector, const PartitionEntry& entry) {
    for (size_t slot = 0; slot < kMbrSlots; ++slot) {
        MbrEntry mbr = LoadMbrEntry(sector, slot);
        if (mbr.start == entry.startSector && mbr.length == entry.length) {
            mbr.type = kHiddenPartitionType;
            mbr.bootIndicator = 0;
            StoreRecord(sector, kMbrEntriesOffset + slot * sizeof(MbrEntry), mbr);
            return;
        }
    }
}

bool IsSupportedSectorSize(uint32_t sectorSize) {
    // Sizes such as 512 and 4096 pass; 520 fails because it is not a power of two.
    return sectorSize >= kMinSectorSize && sectorSize <= kMaxSectorSize && std::has_single_bit(sectorSize);
}

}  // namespace

std::optional<PartitionTable> Partition_Read(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize) {
    return Partition_ReadInt(reader, capacity, sectorSize, false);
}

// With mbrOnly, GPT signatures and protective entries are ignored, and sector 0 is read as an
// ordinary MBR. A capacity of 0 means that the size is not known, which limits the GPT search to
// the start of the disk.
std::optional<PartitionTable> Partition_ReadInt(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize,
                                                bool mbrOnly) {
    if (!IsSupportedSectorSize(sectorSize)) {
        Log("Partition:Invalid sector size (%u)\n", sectorSize);
        return std::nullopt;
    }
    PartitionTable table;
    if (!mbrOnly && HasGpt(reader, capacity, sectorSize)) {
        // Once the disk counts as GPT, a failure here is final, with no attempt to read it as MBR.
        if (!ReadGpt(reader, capacity, sectorSize, &table)) {
            return std::nullopt;
        }
        table.kind = PartitionTableKind::Gpt;
        SortEntries(&table);
        return table;
    }
    const std::optional<Bytes> mbr = ReadSector(reader, 0, sectorSize);
    // A protective entry without a GPT signature gives no table, rather than an MBR table with one
    // partition spanning the disk.
    if (!mbr || !HasBootSignature(*mbr) || (!mbrOnly && HasProtectiveEntry(*mbr))) {
        return std::nullopt;
    }
    if (!MbrReader(reader, sectorSize, &table).Read(0, 0, 0)) {
        return std::nullopt;
    }
    table.kind = PartitionTableKind::Mbr;
    SortEntries(&table);
    return table;
}

bool Partition_IsExtended(const PartitionEntry& entry) {
    switch (entry.scheme) {
        // The type is wider than a byte here, so the range is checked before the cast. Otherwise
        // 0x105 would be cut to 0x05 and pass for extended.
        case PartitionScheme::Mbr: return entry.type <= UINT8_MAX && IsExtendedType(static_cast<uint8_t>(entry.type));
        case PartitionScheme::BsdLabel:
        case PartitionScheme::Gpt: return false;
    }
    NOT_REACHED();
}

// Clears the boot indicator and sets the hidden type in the image that the entry came from; start
// and length stay. Returns false with the images untouched when the entry has no usable slot. GPT
// entries are passed on to Partition_HideInGpt.
bool Partition_HideInMbr(PartitionTable& table, const PartitionEntry& entry, uint32_t sectorSize) {
    if (entry.scheme == PartitionScheme::Gpt) {
        return Partition_HideInGpt(table, entry, sectorSize);
    }
    // An extended partition is the chain itself, and a BSD-label partition has no slot of its own.
    if (entry.scheme != PartitionScheme::Mbr || Partition_IsExtended(entry) || entry.depth >= table.images.size() ||
        entry.slot >= kMbrSlots || table.images[entry.depth].bytes.size() < sectorSize) {
        return false;
    }
    MutableByteView sector(table.images[entry.depth].bytes);
    MbrEntry mbr = LoadMbrEntry(sector, entry.slot);
    mbr.type = kHiddenPartitionType;
    mbr.bootIndicator = 0;
    StoreRecord(sector, kMbrEntriesOffset + entry.slot * sizeof(MbrEntry), mbr);
    return true;
}

// Replaces the type GUID in each stored copy that passes the checks, and returns true if at least
// one was changed. The sector size must be the one that the table was read with, since it locates
// the header within each image.
bool Partition_HideInGpt(PartitionTable& table, const PartitionEntry& entry, uint32_t sectorSize) {
    if (entry.scheme != PartitionScheme::Gpt || entry.number == 0 || !IsSupportedSectorSize(sectorSize)) {
        return false;
    }
    bool hidden = false;
    for (PartitionSectorImage& image : table.images) {
        // The primary image is the protective MBR, the header and the array; the secondary the array and the header.
        const bool primary = image.firstSector == 0;
        const MutableByteView bytes(image.bytes);
        const size_t headerSectors = primary ? 2 : 1;
        // This also keeps the subtraction in the array check below from wrapping.
        if (bytes.size() < headerSectors * sectorSize) {
            continue;
        }
        // The primary header is the second sector of its image, the secondary header the last
        // sector of its own.
        const size_t headerOffset = primary ? sectorSize : bytes.size() - sectorSize;
        const auto header = LoadRecord<GptHeader>(bytes, headerOffset);
        const uint64_t arrayBytes = ArrayBytes(header);
        // Each copy has its own entry size and count.
        if (header.entrySize < kGptMinEntrySize || header.headerSize < kGptMinHeaderSize ||
            header.headerSize > sectorSize || arrayBytes > bytes.size() - headerSectors * sectorSize ||
            entry.number > header.entryCount) {
            continue;
        }
        const MutableByteView array = bytes.subspan(primary ? headerSectors * sectorSize : 0, arrayBytes);
        // Numbers start at 1: number 3 with entries of 128 bytes lies at offset 256. The check of
        // number against entryCount keeps the write inside the array.
        const size_t entryOffset = size_t{entry.number - 1} * header.entrySize;
        std::copy(kHiddenGuid.begin(), kHiddenGuid.end(), array.begin() + static_cast<ptrdiff_t>(entryOffset));
        // Must follow the change of the type, or the stored checksums would no longer match the
        // array and CheckGptHeader's counterpart checks would reject the copy on the next read.
        RefreshGptChecksums(bytes.subspan(headerOffset, sectorSize), array);
        if (primary) {
            HideInProtectiveMbr(bytes.first(sectorSize), entry);
        }
        hidden = true;
    }
    return hidden;
}

}  // namespace morvantile
