#include "disklib/features/own_files.h"

#include "base/strings.h"
#include "disklib/features/change_tracker.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/open.h"
#include "extent/disk_name.h"
#include "file/file_io.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

bool IsBareName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// A regular file under its own name: a symbolic link may lead anywhere, so it is nobody's companion.
bool IsPlainFile(const std::string& path) {
    platform::FileStatus status;
    return platform::GetLinkStatus(path, &status) == SystemError::Success && status.kind == platform::FileKind::Regular;
}

bool CarriesTrackingHeader(const std::string& path) {
    FileIODescriptor file;
    if (FileIO_Open(path, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &file) != FileIOResult::Success) {
        return false;
    }
    ChangeTrackerHeader header{};
    const bool read = FileIO_Pread(file, MutableBytesOf(header), 0) == FileIOResult::Success;
    (void)FileIO_Close(file);
    return read && header.magic == kChangeTrackerMagic && header.version <= kChangeTrackerVersion;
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
    // The disk's own file is no companion of it; a probe of it would wait on the disk's own lock.
    if (File_FullPath(path) == File_FullPath(diskPath)) {
        return refuse("it is the disk itself");
    }
    if (DiskLib_CarriesCompanionMagic(kind, path)) {
        return true;
    }
    return refuse("it is neither the name derived from the disk's nor a file of its kind");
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
    if (naming == ExtentNaming::Free) {
        return true;
    }
    std::string_view name = disk.base;
    for (const std::string_view suffix : {kDiskLibCloneStagingSuffix, kDiskLibCreateStagingSuffix,
                                          kDiskLibReceiveStagingSuffix, kDiskLibReplacedSuffix}) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
        }
    }
    const std::string stem(name.substr(0, name.rfind('.')));
    return file.base.size() > stem.size() && file.base.starts_with(stem) &&
           (file.base[stem.size()] == '-' || file.base[stem.size()] == '.');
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
