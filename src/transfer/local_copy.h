// Copies between local paths through the file kinds, with the conventions of a transfer: a file, or a whole tree, and
// a tree may be moved. Failures are recorded in the session, which need not be connected.
#pragma once

#include <string>

#include "net/zevk/callbacks.h"
#include "net/zevk/file_type.h"
#include "net/zevk/session.h"

namespace morvantile {

struct ZevkCopyCallbacks {
    ZevkOpenCallback open;
    ZevkProgressCallback progress;
};

// A copy onto the same file succeeds without touching it. A failed copy deletes what it made; an existing
// destination needs the flag Overwrite. A directory is copied as a tree.
ZevkError ZevkFile_LocalCopy(ZevkSession& session, const std::string& source, const char* passPhrase,
                             const std::string& destination, ZevkFileType type, ZevkTransferFlags flags,
                             const ZevkCopyCallbacks& callbacks);

// Copies or moves a file or a tree of plain files and directories, stopping at the first failure; files already
// copied stay. OverwriteInTree lets each file replace an existing one. A tree that holds anything but files and
// directories (a FIFO, a device, a link to a directory) gives FileError; a move below itself InvalidArgument.
ZevkError ZevkFile_MoveExplicit(ZevkSession& session, const std::string& source, const std::string& destination,
                                ZevkTransferFlags flags, bool copy, const ZevkCopyCallbacks& callbacks);

}  // namespace morvantile
