// The names of the partition types that the MBR, the BSD label and GPT know.
#include <algorithm>
#include <span>

#include "extent/partition.h"
#include "extent/partition_guid.h"

namespace morvantile {
namespace {

using namespace partition_guid;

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

}  // namespace

const char* Partition_GetTypeName(const PartitionEntry& entry) {
    switch (entry.scheme) {
        case PartitionScheme::Mbr: return FindName(kMbrTypeNames, entry.type);
        case PartitionScheme::BsdLabel: return FindName(kBsdTypeNames, entry.type);
        case PartitionScheme::Gpt: {
            if (entry.extra.size() < kTypeGuidBytes) {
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

}  // namespace morvantile
