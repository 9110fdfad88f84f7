// What the VHD kinds, fixed and dynamic, share with each other and with VHDX: the footer and the dynamic header as they
// lie in the file, the cylinder rule, the record that describes such a disk to its descriptor, and the way a parent
// that another system named is found here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/status.h"
#include "extent/error.h"
#include "extent/file_extent.h"
#include "extent/legacy_info.h"

namespace morvantile {

using VhdCookie = std::array<char, 8>;

inline constexpr VhdCookie kVhdFooterCookie = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
inline constexpr VhdCookie kVhdDynamicCookie = {'c', 'x', 's', 'p', 'a', 'r', 's', 'e'};

enum class VhdDiskType : uint32_t { Fixed = 2, Dynamic = 3, Differencing = 4 };

// The last sector of every VHD, and for the dynamic kinds a copy of it in the first sector as well. A file may lack its
// last byte, which is always zero.
struct VhdFooter {
    VhdCookie cookie;
    BigEndian<uint32_t> features;
    BigEndian<uint32_t> fileFormatVersion;
    BigEndian<uint64_t> dataOffset;  // of the dynamic header; never consulted, it is always at byte 512
    BigEndian<uint32_t> timeStamp;
    std::array<char, 4> creatorApplication;
    BigEndian<uint32_t> creatorVersion;
    BigEndian<uint32_t> creatorHostOs;
    BigEndian<uint64_t> originalSize;
    BigEndian<uint64_t> currentSize;  // in bytes
    BigEndian<uint32_t> diskGeometry;
    BigEndian<VhdDiskType> diskType;
    BigEndian<uint32_t> checksum;  // neither verified nor written
    std::array<uint8_t, 16> uniqueId;
    uint8_t savedState;
    std::array<uint8_t, 427> reserved;
};
static_assert(sizeof(VhdFooter) == kSectorSize);

// Where a differencing disk's parent may be found. The platform codes are four letters.
enum class VhdPlatformCode : uint32_t {
    None = 0,
    RelativeWindowsPath = 0x57327275,  // "W2ru", UTF-16LE
    AbsoluteWindowsPath = 0x57326b75,  // "W2ku", UTF-16LE
};

struct VhdLocatorEntry {
    BigEndian<VhdPlatformCode> platformCode;
    BigEndian<uint32_t> dataSpace;
    BigEndian<uint32_t> dataLength;  // in bytes
    BigEndian<uint32_t> reserved;
    BigEndian<uint64_t> dataOffset;  // in the file, in bytes
};
static_assert(sizeof(VhdLocatorEntry) == 24);

// Bytes 512 to 1535 of a dynamic or differencing VHD.
struct VhdDynamicHeader {
    VhdCookie cookie;
    BigEndian<uint64_t> dataOffset;
    BigEndian<uint64_t> tableOffset;  // of the block table, in bytes
    BigEndian<uint32_t> headerVersion;
    BigEndian<uint32_t> maxTableEntries;
    BigEndian<uint32_t> blockSize;  // in bytes
    BigEndian<uint32_t> checksum;
    std::array<uint8_t, 16> parentUniqueId;  // not compared with the parent's
    BigEndian<uint32_t> parentTimeStamp;
    BigEndian<uint32_t> reserved;
    std::array<uint8_t, 512> parentUnicodeName;  // UTF-16BE, NUL-terminated unless it fills the field
    std::array<VhdLocatorEntry, 8> parentLocators;
    std::array<uint8_t, 256> reserved2;
};
static_assert(sizeof(VhdDynamicHeader) == 2 * kSectorSize);

// The most code units that a stored parent path may have.
inline constexpr size_t kVhdMaxPathUnits = 32767;

// Opens the extent of type `OpenExtent` that the line names, as the three kinds' formats do.
template <typename OpenExtent>
DiskLibError VhdOpenExtent(const ExtentFileStyle& style, const ExtentOpenParams& params, std::string_view line,
                           const std::string& directory, std::unique_ptr<Extent>* extent);

// The path of the file that an extent line names between its first and its last double quote. A line without two is
// reported as a failed parse, and gives `InvalidDisk`.
DiskLibError VhdExtentLinePath(const ExtentFileStyle& style, std::string_view line, const std::string& directory,
                               std::string* path);

// Cylinders, heads and sectors per track for a disk of `sectors`, by the rule of the VHD format.
DiskGeometry VpcGeometryFromCapacity(uint64_t sectors);

// What a VHD or VHDX tells its descriptor: one member, no content id, adapter BusLogic, and the geometry of its
// capacity. A child's caller adds the parent.
DescriptorLegacyInfo VhdLegacyInfo(uint64_t capacity, uint32_t virtualHWVersion);

// 511 for a file whose footer lacks its last byte, which is always zero; else 512.
uint64_t VhdTrailingFooterBytes(uint64_t fileSize);

// Reads the footer in the last 512 bytes of a file, or the last 511 when the size is not a multiple of 512. `Inval`
// for a file shorter than a sector.
DiskLibError VhdReadTrailingFooter(const ObjLibHandle& object, VhdFooter* footer);

// A UTF-16 text as UTF-8. It ends at its first NUL or at the end of `units`; nothing when it is invalid or longer than
// `kVhdMaxPathUnits`.
std::optional<std::string> VhdUtf16LeText(ByteView units);
std::optional<std::string> VhdUtf16BeText(ByteView units);

// Finds here the parent that a child at `childPath` names by a path of another system, such as ".\base.vhd" or
// "C:\disks\base.vhd". A relative one is taken beside the child. Each is tried as it stands and then with its
// backslashes read as "/"; a path that begins with a drive or a volume is then looked for by its base name beside the
// child. When nothing exists, the last path tried is returned, so that the error names it.
std::string VhdFindParent(const std::string& childPath, std::string_view storedPath, bool relative);

// Of a disk whose parent cannot be named.
DiskLibError VhdReportMissingParent(std::string_view tag, const std::string& path);

template <typename OpenExtent>
DiskLibError VhdOpenExtent(const ExtentFileStyle& style, const ExtentOpenParams& params, std::string_view line,
                           const std::string& directory, std::unique_ptr<Extent>* extent) {
    std::string path;
    RETURN_IF_ERROR(VhdExtentLinePath(style, line, directory, &path));
    auto opened = std::make_unique<OpenExtent>(params, std::move(path), directory);
    RETURN_IF_ERROR(opened->Open());
    *extent = std::move(opened);
    return kSuccess;
}

}  // namespace morvantile
