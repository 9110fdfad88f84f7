#include "extent/partition.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "base/log.h"
#include "base/panic.h"

namespace morvantile {
namespace {

// An MBR or extended boot record is read as the whole first track, so that its image holds all that a boot loader
// may keep there.
constexpr uint64_t kTrackSectors = 63;
constexpr uint32_t kMinSectorSize = 512;
constexpr uint32_t kMaxSectorSize = 64 * 1024;

constexpr size_t kMbrEntriesOffset = 446;
constexpr size_t kMbrSlots = 4;
constexpr size_t kBootSignatureOffset = 510;
constexpr uint16_t kBootSignature = 0xAA55;

// How deep a chain of extended boot records may go before it is taken for a loop.
constexpr int kMaxMbrDepth = 255;
constexpr uint32_t kFirstLogicalNumber = 5;

constexpr uint32_t kBsdLabelMagic = 0x82564557;
constexpr size_t kBsdSecondMagicOffset = 132;
constexpr size_t kBsdCountOffset = 138;
constexpr size_t kBsdEntriesOffset = 148;
// As many entries as fit in the label's sector after their offset.
constexpr uint16_t kMaxBsdEntries = 22;

constexpr uint64_t kGptSignature = 0x5452415020494645;  // "EFI PART"
constexpr uint32_t kGptMinHeaderSize = 92;
constexpr uint32_t kGptMinEntrySize = 128;
constexpr uint64_t kGptMinArrayBytes = 16384;
constexpr size_t kGptTypeGuidBytes = 16;

#pragma pack(push, 1)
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

struct GptEntry {
    std::array<uint8_t, kGptTypeGuidBytes> typeGuid;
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

using Guid = std::array<uint8_t, 16>;

constexpr uint8_t HexValue(char digit) {
    return static_cast<uint8_t>(digit <= '9' ? digit - '0' : (digit | 0x20) - 'a' + 10);
}

// The text form "00112233-4455-6677-8899-AABBCCDDEEFF" as GPT stores it: the first three groups little-endian.
constexpr Guid ParseGuid(std::string_view text) {
    Guid bytes{};
    constexpr std::array<size_t, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    size_t digit = 0;
    for (size_t i = 0; i < 16; ++i) {
        while (text[digit] == '-') {
            ++digit;
        }
        bytes[kOrder[i]] = static_cast<uint8_t>(HexValue(text[digit]) << 4 | HexValue(text[digit + 1]));
        digit += 2;
    }
    return bytes;
}

constexpr Guid kEfiSystemGuid = ParseGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
constexpr Guid kHiddenGuid = ParseGuid("987388A3-D00C-489F-8E4F-B1BF0DFCEA6A");

struct MbrTypeName {
    uint8_t type;
    const char* name;
};

constexpr MbrTypeName kMbrTypeNames[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "Win95 FAT32"},
    {0x0C, "Win95 FAT32 (LBA)"},
    {0x0E, "Win95 FAT16 (LBA)"},
    {0x0F, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"},
    {0x2D, "Zelvar Hidden"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xAF, "HFS+"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFB, "krell"},
    {0xFC, "halvCore"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
};
static_assert(std::size(kMbrTypeNames) == 78);

constexpr MbrTypeName kBsdTypeNames[] = {
    {0, "Empty"},     {1, "Swap"},   {2, "Version 6"}, {3, "Version 7"}, {4, "System V"}, {5, "4.1BSD"},
    {6, "Version 8"}, {7, "4.2BSD"}, {8, "MSDOS"},     {9, "4.4LFS"},    {10, "Unknown"}, {11, "HPFS"},
    {12, "ISO9660"},  {13, "Boot"},  {14, "Vinum"},    {17, "Linux"},
};
static_assert(std::size(kBsdTypeNames) == 16);

struct GptTypeName {
    Guid guid;
    const char* name;
};

constexpr GptTypeName kGptTypeNames[] = {
    {ParseGuid("40A3E95A-209D-4D89-8D20-38424A39E252"), "krell"},
    {ParseGuid("516E7CB6-6ECF-11D6-8FF8-00022D09712B"), "ufs"},
    {ParseGuid("FBCFD8EF-284F-4E25-90BD-5509C53546B0"), "halvCore"},
    {kHiddenGuid, "Zelvar Reserved"},
    {ParseGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), "Basic Data"},
    {ParseGuid("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"), "Linux Swap"},
    {ParseGuid("E6D6D379-F507-44C2-A23C-238F2A3DF928"), "Linux Lvm"},
    {ParseGuid("A19D880F-05FC-4D3B-A006-743F0F84911E"), "Linux Raid"},
    {ParseGuid("8DA63339-0007-60C0-C436-083AC8230908"), "Linux Reserved"},
    {kEfiSystemGuid, "Efi System"},
    {ParseGuid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), "Microsoft Reserved"},
    {ParseGuid("AF9B60A0-1431-4F62-BC68-3311714A69AD"), "Windows LDM Data"},
    {ParseGuid("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), "Windows LDM Metadata"},
    {ParseGuid("024DEE41-33E7-11D3-9D69-0008C781F39F"), "Legacy Mbr"},
    {ParseGuid("E2A1E728-32E3-11D6-A682-7B03A0000000"), "HP Service"},
    {ParseGuid("48465300-0000-11AA-AA11-00306543ECAC"), "Apple HFS"},
    {Guid{}, "Empty"},
};
static_assert(std::size(kGptTypeNames) == 17);

const char* FindName(std::span<const MbrTypeName> names, uint32_t type) {
    const auto found =
        std::find_if(names.begin(), names.end(), [&](const MbrTypeName& row) { return row.type == type; });
    return found != names.end() ? found->name : "Unknown";
}

bool IsExtendedType(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

bool IsBsdSliceType(uint8_t type) {
    return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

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

class MbrReader {
public:
    MbrReader(PartitionReadSectorsFn reader, uint32_t sectorSize, PartitionTable* table)
        : reader_(reader), sectorSize_(sectorSize), table_(table) {}

    // The record at `base` + `offset`, and the chain below it.
    bool Read(uint64_t base, uint64_t offset, int depth) {
        const uint64_t first = base + offset;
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
        const size_t image = table_->images.size();
        table_->images.push_back({first, std::move(track)});

        const bool inMbr = depth == 0;
        bool haveExtended = false;
        bool havePartition = false;
        for (size_t slot = 0; slot < kMbrSlots; ++slot) {
            const MbrEntry entry = LoadMbrEntry(table_->images[image].bytes, slot);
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
                    if (!Read(entry.start, 0, depth + 1)) {
                        return false;
                    }
                } else {
                    Add(MakeMbrEntry(entry, counter_, base + entry.start, imageDepth, slot));
                    if (!Read(base, entry.start, depth + 1)) {
                        return false;
                    }
                }
            } else if (IsBsdSliceType(entry.type)) {
                if (!inMbr) {
                    Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
                    return false;
                }
                Add(MakeMbrEntry(entry, static_cast<uint32_t>(slot + 1), entry.start, imageDepth, slot));
                if (!ReadBsdLabel(entry.start)) {
                    return false;
                }
            } else if (inMbr) {
                Add(MakeMbrEntry(entry, static_cast<uint32_t>(slot + 1), entry.start, imageDepth, slot));
            } else {
                if (havePartition) {
                    Warning("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
                    return false;
                }
                havePartition = true;
                Add(MakeMbrEntry(entry, counter_++, base + offset + entry.start, imageDepth, slot));
            }
        }
        return true;
    }

private:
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
    std::set<uint64_t> seen_;
};

// One copy of a GPT: its header and entry array, checked, and the image to store.
struct GptCopy {
    GptHeader header{};
    ByteView array;
    PartitionSectorImage image;
};

bool CheckGptHeader(ByteView sector, uint64_t expectedLba, uint32_t sectorSize, GptHeader* header) {
    *header = LoadRecord<GptHeader>(sector);
    if (header->signature != kGptSignature) {
        return false;
    }
    if (header->headerSize < kGptMinHeaderSize || header->headerSize > sectorSize) {
        Log("Partition:invalid GPT header size (%u)\n", header->headerSize.get());
        return false;
    }
    Bytes zeroed(sector.begin(), sector.begin() + header->headerSize);
    StoreRecord(zeroed, kGptHeaderCrcOffset, LittleEndian<uint32_t>(0));
    if (const uint32_t crc = Crc32(zeroed); crc != header->headerCrc) {
        Log("Partition:gpt header crc invalid origCrc=0x%x calculatedCrc=0x%x\n", header->headerCrc.get(), crc);
        return false;
    }
    if (header->myLba != expectedLba) {
        Log("Partition:invalid myLba 0x%I64x in gpt hdr\n", header->myLba.get());
        return false;
    }
    if (header->entryCount == 0) {
        Log("Partition:invalid number of GPT partition entries\n");
        return false;
    }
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

uint64_t ArrayBytes(const GptHeader& header) {
    return uint64_t{header.entryCount} * header.entrySize;
}

// The primary copy lies at the start of the disk, the secondary at its end with the header last.
std::optional<GptCopy> ReadGptCopy(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize,
                                   bool primary) {
    const uint64_t bufferBytes = kTrackSectors * sectorSize;
    const uint64_t headerLba = primary ? 1 : capacity - 1;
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
    const uint64_t arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
    if (arraySectors * sectorSize > bufferBytes - headSectors * sectorSize || (!primary && arraySectors >= headerLba)) {
        Log("Partition:Insufficient memory to read the gpt partition table\n");
        return std::nullopt;
    }
    Bytes array(arraySectors * sectorSize);
    if (!reader(copy.header.entryArrayLba, arraySectors, array)) {
        Log("Partition:Failed to read gpt partition table\n");
        return std::nullopt;
    }
    if (const uint32_t crc = Crc32(ByteView(array).first(arrayBytes)); crc != copy.header.entryArrayCrc) {
        Log("Partition:partition entry crc invalid. origCrc=0x%x calculated=0x%x\n", copy.header.entryArrayCrc.get(),
            crc);
        return std::nullopt;
    }
    if (primary) {
        copy.image = {0, std::move(head)};
        copy.image.bytes.insert(copy.image.bytes.end(), array.begin(), array.end());
        copy.array = ByteView(copy.image.bytes).subspan(headSectors * sectorSize, arrayBytes);
    } else {
        copy.image = {headerLba - arraySectors, std::move(array)};
        copy.image.bytes.insert(copy.image.bytes.end(), head.begin(), head.end());
        copy.array = ByteView(copy.image.bytes).first(arrayBytes);
    }
    return copy;
}

bool ReadGpt(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize, PartitionTable* table) {
    std::optional<GptCopy> primary = ReadGptCopy(reader, capacity, sectorSize, true);
    std::optional<GptCopy> secondary;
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

bool HasGpt(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize) {
    if (!IsGptHeader(ReadSector(reader, 1, sectorSize)) &&
        (capacity == 0 || !IsGptHeader(ReadSector(reader, capacity - 1, sectorSize)))) {
        return false;
    }
    const std::optional<Bytes> mbr = ReadSector(reader, 0, sectorSize);
    if (!mbr || !HasBootSignature(*mbr) || !HasProtectiveEntry(*mbr)) {
        Warning("Partition:Warning: Disk has a valid GPT signature but the Protective MBR is not valid\n");
        return false;
    }
    return true;
}

void SortEntries(PartitionTable* table) {
    std::stable_sort(table->entries.begin(), table->entries.end(),
                     [](const PartitionEntry& a, const PartitionEntry& b) {
                         return a.startSector != b.startSector ? a.startSector < b.startSector : a.length > b.length;
                     });
}

// Recomputes the array's checksum and then the header's, in a GPT header sector.
void RefreshGptChecksums(MutableByteView headerSector, ByteView array) {
    StoreRecord(headerSector, kGptArrayCrcOffset, LittleEndian<uint32_t>(Crc32(array)));
    const uint32_t headerSize = LoadRecord<GptHeader>(headerSector).headerSize;
    StoreRecord(headerSector, kGptHeaderCrcOffset, LittleEndian<uint32_t>(0));
    StoreRecord(headerSector, kGptHeaderCrcOffset, LittleEndian<uint32_t>(Crc32(headerSector.first(headerSize))));
}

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
    return sectorSize >= kMinSectorSize && sectorSize <= kMaxSectorSize && std::has_single_bit(sectorSize);
}

}  // namespace

std::optional<PartitionTable> Partition_Read(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize) {
    return Partition_ReadInt(reader, capacity, sectorSize, false);
}

std::optional<PartitionTable> Partition_ReadInt(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize,
                                                bool mbrOnly) {
    if (!IsSupportedSectorSize(sectorSize)) {
        Log("Partition:Invalid sector size (%u)\n", sectorSize);
        return std::nullopt;
    }
    PartitionTable table;
    if (!mbrOnly && HasGpt(reader, capacity, sectorSize)) {
        if (!ReadGpt(reader, capacity, sectorSize, &table)) {
            return std::nullopt;
        }
        table.kind = PartitionTableKind::Gpt;
        SortEntries(&table);
        return table;
    }
    const std::optional<Bytes> mbr = ReadSector(reader, 0, sectorSize);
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

const char* Partition_GetTypeName(const PartitionEntry& entry) {
    switch (entry.scheme) {
        case PartitionScheme::Mbr: return FindName(kMbrTypeNames, entry.type);
        case PartitionScheme::BsdLabel: return FindName(kBsdTypeNames, entry.type);
        case PartitionScheme::Gpt: {
            if (entry.extra.size() < kGptTypeGuidBytes) {
                return "Unknown";
            }
            Guid guid;
            std::copy_n(entry.extra.begin(), guid.size(), guid.begin());
            for (const GptTypeName& row : kGptTypeNames) {
                if (row.guid == guid) {
                    return row.name;
                }
            }
            return "Unknown";
        }
    }
    return "Bug!";
}

bool Partition_IsExtended(const PartitionEntry& entry) {
    switch (entry.scheme) {
        case PartitionScheme::Mbr: return entry.type <= UINT8_MAX && IsExtendedType(static_cast<uint8_t>(entry.type));
        case PartitionScheme::BsdLabel:
        case PartitionScheme::Gpt: return false;
    }
    NOT_REACHED();
}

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
        if (bytes.size() < headerSectors * sectorSize) {
            continue;
        }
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
        const size_t entryOffset = size_t{entry.number - 1} * header.entrySize;
        std::copy(kHiddenGuid.begin(), kHiddenGuid.end(), array.begin() + static_cast<ptrdiff_t>(entryOffset));
        RefreshGptChecksums(bytes.subspan(headerOffset, sectorSize), array);
        if (primary) {
            HideInProtectiveMbr(bytes.first(sectorSize), entry);
        }
        hidden = true;
    }
    return hidden;
}

}  // namespace morvantile
