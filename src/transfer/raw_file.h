// The raw kind: the bytes of a file, through FileIO.
#pragma once

#include "file/file_io.h"
#include "transfer/file_kind.h"

namespace morvantile {

const ZevkFileOps& ZevkRawFileOps();

// The ZEVK code of a FileIO failure.
ZevkError ZevkMapFileIOResult(FileIOResult result);

}  // namespace morvantile
