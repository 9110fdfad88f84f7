// The copy behind the Clone of the file kinds that have no cheaper way: piece by piece from an open source into a new
// file of a kind.
#pragma once

#include "transfer/file_kind.h"

namespace morvantile {

// The size of each piece.
inline constexpr uint32_t kZevkClonePieceSize = 256 * 1024;

// Opens `destination` through `kind` and copies what `source` still has to read into it. A destination that the copy
// made and could not finish is deleted.
ZevkError ZevkCloneByCopy(ZevkFile& source, const ZevkFileOps& kind, const std::string& destination,
                          const ZevkOpenParams& params, const ZevkProgressCallback& progress);

}  // namespace morvantile
