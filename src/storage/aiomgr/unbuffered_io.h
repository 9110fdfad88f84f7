// Transfers of any range and any memory on a file that is read and written in whole, aligned sectors.
#pragma once

#include <cstdint>

#include "file/file_io.h"
#include "storage/aiomgr/aiomgr.h"

namespace morvantile {

// An aligned request goes straight to the file, any other through a bounce buffer. A write that extends the file fills
// its last sector with zeros; a read whose sectors cross the end is EndOfFile. Sets `actual` on success only.
AIOMgrError UnbufIO(const FileIODescriptor& fd, const AIOMgrRequest& request, uint64_t* actual);

}  // namespace morvantile
