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

struct ZevkSidecar {
    std::string key;
    std::string path;
};

class ZevkDiskSupport {
public:
    virtual ~ZevkDiskSupport() = default;

    // Whether the disk at `path` needs a FILE_COMPLETE after it was put with `flags`.
    virtual ZevkError FileCompleteRequired(ZevkSession& session, const std::string& path, ZevkFileType type,
                                           ZevkTransferFlags flags, bool* required) const = 0;
    virtual ZevkError GetSidecarFiles(const std::string& path, std::vector<ZevkSidecar>* sidecars) const = 0;
    // False on any failure.
    virtual bool IsBlockTrackEnabled(ZevkSession& session, const std::string& path,
                                     std::string* trackingPath) const = 0;
    // False on any failure. `digestPath` may be null.
    virtual bool IsDigestEnabled(ZevkSession& session, const std::string& path, std::string* digestPath,
                                 ZevkFileType type) const = 0;
    virtual ZevkError NotifyClone(const std::string& path, const ZevkProgressCallback& progress) const = 0;
    // Whether so little of the disk is allocated that its allocated sectors are the better thing to send.
    virtual bool ShouldUseBitmapCopying(const std::string& path) const = 0;
    // The names, next to the server's disk, of its change-tracking file and of a sidecar.
    virtual std::optional<std::string> BlockTrackMakeFileName(const std::string& diskPath) const = 0;
    virtual std::optional<std::string> SidecarMakeFileName(const std::string& diskPath,
                                                           const std::string& key) const = 0;
};

// Null until the disk kinds register theirs.
const ZevkDiskSupport* ZevkGetDiskSupport();
void ZevkFile_RegisterDiskSupport(const ZevkDiskSupport* support);

}  // namespace morvantile
