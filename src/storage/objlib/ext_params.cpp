// The making of extension parameters: the library fills in what it knows, and the object's back end adds its own.
#include <utility>

#include "base/log.h"
#include "base/status.h"
#include "file/volume.h"
#include "storage/objlib/backend.h"
#include "storage/objlib/internal.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// What every way of making a record takes over.
ObjLibExtParams Basics(const ObjLibExtParams& from) {
    // Provisioning, placement and back-end state are left out on purpose of the list: creating
    // adds the first, copying adds the other two, and cloning adds none of them.
    return {.policy = from.policy, .type = from.type, .objClass = from.objClass, .size = from.size};
}

// Gives the clone the source's policy only when both paths lie on the same file system. On
// different file systems the clone's policy stays empty and the answer is still success; only an
// unknown file system id is an error.
ObjLibError InheritPolicy(const ObjLibExtParams& source, const std::string& sourcePath, const std::string& clonePath,
                          ObjLibExtParams* clone) {
    const std::optional<std::string> sourceVolume = File_GetFileSystemId(sourcePath);
    const std::optional<std::string> cloneVolume = File_GetFileSystemId(clonePath);
    if (!sourceVolume || !cloneVolume) {
        Log("OBJLIB-LIB: %s: Failed to get the file system unique id.\n", "ObjLib_CloneExtParams");
        return ObjLibErrorClass::Invalid;
    }
    if (sourceVolume == cloneVolume) {
        clone->policy = source.policy;
    }
    return {};
}

}  // namespace

// Checks the request, then builds the record in a local that the back end may change. The caller's
// record is assigned at the end, so a failure leaves it as it was.
ObjLibError ObjLib_CreateExtParams(const std::string& path, const ObjLibExtParams& request, ObjLibExtParams* params) {
    constexpr const char* kFunction = "ObjLib_CreateExtParams";
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    if (!ObjLib_IsValidObjType(request.type)) {
        Log("OBJLIB-LIB: %s: Invalid object type.\n", kFunction);
        return ObjLibErrorClass::Invalid;
    }
    // A range check, which relies on VDisk and ReplicationState being the lowest and highest
    // accepted values of the enumeration.
    if (request.objClass < ObjLibObjClass::VDisk || request.objClass > ObjLibObjClass::ReplicationState) {
        Log("OBJLIB-LIB: %s: Invalid object class.\n", kFunction);
        return ObjLibErrorClass::Invalid;
    }
    ObjLibExtParams made = Basics(request);
    made.provisioning = request.provisioning;
    if (const ObjLibError error = ObjLib_GetBackend(made.type).CreateExtParams(path, &made); Failed(error)) {
        Log("OBJLIB-LIB: %s : Failed to set params in the backend : %s %I64u\n", kFunction, ObjLib_Err2String(error),
            error);
        return error;
    }
    *params = std::move(made);
    return {};
}

ObjLibError ObjLib_GetExtParams(const std::string& path, const std::string& directory, ObjLibExtParams* params) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    // Only the type is known here, taken from the path; the back end has to supply the rest.
    ObjLibExtParams made = {.type = ObjLib_ObjTypeOf(path)};
    if (const ObjLibError error = ObjLib_GetBackend(made.type).GetExtParams(path, directory, &made); Failed(error)) {
        Log("OBJLIB-LIB: %s : Failed to get ext params : %s (%I64u)\n", "ObjLib_GetExtParams", ObjLib_Err2String(error),
            error);
        return error;
    }
    *params = std::move(made);
    return {};
}

ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams& source, ObjLibExtParams* copy) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    ObjLibExtParams made = Basics(source);
    made.placement = source.placement;
    made.backendState = source.backendState;
    // A record without a valid type is not refused, unlike in creating and cloning. It has no back
    // end to ask, so the fields taken over above are the whole copy.
    if (ObjLib_IsValidObjType(made.type)) {
        if (const ObjLibError error = ObjLib_GetBackend(made.type).CopyExtParams(source, &made); Failed(error)) {
            Log("OBJLIB-LIB: %s : Failed to copy obj params : %s (%I64u)\n", "ObjLib_CopyExtParams",
                ObjLib_Err2String(error), error);
            return error;
        }
    }
    *copy = std::move(made);
    return {};
}

// The request takes precedence, and the source only fills gaps, and only between objects of one
// type. With a Skein source of size 4096 and a Skein request of size 0, the clone gets 4096; a
// Fenlo request would keep 0.
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams& source, const std::string& sourcePath,
                                  const std::string& clonePath, const ObjLibExtParams& request,
                                  ObjLibExtParams* params) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    if (!ObjLib_IsValidObjType(request.type)) {
        return ObjLibErrorClass::Invalid;
    }
    ObjLibExtParams made = Basics(request);
    // Must run before the back end is called, which then sees the inherited policy. When the
    // request names a policy, the file systems are not compared at all.
    if (made.type == source.type && !made.policy) {
        RETURN_IF_ERROR(InheritPolicy(source, sourcePath, clonePath, &made));
    }
    // Zero stands for a size that was not requested.
    if (made.type == source.type && made.size == 0) {
        made.size = source.size;
    }
    if (const ObjLibError error = ObjLib_GetBackend(made.type).CloneExtParams(source, clonePath, &made);
        Failed(error)) {
        Log("OBJLIB-LIB: %s : Failed to clone params in the backend : %s %I64u\n", "ObjLib_CloneExtParams",
            ObjLib_Err2String(error), error);
        return error;
    }
    *params = std::move(made);
    return {};
}

}  // namespace morvantile
