// Object descriptor files: a small text file that stands, in an ordinary directory, for an object kept by a store.
// Each operation on the file is carried out on the object that it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/objlib/objlib.h"

namespace morvantile {

// By the extension: ".twub" swap, ".ozik" memory, ".hulv" sidecar, ".psf" replication state; any other is generic.
ObjLibObjClass ObjDescLib_GetClassFromPath(std::string_view path);
ObjLibObjType ObjDescLib_ClassToObjType(ObjLibObjClass objClass);

// Whether a file of this name is kept as a descriptor, which depends on its class and on its directory's default type.
bool ObjDescLib_NeedsDescriptor(const std::string& path);
// With `assumeStore` the class alone decides.
bool ObjDescLib_NeedsDescriptorEx(const std::string& path, bool assumeStore);

ObjLibError ObjDescLib_ReadDescriptor(const std::string& path, std::string* objectId);
ObjLibError ObjDescLib_Open(const std::string& path, FileIOOpenFlags flags, ObjLibHandle* handle);
// Whether the object's sizes can be had.
ObjLibError ObjDescLib_ProbeObject(const std::string& path);

// Each makes an object and its descriptor, which must not exist, and leaves neither behind on failure. Unsupported
// where the directory keeps plain files.
ObjLibError ObjDescLib_Create(const std::string& path, const std::optional<std::string>& policy,
                              ObjLibObjClass objClass, uint32_t provisioning, uint64_t size);
ObjLibError ObjDescLib_Clone(const std::string& sourcePath, const std::string& clonePath,
                             const std::optional<std::string>& policy, ObjLibObjType targetType,
                             const ObjLibCloneOptions& options = {});

// Deletes the object and then its descriptor. The descriptor stays when the object could not be deleted, unless `force`
// is set or it names no valid object. `properties` receives those of the descriptor.
ObjLibError ObjDescLib_Delete(const std::string& path, bool force = false, DDB* properties = nullptr);
// A missing descriptor counts as success.
ObjLibError ObjDescLib_DeleteIfPresent(const std::string& path, bool force = false, DDB* properties = nullptr);

}  // namespace morvantile
