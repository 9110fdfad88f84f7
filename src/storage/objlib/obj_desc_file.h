// The text of an object descriptor file.
#pragma once

#include <string>

#include "base/ddb.h"
#include "storage/objlib/types.h"

namespace morvantile {

struct ObjDescriptor {
    std::string objectId;
    ObjLibObjClass objClass = ObjLibObjClass::Invalid;
    DDB properties;
};

// A descriptor that names no class has that of its file name. Bad content is logged and Invalid.
ObjLibError ObjDescLibRead(const std::string& path, ObjDescriptor* descriptor);

// Fails when a line would be too long to be read back.
ObjLibError ObjDescLibCompose(const ObjDescriptor& descriptor, std::string* text);

}  // namespace morvantile
