// The transfers that a host runs on a connected session: put a local file to the server, get a server file into a
// local one, relay a file from one server to another, and delete or make paths on the server. A disk travels with its
// change-tracking file, its sidecars when asked, and a completion message when the server needs one.
//
// A failure leaves the session connected. One that broke an exchange off leaves it out of step, and later requests on
// it give SessionError. The local file of a failed get is deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/zevk/callbacks.h"
#include "net/zevk/file_type.h"
#include "net/zevk/session.h"

namespace morvantile {

// What to put, besides the path.
struct ZevkPutRecord {
    ZevkFileType type = ZevkFileType::Raw;
    ZevkTransferFlags flags;
    std::optional<std::string> policy;
    bool digest = false;  // the destination is made a digest disk
    // Of a child at the server (delta kinds), or the device under "/krell/devices/disks/" (raw-device-mapped disks).
    std::optional<std::string> parentPath;
    std::optional<std::string> deviceName;
    bool passthrough = false;
    uint32_t grainSize = 0;  // sectors, with the flag SeSparse
};

ZevkError Zevk_PutFileWithPassword(ZevkSession& session, const std::string& localPath, const char* passPhrase,
                                   const std::string& serverPath, ZevkFileType type, ZevkTransferFlags flags,
                                   const ZevkProgressCallback& progress);
// The put of one file with its companions.
ZevkError ZevkSendFile(ZevkSession& session, const std::string& localPath, const char* passPhrase,
                       const std::string& serverPath, ZevkPutRecord record, const ZevkProgressCallback& progress);

ZevkError Zevk_GetFile(ZevkSession& session, const std::string& serverPath, const std::string& localPath,
                       ZevkFileType type, ZevkTransferFlags flags, const ZevkOpenCallback& open,
                       const ZevkProgressCallback& progress);

ZevkError Zevk_GetPutFile(ZevkSession& source, const std::string& sourcePath, ZevkSession& destination,
                          const std::string& destinationPath, ZevkFileType type, ZevkTransferFlags flags,
                          const ZevkOpenCallback& open, const ZevkProgressCallback& progress);

// FileError when the server refused some, with its text in `errorText`.
ZevkError Zevk_DeleteFiles(ZevkSession& session, const std::vector<std::string>& paths, std::string* errorText);
// `withParents` makes the missing directories above each path as well.
ZevkError Zevk_CreateDirectories(ZevkSession& session, const std::vector<std::string>& paths, bool withParents,
                                 std::optional<std::string>* errorText);

// Reads the text of a ZEVK_ERROR that was received, refusing one over ZEVK_ERRMSG_MAX with InvalidRequest, which it
// records as the session's last error.
ZevkError ZevkRecvErrorText(ZevkSession& session, const ZevkMessage& message, std::string* text);

}  // namespace morvantile
