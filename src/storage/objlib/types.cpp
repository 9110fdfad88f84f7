// Object types and classes: their names, the type of a path, and the back end of a type.
#include "storage/objlib/types.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/panic.h"
#include "base/status.h"
#include "file/path.h"
#include "storage/objlib/internal.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// The index is the type's number, so the order follows ObjLibObjType. ObjLibStripPrefix matches
// these names as URI schemes, so renaming one changes which paths are recognised.
constexpr std::array kTypeNames = {"invalid", "default", "quarn", "skein", "fenlo", "encfile"};
constexpr std::array kClassNames = {"Invalid", "vdisk", "snapshot", "vmnamespace", "vmswap",
                                    "generic", "ozik",  "digest",   "sidecar",     "tulnpersist"};
constexpr std::string_view kSchemeEnd = "://";
// The order counts in ObjLib_GetDefaultObjType, where the first store to claim a directory wins.
constexpr std::array kStoreTypes = {ObjLibObjType::Quarn, ObjLibObjType::Skein, ObjLibObjType::Fenlo};

// Indexed by type number; slots of types that are no stores stay null. Constant initialization
// comes before the constructors of globals, so a back end set from one of those is not wiped.
constinit std::array<ObjLibBackend*, kTypeNames.size()> storeBackends{};

}  // namespace

const char* ObjLib_ObjTypeToString(ObjLibObjType type) {
    return ObjLib_IsValidObjType(type) ? kTypeNames[static_cast<size_t>(type)] : kTypeNames.front();
}

const char* ObjLib_ObjClassToString(ObjLibObjClass objClass) {
    const auto index = static_cast<size_t>(objClass);
    return index < kClassNames.size() ? kClassNames[index] : kClassNames.front();
}

ObjLibObjClass ObjLib_StringToObjClass(std::string_view name) {
    // The match is exact and its position is the class number: "vmswap" at index 4 gives VmSwap,
    // "VmSwap" gives Invalid.
    const auto* found = std::find(kClassNames.begin(), kClassNames.end(), name);
    return found == kClassNames.end() ? ObjLibObjClass::Invalid
                                      : static_cast<ObjLibObjClass>(found - kClassNames.begin());
}

ObjLibBackend& ObjLib_GetBackend(ObjLibObjType type) {
    if (type == ObjLibObjType::File) {
        return FileBE();
    }
    if (type == ObjLibObjType::EncFile) {
        return EncFileBE();
    }
    if (!ObjLib_IsObjectStore(type)) {
        NOT_REACHED();
    }
    // A store without a back end still yields a reference, to one shared default-constructed
    // object that is never deleted and so outlasts static destruction.
    static auto& absent = *new ObjLibBackend;
    ObjLibBackend* store = storeBackends[static_cast<size_t>(type)];
    return store != nullptr ? *store : absent;
}

void ObjLib_SetStoreBackend(ObjLibObjType type, ObjLibBackend* backend) {
    VERIFY(ObjLib_IsObjectStore(type));
    // The table keeps the bare pointer, so the back end must outlive its use here; null brings the
    // shared default one back.
    storeBackends[static_cast<size_t>(type)] = backend;
}

ObjLibError ObjLib_GetBackendFlag(ObjLibObjType type, bool* hasExtentFile) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    // Without this check None would be reported as having an extent file, because it is no object
    // store either.
    if (!ObjLib_IsValidObjType(type)) {
        return ObjLibErrorClass::Invalid;
    }
    *hasExtentFile = !ObjLib_IsObjectStore(type);
    return {};
}

std::optional<std::string_view> ObjLibStripPrefix(std::string_view uri, ObjLibObjType type) {
    const std::string_view name = ObjLib_ObjTypeToString(type);
    if (!uri.starts_with(name) || !uri.substr(name.size()).starts_with(kSchemeEnd)) {
        return std::nullopt;
    }
    return uri.substr(name.size() + kSchemeEnd.size());
}

ObjLibObjType ObjLib_ObjTypeOf(std::string_view path) {
    for (const ObjLibObjType type : kStoreTypes) {
        if (ObjLibStripPrefix(path, type)) {
            return type;
        }
    }
    // A path with an unknown scheme also ends up as a plain file; it is not an error.
    return ObjLibStripPrefix(path, ObjLibObjType::EncFile) ? ObjLibObjType::EncFile : ObjLibObjType::File;
}

bool ObjLib_IsDefaultObjType(std::string_view path) {
    return ObjLib_ObjTypeOf(path) == ObjLibObjType::File;
}

ObjLibError ObjLib_GetObjType(std::string_view path, ObjLibObjType* type) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    *type = ObjLib_ObjTypeOf(path);
    return {};
}

ObjLibError ObjLib_GetObjTypeFromPathName(const std::string& path, ObjLibObjType* type) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    const std::optional<std::string> fullPath = File_FullPath(path);
    if (!fullPath) {
        Log("OBJLIB-LIB: %s: Failed to get the fullpath for pathName: %s\n", "ObjLibGetObjTypeFromPathName", path);
        return ObjLibErrorClass::Invalid;
    }
    // Here the volume decides, not a URI scheme. The colon belongs to the prefix:
    // "/krell/volumes/skein:1/d" is Skein, "/krell/volumes/skeinold/d" is a plain file.
    if (fullPath->starts_with("/krell/volumes/skein:")) {
        *type = ObjLibObjType::Skein;
    } else if (fullPath->starts_with("/krell/volumes/fenlo:")) {
        *type = ObjLibObjType::Fenlo;
    } else {
        *type = ObjLibObjType::File;
    }
    return {};
}

ObjLibError ObjLib_GetDefaultObjType(const std::string& directory, ObjLibObjType* type) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    if (directory.empty()) {
        return ObjLibErrorClass::Invalid;
    }
    // Stores are asked in table order, and a directory that none claims gets plain files.
    const auto* store = std::ranges::find_if(
        kStoreTypes, [&](ObjLibObjType candidate) { return ObjLib_GetBackend(candidate).IsDefaultFor(directory); });
    *type = store != kStoreTypes.end() ? *store : ObjLibObjType::File;
    return {};
}

}  // namespace morvantile
