#include "formats/vhd/vhd_common.h"

#include <algorithm>
#include <cctype>

#include "base/code_set.h"
#include "base/log.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

constexpr uint64_t kMostSectors = 65535ULL * 16 * 255;
constexpr uint64_t kLargeDiskSectors = 65535ULL * 16 * 63;

// The units up to the first NUL, as UTF-16LE.
std::optional<std::string> Utf16Text(ByteView units, bool bigEndian) {
    Bytes little(units.begin(), units.begin() + static_cast<ptrdiff_t>(units.size() & ~size_t{1}));
    for (size_t i = 0; i < little.size(); i += 2) {
        if (bigEndian) {
            std::swap(little[i], little[i + 1]);
        }
        if (little[i] == 0 && little[i + 1] == 0) {
            little.resize(i);
            break;
        }
    }
    if (little.size() / 2 > kVhdMaxPathUnits) {
        return std::nullopt;
    }
    return CodeSet_Utf16leToUtf8(little);
}

// "C:\x", "\\server\share\x", "\\?\Volume{...}\x": names that mean nothing on this machine.
bool HasDriveOrVolume(std::string_view path) {
    const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
    return drive || path.starts_with("\\\\");
}

std::string WithSlashes(std::string_view path) {
    std::string converted(path);
    std::ranges::replace(converted, '\\', '/');
    return converted;
}

bool Exists(const std::string& path) {
    return File_Exists(path);
}

}  // namespace

DiskLibError VhdExtentLinePath(const ExtentFileStyle& style, std::string_view line, const std::string& directory,
                               std::string* path) {
    if (const std::optional<std::string> named = ExtentLineQuotedPath(line, directory)) {
        *path = *named;
        return kSuccess;
    }
    const std::string_view reason = line.find('"') == std::string_view::npos
                                        ? "Failed to parse first quote in extent line."
                                        : "Failed to parse last quote in extent line.";
    return ReportFailedOpen(style, line, "parse", DiskLibError::InvalidDisk, reason);
}

DiskGeometry VpcGeometryFromCapacity(uint64_t sectors) {
    const uint64_t total = std::min(sectors, kMostSectors);
    uint64_t perTrack = 0;
    uint64_t heads = 0;
    if (total >= kLargeDiskSectors) {
        perTrack = 255;
        heads = 16;
    } else {
        perTrack = 17;
        heads = std::max<uint64_t>(4, (total / perTrack + 1023) / 1024);
        if (total / perTrack >= heads * 1024 || heads > 16) {
            perTrack = 31;
            heads = 16;
        }
        if (total / perTrack >= 16 * 1024) {
            perTrack = 63;
            heads = 16;
        }
    }
    return {.cylinders = static_cast<uint32_t>(total / perTrack / heads),
            .heads = static_cast<uint32_t>(heads),
            .sectors = static_cast<uint32_t>(perTrack)};
}

DescriptorLegacyInfo VhdLegacyInfo(uint64_t capacity, uint32_t virtualHWVersion) {
    return {.memberCount = 1,
            .memberIndex = 0,
            .capacity = capacity,
            .memberLengthLimit = capacity,
            .cid = 0,
            .toolsVersion = 1,
            .virtualHWVersion = virtualHWVersion,
            .adapter = DiskLibAdapterType::BusLogic,
            .geometry = VpcGeometryFromCapacity(capacity)};
}

uint64_t VhdTrailingFooterBytes(uint64_t fileSize) {
    return fileSize % kSectorSize == kSectorSize - 1 ? kSectorSize - 1 : kSectorSize;
}

DiskLibError VhdReadTrailingFooter(const ObjLibHandle& object, VhdFooter* footer) {
    uint64_t size = 0;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object, &size)));
    if (size < kSectorSize) {
        return DiskLibError::Inval;
    }
    const uint64_t length = VhdTrailingFooterBytes(size);
    *footer = {};
    return DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object, MutableBytesOf(*footer).first(length), size - length));
}

std::optional<std::string> VhdUtf16LeText(ByteView units) {
    return Utf16Text(units, false);
}

std::optional<std::string> VhdUtf16BeText(ByteView units) {
    return Utf16Text(units, true);
}

std::string VhdFindParent(const std::string& childPath, std::string_view storedPath, bool relative) {
    const std::string directory = File_GetDirAndBase(File_FullPath(childPath).value_or(childPath)).directory;
    if (relative) {
        return DiskLibResolveStoredName(directory, storedPath);
    }
    std::string path(storedPath);
    if (Exists(path)) {
        return path;
    }
    path = WithSlashes(storedPath);
    if (Exists(path) || !HasDriveOrVolume(storedPath)) {
        return path;
    }
    const size_t separator = storedPath.find_last_of("\\/");
    const std::string_view base = separator == std::string_view::npos ? storedPath : storedPath.substr(separator + 1);
    return File_JoinPath(directory, base);
}

DiskLibError VhdReportMissingParent(std::string_view tag, const std::string& path) {
    Log("%s: \"%s\" : the parent of this differencing disk is not named.\n", tag, DiskLibPrintableName(path));
    return DiskLibError::InvalidDisk;
}

}  // namespace morvantile
