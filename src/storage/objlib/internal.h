// What the files of the object library share among themselves.
#pragma once

#include <optional>
#include <string_view>

#include "storage/objlib/backend.h"

namespace morvantile {

// NotInitialized outside ObjLib_Init and ObjLib_Exit.
ObjLibError ObjLibCheckInitialized();
// For an operation that has no error to answer: logs in its name when the library is not initialised.
bool ObjLibIsInitialized(const char* function);

// What follows the type's name and "://"; none when `uri` does not begin with them.
std::optional<std::string_view> ObjLibStripPrefix(std::string_view uri, ObjLibObjType type);

ObjLibBackend& FileBE();
ObjLibBackend& EncFileBE();

}  // namespace morvantile
