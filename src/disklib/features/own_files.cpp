#include "disklib/features/own_files.h"

#include <algorithm>
#include <span>

#include "base/strings.h"
#include "disklib/features/change_tracker.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/open.h"
#include "extent/disk_name.h"
#include "extent/made_record.h"
#include "file/file.h"
#include "file/file_io.h"
#include "file/path.h"
#include "formats/sparse/header.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

// The kinds in the names that the library gives a disk's data files; split extents add a number to "f" or "s".
constexpr std::string_view kExtentKinds[] = {"flat", "delta", "rdm", "rdmp", "sesparse", "fenlosparse", "pt"};

bool IsBareName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// A regular file under its own name: a symbolic link may lead anywhere, so it is nobody's companion.
bool IsPlainFile(const std::string& path) {
    platform::FileStatus status;
    return platform::GetLinkStatus(path, &status) == SystemError::Success && status.kind == platform::FileKind::Regular;
}

// Reads the start of the file at `path` into `record`, as much of it as the file holds: the bytes read, or none when
// the file cannot be read.
template <typename Record>
std::optional<uint64_t> ReadStart(const std::string& path, Record* record) {
    FileIODescriptor file;
    if (FileIO_Open(path, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &file) != FileIOResult::Success) {
        return std::nullopt;
    }
    uint64_t read = 0;
    const FileIOResult result = FileIO_Read(file, MutableBytesOf(*record), &read);
    (void)FileIO_Close(file);
    if (result != FileIOResult::Success && result != FileIOResult::Eof) {
        return std::nullopt;
    }
    return read;
}

// Up to `count` of the first bytes of the file at `path`; none when it cannot be read.
std::optional<std::string> ReadText(const std::string& path, size_t count) {
    return FileIO_ReadStart(path, count);
}

// Whether one of the extent lines of the descriptor `text` ("RW 2048 FLAT \"name\" 0") names the file `quoted`, in
// quotes. A name elsewhere, in a comment or a value, names no file of the disk.
bool ExtentLineNames(std::string_view text, std::string_view quoted) {
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        const std::string_view access = line.substr(0, line.find_first_of(" \t"));
        if ((StrUtil_CaselessEquals(access, "RW") || StrUtil_CaselessEquals(access, "RDONLY") ||
             StrUtil_CaselessEquals(access, "NOACCESS")) &&
            line.find(quoted) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool CarriesTrackingHeader(const std::string& path) {
    ChangeTrackerHeader header{};
    return ReadStart(path, &header) == sizeof(header) && header.magic == kChangeTrackerMagic &&
           header.version <= kChangeTrackerVersion;
}

bool CarriesDigestHeader(const std::string& path) {
    DiskLibHandlePtr digest;
    // Without filters the probe opens neither a tracking file nor a digest of its own, and without I/O-side writes. An
    // open that reads takes the lock, shared as it only reads; a file that another holds is not waited for.
    const OpenFlags flags =
        OpenFlag::Lock | OpenFlag::NoLockRetries | OpenFlag::ReadOnly | OpenFlag::Parent | OpenFlag::NoFilters;
    if (Failed(DiskLib_Open(path, flags, nullptr, &digest))) {
        return false;
    }
    std::optional<std::string> flag;
    (void)DiskLib_GetDBValue(*digest, "isDigest", &flag);
    bool carries = false;
    if (flag && StrUtil_CaselessEquals(*flag, "true")) {
        AlignedBuffer header(sizeof(DigestLibHeader));
        carries =
            digest->Read(0, header.view()).ok() && LoadRecord<DigestLibHeader>(header.view()).magic == kDigestMagic;
    }
    (void)digest->Close();
    return carries;
}

// The stem of the disk whose extent `file` is by its name, and its kind, when it is a name that the library derives for
// an extent of the disk named `disk`: the disk's name without its extension, "-", a kind of extent, and any extension,
// or the names of a received disk that replaced it, "<stem>-r<n>-<kind>", which were made for the disk "<stem>-r<n>".
// Another disk whose name starts with this one's ("disk-2" beside "disk") has names of its own that merely share the
// start.
struct ExtentName {
    std::string_view madeFor;  // the stem of the disk that it was made for
    std::string_view kind;     // "flat", "s001" and the like
};

std::optional<ExtentName> ExtentNameOf(std::string_view disk, std::string_view file) {
    const size_t dot = disk.rfind('.');
    const std::string_view stem = disk.substr(0, dot == std::string_view::npos || dot == 0 ? disk.size() : dot);
    if (file.size() <= stem.size() + 1 || !file.starts_with(stem) || file[stem.size()] != '-') {
        return std::nullopt;
    }
    std::string_view kind = file.substr(stem.size() + 1);
    kind = kind.substr(0, kind.find('.'));
    std::string_view madeFor = stem;
    // A received disk that replaced another took the other's name for its descriptor alone, and keeps the files it was
    // made with.
    if (const size_t dash = kind.find('-');
        dash != std::string_view::npos && dash > 1 && kind[0] == 'r' &&
        kind.substr(1, dash - 1).find_first_not_of("0123456789") == std::string_view::npos) {
        madeFor = file.substr(0, stem.size() + 1 + dash);
        kind.remove_prefix(dash + 1);
    }
    if ((kind.size() > 1 && (kind[0] == 'f' || kind[0] == 's') &&
         kind.find_first_not_of("0123456789", 1) == std::string_view::npos) ||
        std::ranges::find(kExtentKinds, kind) != std::end(kExtentKinds)) {
        return ExtentName{madeFor, kind};
    }
    return std::nullopt;
}

// Whether an extent of `kind` holds the guest's bytes from its first sector on, so that they tell nothing of the file.
bool HoldsGuestBytesFirst(std::string_view kind) {
    return kind == "flat" || (kind.size() > 1 && kind[0] == 'f');
}

// The name of the disk called `base` without its staging suffix: a disk that the library is making records the
// companions of the name it will take, which the disk that it replaces may hold until then, and the disk that a
// received one replaced goes by its second name with the companions of its first.
std::string_view FirstNameOf(std::string_view base) {
    for (const std::string_view suffix : {kDiskLibCloneStagingSuffix, kDiskLibCreateStagingSuffix,
                                          kDiskLibReceiveStagingSuffix, kDiskLibReplacedSuffix}) {
        if (base.ends_with(suffix)) {
            return base.substr(0, base.size() - suffix.size());
        }
    }
    return base;
}

std::string_view StemOf(std::string_view name) {
    return name.substr(0, name.rfind('.'));
}

// Whether a file other than the disk at `diskPath` stands beside it under exactly the name `name`.
bool OtherDiskStandsAs(const std::string& diskPath, const std::string& name) {
    const PathParts parts = File_GetDirAndBase(diskPath);
    platform::FileStatus status;
    return name != parts.base && name != FirstNameOf(parts.base) &&
           platform::GetLinkStatus(DiskLib_CompanionPathOf(diskPath, name), &status) == SystemError::Success;
}

}  // namespace

std::optional<std::string> DiskLib_CompanionPath(const std::string& diskPath, DiskCompanion kind,
                                                 std::string_view key) {
    if (diskPath.empty()) {
        return std::nullopt;
    }
    switch (kind) {
        case DiskCompanion::Tracking: return ChangeTracker_GetFileName(diskPath);
        case DiskCompanion::Digest: return DiskLibMakeExtentFileName(diskPath, "digest");
        case DiskCompanion::Sidecar: return DiskLibSidecarMakeFileName(diskPath, std::string(key));
    }
    return std::nullopt;
}

bool DiskLib_IsDerivedCompanion(const std::string& diskPath, DiskCompanion kind, std::string_view stored,
                                std::string_view key) {
    const std::optional<std::string> derived = DiskLib_CompanionPath(diskPath, kind, key);
    return derived && IsBareName(stored) && File_GetDirAndBase(*derived).base == stored;
}

bool DiskLib_CarriesCompanionMagic(DiskCompanion kind, const std::string& path) {
    if (!IsPlainFile(path)) {
        return false;
    }
    switch (kind) {
        case DiskCompanion::Tracking: return CarriesTrackingHeader(path);
        case DiskCompanion::Digest: return CarriesDigestHeader(path);
        case DiskCompanion::Sidecar: return false;
    }
    return false;
}

bool DiskLib_OwnsCompanion(const std::string& diskPath, DiskCompanion kind, std::string_view stored,
                           std::string_view key, std::string* why) {
    const auto refuse = [&](const char* reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    if (!IsBareName(stored)) {
        return refuse("it is not a name beside the disk");
    }
    const std::string path = DiskLib_CompanionPathOf(diskPath, stored);
    platform::FileStatus status;
    if (platform::GetLinkStatus(path, &status) == SystemError::Success && status.kind == platform::FileKind::Link) {
        return refuse("it is a symbolic link");
    }
    if (DiskLib_IsDerivedCompanion(diskPath, kind, stored, key)) {
        return true;
    }
    // The disk that a received one replaced goes by its second name with the companions of its first, which it takes
    // along as its unlink under the first name would.
    if (const PathParts parts = File_GetDirAndBase(diskPath);
        parts.base.ends_with(kDiskLibReplacedSuffix) &&
        DiskLib_IsDerivedCompanion(DiskLib_CompanionPathOf(diskPath, FirstNameOf(parts.base)), kind, stored, key)) {
        return true;
    }
    // The disk's own file is no companion of it; a probe of it would wait on the disk's own lock.
    if (File_FullPath(path) == File_FullPath(diskPath)) {
        return refuse("it is the disk itself");
    }
    // A file of its kind under the name derived for a disk that stands beside this one is that disk's. Derived names
    // keep their disk's extension, so a disk of this one's base name and another extension, or none, is found by it.
    const std::string_view derivedTag = kind == DiskCompanion::Tracking ? "-ctk" : "-digest";
    const std::string_view plain = stored.substr(0, stored.rfind('.'));
    if (kind != DiskCompanion::Sidecar && plain.ends_with(derivedTag)) {
        const std::string_view base = plain.substr(0, plain.size() - derivedTag.size());
        if (DiskLib_OtherDiskMayStandAs(diskPath, base) ||
            OtherDiskStandsAs(diskPath, std::string(base).append(stored.substr(plain.size())))) {
            return refuse("it is the companion of another disk beside this one");
        }
    }
    if (DiskLib_CarriesCompanionMagic(kind, path)) {
        return true;
    }
    return refuse("it is neither the name derived from the disk's nor a file of its kind");
}

bool DiskLib_OtherDiskMayStandAs(const std::string& diskPath, std::string_view base) {
    const PathParts parts = File_GetDirAndBase(diskPath);
    if (base == StemOf(parts.base) || base == StemOf(FirstNameOf(parts.base))) {
        return false;
    }
    const std::optional<std::vector<std::string>> names =
        File_ListDirectory(parts.directory.empty() ? "." : parts.directory);
    return !names || std::ranges::any_of(*names, [&](const std::string& other) {
        return other != parts.base && other.starts_with(base) &&
               (other.size() == base.size() || other[base.size()] == '.');
    });
}

ExtentNaming DiskLib_ExtentNamingOf(DiskLibCreateType type) {
    return type == DiskLibCreateType::Parallels ? ExtentNaming::Free : ExtentNaming::AfterDescriptor;
}

bool DiskLib_OwnsExtent(const std::string& descriptorPath, const std::string& extentFile, ExtentNaming naming) {
    const std::optional<std::string> descriptor = File_FullPath(descriptorPath);
    const std::optional<std::string> extent = File_FullPath(DiskLib_CompanionPathOf(descriptorPath, extentFile));
    if (!descriptor || !extent) {
        return false;
    }
    const PathParts disk = File_GetDirAndBase(*descriptor);
    const PathParts file = File_GetDirAndBase(*extent);
    if (disk.directory != file.directory) {
        return false;
    }
    if (file.base == disk.base) {
        return true;
    }
    platform::FileStatus status;
    if (platform::GetLinkStatus(*extent, &status) == SystemError::Success && status.kind == platform::FileKind::Link) {
        return false;
    }
    // The folder that the system reaches: "link/../name" lies beside the descriptor only in spelling.
    std::string diskFolder;
    std::string fileFolder;
    if (Failed(platform::ResolvePath(disk.directory, &diskFolder)) ||
        Failed(platform::ResolvePath(File_GetDirAndBase(DiskLib_CompanionPathOf(descriptorPath, extentFile)).directory,
                                     &fileFolder)) ||
        diskFolder != fileFolder) {
        return false;
    }
    if (naming == ExtentNaming::Free) {
        return true;
    }
    std::optional<ExtentName> name = ExtentNameOf(disk.base, file.base);
    if (!name) {
        name = ExtentNameOf(FirstNameOf(disk.base), file.base);
    }
    // A name that looks like an extent's may be another disk's beside this one: that disk itself, or an extent made
    // for a disk "<stem>-r<n>" that stands there. A flat extent's first bytes are its guest's, whatever they look like.
    if (!name || (status.kind == platform::FileKind::Regular && !HoldsGuestBytesFirst(name->kind) &&
                  DiskLib_IsDiskOfItsOwn(*extent))) {
        return false;
    }
    return !(DiskLib_OtherDiskMayStandAs(*descriptor, name->madeFor) && DiskLib_NamedByADiskBeside(*extent, disk.base));
}

bool DiskLib_IsDiskOfItsOwn(const std::string& path) {
    // Descriptors are written with either case of the "f".
    constexpr std::string_view kDescriptorStart = "# Disk Descriptor";
    SparseExtentHeader header{};
    const std::optional<uint64_t> read = ReadStart(path, &header);
    const std::string_view start(reinterpret_cast<const char*>(&header), kDescriptorStart.size());
    return read && (start == kDescriptorStart || (*read == sizeof(header) && header.magicNumber == kSparseMagic &&
                                                  header.descriptorOffset.get() != 0));
}

bool DiskLib_NamedByADiskBeside(const std::string& path, std::string_view except) {
    // Far more than the descriptor of any disk, in its own file or inside a sparse one.
    constexpr size_t kDescriptorReach = 64 * 1024;
    const PathParts parts = File_GetDirAndBase(path);
    const std::string directory = parts.directory.empty() ? "." : parts.directory;
    const std::optional<std::vector<std::string>> names = File_ListDirectory(directory);
    if (!names) {
        return true;
    }
    const std::string quoted = "\"" + parts.base + "\"";
    return std::ranges::any_of(*names, [&](const std::string& other) {
        const std::string otherPath = File_JoinPath(directory, other);
        const bool excepted = !except.empty() && other.starts_with(except) &&
                              (other.size() == except.size() || other[except.size()] == '.');
        if (other == parts.base || excepted || !IsPlainFile(otherPath) || !DiskLib_IsDiskOfItsOwn(otherPath)) {
            return false;
        }
        const std::optional<std::string> text = ReadText(otherPath, kDescriptorReach);
        return !text || ExtentLineNames(*text, quoted);
    });
}

std::vector<std::string> DiskLib_MadeRecordsOf(const std::string& diskPath) {
    constexpr std::string_view kStagingSuffixes[] = {kDiskLibCloneStagingSuffix, kDiskLibCreateStagingSuffix,
                                                     kDiskLibReceiveStagingSuffix};
    const PathParts parts = File_GetDirAndBase(diskPath);
    const bool staging = std::ranges::any_of(kStagingSuffixes, [&](std::string_view suffix) {
        return parts.base.size() > suffix.size() && parts.base.ends_with(suffix);
    });
    if (staging) {
        return {DiskLibMadeRecordPath(diskPath)};
    }
    std::vector<std::string> records;
    for (const std::string_view suffix : kStagingSuffixes) {
        records.push_back(DiskLibMadeRecordPath(diskPath + std::string(suffix)));
    }
    return records;
}

std::string DiskLib_CompanionPathOf(const std::string& diskPath, std::string_view stored) {
    if (File_IsFullPath(stored)) {
        return std::string(stored);
    }
    const PathParts parts = File_GetDirAndBase(diskPath);
    if (parts.directory.empty() && !File_IsFullPath(diskPath)) {
        return std::string(stored);
    }
    return File_JoinPath(parts.directory, stored);
}

}  // namespace morvantile
