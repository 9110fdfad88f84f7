// The object kind: the bytes of a storage object, made at the destination behind a descriptor where the object
// library wants one.
#pragma once

#include "transfer/file_kind.h"

namespace morvantile {

const ZevkFileOps& ZevkObjectFileOps();

}  // namespace morvantile
