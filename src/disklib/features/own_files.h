// Which files are a disk's own: the extents that its descriptor lists, and the companions whose names the library
// derives from the disk's own name (tracking file, digest, sidecars). A name read from a descriptor, a database entry,
// a header or a peer is data: the library creates, rewrites, truncates, renames, deletes, copies or sends a companion
// only when this module calls it the disk's own. Every such step asks here first.
//
// The answers look at names and, for a companion that is not under its derived name, at the file's first bytes; they
// change nothing and hold no lock, so they may be asked from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extent/create_type.h"

namespace morvantile {

// What a disk that is being made is called until it takes its own name, after that name: a clone's destination, a new
// disk or child, and a disk that a peer sends. Its files are named after its own name.
inline constexpr char kDiskLibCloneStagingSuffix[] = ".cloning";
inline constexpr char kDiskLibCreateStagingSuffix[] = ".creating";
inline constexpr char kDiskLibReceiveStagingSuffix[] = ".receiving";
// The second name of a disk's descriptor while a received disk takes its first one; the disk is deleted by it.
inline constexpr char kDiskLibReplacedSuffix[] = ".replaced";
// After a disk's name: the record (`MadeRecord`) that an unlink keeps of the extent files that go after the descriptor.
inline constexpr char kDiskLibUnlinkRecordSuffix[] = ".unlinking";

enum class DiskCompanion {
    Tracking,  // the change-tracking file
    Digest,    // the digest disk's descriptor
    Sidecar,   // the sidecar of one filter key
};

// The path of the companion of `kind` that the library derives for the disk at `diskPath`, in the disk's directory;
// for a sidecar, the one of `key`. None when no name can be derived (an empty path, or a sidecar without a key).
std::optional<std::string> DiskLib_CompanionPath(const std::string& diskPath, DiskCompanion kind,
                                                 std::string_view key = {});

// Whether the disk at `diskPath` names its companion of `kind` by the derived name: `stored`, as the descriptor or the
// database records it, is a bare file name (no directory, no full path) equal to the last component of the derived
// path.
bool DiskLib_IsDerivedCompanion(const std::string& diskPath, DiskCompanion kind, std::string_view stored,
                                std::string_view key = {});

// Whether the file at `path` is a companion of `kind` by its contents: a regular file, not a symbolic link, that
// starts with a tracking file's header, or a disk flagged as a digest whose first sector carries a digest header.
// Sidecars have no contents of their own kind, so none is one by its contents.
bool DiskLib_CarriesCompanionMagic(DiskCompanion kind, const std::string& path);

// Whether the disk at `diskPath` may rewrite, replace, rename or delete the companion that it names `stored`: the name
// is the derived one, or it is a bare name whose file beside the disk carries its kind's magic. A full path, a name
// with a directory, and a symbolic link never are. `why`, when given, gets the reason for a refusal, for the log.
bool DiskLib_OwnsCompanion(const std::string& diskPath, DiskCompanion kind, std::string_view stored,
                           std::string_view key = {}, std::string* why = nullptr);

// Whether a disk other than the one at `diskPath` may stand beside it under the name `base`: a file `base`, or
// `base` and an extension, in the disk's directory. A companion's derived name says its disk's name without the
// extension, so such a file may be the disk whose companion it is. False for the disk's own base name, and for a disk
// under a staging name for the base name that it will take or had. True when the directory cannot be read.
bool DiskLib_OtherDiskMayStandAs(const std::string& diskPath, std::string_view base);

// How a disk's extent files are named: after the descriptor, or freely, as the members of an image bundle are.
enum class ExtentNaming { AfterDescriptor, Free };

// Whether the extent file that the descriptor at `descriptorPath` lists as `extentFile` (as its chain information
// gives it, a full path or a name relative to the descriptor's directory) is the disk's own to rename or delete: it
// lies in the descriptor's directory, as spelt and as the system reaches it through any link on the way, is no
// symbolic link and, named `AfterDescriptor`, its name is derived from the descriptor's, being that name itself or
// its stem (the name without its extension, with or without a staging suffix), "-", a kind of extent ("flat", "s001"
// and the like) and any extension, or a received disk's "<stem>-r<n>-<kind>" while no disk "<stem>-r<n>" stands
// beside it; and it holds no descriptor of its own. A file elsewhere, one of another name, or another disk may be
// another disk's: the disk reads and writes it, but keeps naming it where it is.
bool DiskLib_OwnsExtent(const std::string& descriptorPath, const std::string& extentFile,
                        ExtentNaming naming = ExtentNaming::AfterDescriptor);

// Whether the file at `path` is a disk of its own: it holds a descriptor, as its text or inside a sparse file.
bool DiskLib_IsDiskOfItsOwn(const std::string& path);

// Whether a disk beside the file at `path`, other than the one whose file is named `except` (under that name, or under
// it and a dot, as its staging, temporary and second names go), names that file on one of its descriptor's extent
// lines: the file is then that disk's. True when the directory cannot be read.
bool DiskLib_NamedByADiskBeside(const std::string& path, std::string_view except = {});

// The records of what a creation made (`MadeRecord`) that belong to the disk at `diskPath`: the one of that name, when
// it is a staging name of a disk that is being made, and otherwise those of its staging names, which a creation killed
// after the disk took its name may have left.
std::vector<std::string> DiskLib_MadeRecordsOf(const std::string& diskPath);

// The naming of the extents of a disk of `type`.
ExtentNaming DiskLib_ExtentNamingOf(DiskLibCreateType type);

// The path of the companion that the disk at `diskPath` names `stored`, for reading: a bare name beside the disk, a
// name with a directory as the descriptor's directory sees it, and a full path as it stands.
std::string DiskLib_CompanionPathOf(const std::string& diskPath, std::string_view stored);

}  // namespace morvantile
