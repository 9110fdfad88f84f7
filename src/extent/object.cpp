/*
 * Maps a disk's open flags to those of the object library, decides which object type a disk layout
 * may live on, and creates the objects. The default type comes from the layout itself or from the
 * directory of the path, and is then checked against the same table that DiskLibObjTypeAllowed
 * offers to callers. The creation functions all end in DiskLibCreateObjectWithParams, which alone
 * sets the action, flags and mode. Errors of the object library are logged here and converted to
 * DiskLibError on return.
 */
#include "extent/object.h"

#include "base/log.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"
#include "file/path.h"

namespace morvantile {
namespace {

// Asks an object store for its tuned access. Files ignore it.
constexpr FileIOOpenFlags kObjectTuning = FileIOOpenFlags::FromBits(0x8000);

bool CheckCreateType(DiskLibCreateType type) {
    if (!DiskLibCreateTypeIsValid(type)) {
        Log("DISKLIB-LIB_MISC   : Invalid create type (%d)\n", type);
        return false;
    }
    return true;
}

// The common condition for the Skein and Fenlo stores; DiskLibObjTypeAllowed then excludes one
// further layout for each.
bool SuitsObjectStores(DiskLibCreateType type) {
    return DiskLibCreateTypeIsKrell(type) && !DiskLibCreateTypeIsRawDevice(type) && !DiskLibCreateTypeIsLegacy(type);
}

DiskLibError GetObjTypeOfDirectory(const std::string& path, ObjLibObjType* objType) {
    // The path is made full first, so that a bare file name also gets a directory whose default
    // type can be asked for.
    const std::optional<std::string> fullPath = File_FullPath(path);
    if (!fullPath) {
        Log("DISKLIB-LIB_MISC   : Failed to get full path for `%s'.\n", path);
        return DiskLibError::Inval;
    }
    // A path that names no file in a directory, such as the root, has no directory to make the object in.
    const PathParts parts = File_GetDirAndBase(*fullPath);
    if (parts.directory.empty() || parts.base.empty()) {
        Log("DISKLIB-LIB_MISC   : Failed to get the base path for `%s'.\n", path);
        return DiskLibError::Inval;
    }
    const ObjLibError error = ObjLib_GetDefaultObjType(parts.directory, objType);
    if (Failed(error)) {
        Log("DISKLIB-LIB_MISC   : Failed to get the default object type: %s %I64u.\n", ObjLib_Err2String(error),
            error.value());
    }
    return DiskLib_MakeErrorFromObjLib(error);
}

}  // namespace

FileIOOpenFlags DiskLibOpenFlagsToObjLib(OpenFlags flags) {
    FileIOOpenFlags result;
    // Write access is the absence of ReadOnly, so empty flags ask for a writable open. The other
    // bits carry over one to one, and flags with no line here are dropped.
    result.Set(FileIOOpenFlag::Write, !flags.Has(OpenFlag::ReadOnly));
    result.Set(FileIOOpenFlag::WriteThrough, flags.Has(OpenFlag::WriteThrough));
    result.Set(FileIOOpenFlag::Unbuffered, flags.Has(OpenFlag::Direct));
    result.Set(FileIOOpenFlag::Lock, flags.Has(OpenFlag::Lock));
    result.Set(FileIOOpenFlag::NoWaitForLock, flags.Has(OpenFlag::NoLockRetries));
    result.Set(kObjectTuning, flags.Has(OpenFlag::ObjectTuning));
    result.Set(kObjLibOpenNoIO, flags.Has(OpenFlag::NoIO));
    return result;
}

bool DiskLibObjTypeAllowed(DiskLibCreateType createType, ObjLibObjType objType) {
    if (!CheckCreateType(createType)) {
        return false;
    }
    // An object type without a case of its own is refused for every layout, so a new type stays
    // unusable until it is added here.
    switch (objType) {
        case ObjLibObjType::File: return createType != DiskLibCreateType::FenloSparse;
        case ObjLibObjType::Quarn:
            return createType == DiskLibCreateType::MonolithicFlat || createType == DiskLibCreateType::SplitFlat;
        case ObjLibObjType::Skein: return SuitsObjectStores(createType) && createType != DiskLibCreateType::FenloSparse;
        case ObjLibObjType::Fenlo: return SuitsObjectStores(createType) && createType != DiskLibCreateType::SeSparse;
        default: return false;
    }
}

DiskLibError DiskLibGetDefaultObjType(const std::string& path, DiskLibCreateType createType, ObjLibObjType* objType) {
    if (!CheckCreateType(createType)) {
        return DiskLibError::Inval;
    }
    if (path.empty()) {
        Log("DISKLIB-LIB_MISC   : Cannot get default object type for empty path name\n");
        return DiskLibError::Inval;
    }
    // Raw device and FenloSparse layouts fix the type themselves, so the directory is not
    // consulted for them.
    if (DiskLibCreateTypeIsRawDevice(createType)) {
        *objType = ObjLibObjType::File;
    } else if (createType == DiskLibCreateType::FenloSparse) {
        *objType = ObjLibObjType::Fenlo;
    } else {
        RETURN_IF_ERROR(GetObjTypeOfDirectory(path, objType));
    }
    // The type is already stored when this check fails, so a caller must look at the result before
    // using it. For example, a SeSparse disk in a directory whose default is Fenlo gets
    // NotSupported with Fenlo in objType.
    return DiskLibObjTypeAllowed(createType, *objType) ? kSuccess : DiskLibError::NotSupported;
}

DiskLibError DiskLibCreateObjectByName(const std::string& name) {
    const ObjLibExtParams plainFile{.type = ObjLibObjType::File};
    // The parameters hold a pointer to the local plainFile, so neither may outlive this call.
    ObjLibCreateParams params{.path = name, .extParams = &plainFile};
    return DiskLibCreateObjectWithParams(&params, /*truncate=*/true);
}

DiskLibError DiskLibCreateNewObjectByName(const std::string& name) {
    const ObjLibExtParams plainFile{.type = ObjLibObjType::File};
    ObjLibCreateParams params{.path = name, .extParams = &plainFile};
    // With CreateNew an existing file makes the call fail, whereas DiskLibCreateObjectByName would
    // empty it.
    return DiskLibCreateObjectWithParams(&params, /*truncate=*/false);
}

DiskLibError DiskLibCreateObjectWithParams(ObjLibCreateParams* params, bool truncate) {
    // Whatever the caller put into action, flags and mode is overwritten. The path and the
    // extended parameters are used as given.
    params->action = truncate ? FileIOOpenAction::CreateOrTruncate : FileIOOpenAction::CreateNew;
    params->flags = FileIOOpenFlag::Write;
    params->mode = kDiskLibSettings.newFileMode;
    const ObjLibError error = ObjLib_Create(params);
    if (Failed(error)) {
        Log("DISKLIB-LIB_CREATE   : Cannot create the requested object : %s (%I64u)\n", ObjLib_Err2String(error),
            error.value());
    }
    return DiskLib_MakeErrorFromObjLib(error);
}

}  // namespace morvantile
