// The text kind: a text file, line by line, written with the line ends that the transfer asks for.
#pragma once

#include "transfer/file_kind.h"

namespace morvantile {

const ZevkFileOps& ZevkTextFileOps();

}  // namespace morvantile
