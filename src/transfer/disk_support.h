// What a disk transfer asks about a local disk besides its contents: the files that travel with it, whether the server
// must be told that it is complete, and whether a whole disk is better sent as its allocated sectors. The disk kinds
// answer these; until they are registered, a disk has no companions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/zevk/callbacks.h"
#include "net/zevk/file_type.h"
#include "net/zevk/session.h"

namespace morvantile {

// What decides whether a whole disk is better sent as a delta of its allocated sectors.
struct ZevkDiskFacts {
    uint32_t objectProvisioning = 0;  // of the disk's object identity
    uint32_t createType = 0;          // the disk library's create type
    uint64_t capacitySectors = 0;
    uint64_t cloneBytes = 0;  // the space that a clone of the disk needs
};

// The step at which gathering the facts failed.
enum class ZevkDiskStep { Open, GetInfo, SpaceNeededForClone };

struct ZevkSidecar {
    std::string key;
    std::string path;
};

class ZevkDiskSupport {
public:
    virtual ~ZevkDiskSupport() = default;

    // A value of the disk's database, opened for its information only; none when the key is absent. On failure
    // `failedStep` says whether the open or the read failed.
    virtual DiskLibError GetDiskValue(const std::string& path, const std::string& key,
                                      std::optional<std::string>* value, ZevkDiskStep* failedStep) const = 0;
    virtual ZevkError GetSidecarFiles(const std::string& path, std::vector<ZevkSidecar>* sidecars) const = 0;
    // The change-tracking file as the disk names it, which may be relative to its directory; empty when it names
    // none. A disk that cannot be opened to ask gives the open's failure.
    virtual ZevkError BlockTrackFileName(ZevkSession& session, const std::string& path, std::string* name) const = 0;
    // The same for the digest file, false when it names none, or on any failure.
    virtual bool DigestFileName(ZevkSession& session, const std::string& path, ZevkFileType type,
                                std::string* name) const = 0;
    virtual ZevkError NotifyClone(const std::string& path, const ZevkProgressCallback& progress) const = 0;
    // Opens the disk for its information only. On failure `failedStep` says where.
    virtual DiskLibError GetDiskFacts(const std::string& path, ZevkDiskFacts* facts,
                                      ZevkDiskStep* failedStep) const = 0;
    // The names, next to the server's disk, of its change-tracking file and of a sidecar.
    virtual std::optional<std::string> BlockTrackMakeFileName(const std::string& diskPath) const = 0;
    virtual std::optional<std::string> SidecarMakeFileName(const std::string& diskPath,
                                                           const std::string& key) const = 0;
};

// Whether a disk put with `flags` needs a FILE_COMPLETE: only one that keeps its I/O filters and has some.
ZevkError ZevkFile_FileCompleteRequired(const std::string& path, ZevkFileType type, ZevkTransferFlags flags,
                                        bool* required);

// Where the disk's change-tracking file lies; none when it has none, or without the disk kinds. A disk that cannot
// be opened to ask gives the failure, since a tracking file that it names must not be left behind unseen.
ZevkError ZevkFile_BlockTrackFile(ZevkSession& session, const std::string& path,
                                  std::optional<std::string>* trackingPath);
// What is done with a companion of a local disk: read, to send or copy it, or written, as a get receives it.
enum class ZevkCompanionUse { Read, Write };

// Whether `named`, a companion that a local disk's entries name, is the file whose name the disk derives for it,
// `derived`. Any other is not the disk's own: it is logged, and neither sent nor written. To be read it must not be a
// symbolic link either, which may lead to any file; a received file is never written through one anyway.
bool ZevkFile_IsOwnCompanion(const std::string& named, const std::optional<std::string>& derived, ZevkCompanionUse use,
                             const char* caller);

// Whether the disk has a digest, and where it lies. False on any failure, and without the disk kinds. `digestPath`
// may be null.
bool ZevkFile_IsDigestEnabled(ZevkSession& session, const std::string& path, std::string* digestPath,
                              ZevkFileType type);

// Null until the disk kinds register theirs.
const ZevkDiskSupport* ZevkGetDiskSupport();
void ZevkFile_RegisterDiskSupport(const ZevkDiskSupport* support);

}  // namespace morvantile
