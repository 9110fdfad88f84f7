// Kinds 0 and 1: the block protocol over a TCP connection of its own, or over one that the daemon's "fsserver"
// service took over.
//
// Writes are pipelined: their replies are read before the next read, when 20 are in flight, on a flush and at the
// disconnect. Once a reply shows a failed write, or the stream could be out of step with the requests, every later
// read and write answers WriteFailed, so that no reply can pass for that of another request.
#pragma once

#include <memory>

#include "net/nbdclient/client.h"

namespace morvantile {

std::unique_ptr<NbdConnection> NbdMakeBlockConnection(NbdConnectionKind kind);

}  // namespace morvantile
