// The sparse images of Parallels disks, read only. Such an image has no extent line of its own: the descriptor that is
// built for a 2.x image, or for the images that a 3.x disk lists, opens it with `ParallelsSparseExtentOpen`.
#pragma once

#include <memory>
#include <string>

#include "extent/extent.h"

namespace morvantile {

// The kind. Its `Open` takes the path of a 2.x image for its line, with no block offset.
const ExtentInterface& ParallelsSparseExtentInterface();

// Opens the image `name`, taken from `directory` unless that is empty or the name is a full path. Every sector of the
// extent is moved `blockOffset` sectors on before it is mapped to a block: the padding before the first image of a
// 3.x disk. The extent is read only, whatever `params` ask. `InvalidDisk` for a header, or a block table, that cannot
// be trusted.
DiskLibError ParallelsSparseExtentOpen(const ExtentOpenParams& params, const std::string& name,
                                       const std::string& directory, uint32_t blockOffset,
                                       std::unique_ptr<Extent>* extent);

}  // namespace morvantile
