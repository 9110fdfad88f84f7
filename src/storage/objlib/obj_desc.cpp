/*
 * Keeps small descriptor files that stand at a path and name an object in an object store by its
 * id. Creating and cloning follow one order: lock and descriptor file first, then the parameters,
 * then the object, and last the commit that writes the id. A failure before the commit is complete
 * removes the descriptor file again. Opening, probing and deleting read the descriptor first and
 * then act on the id found in it. Some classes also have a lock file beside the descriptor, which
 * is held during creation and deletion.
 */
#include "storage/objlib/obj_desc.h"

#include <array>
#include <utility>

#include "base/err.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/status.h"
#include "file/file.h"
#include "file/path.h"
#include "storage/objlib/obj_desc_file.h"

namespace morvantile {
namespace {

// Read and write for the owner only, used for lock files and for created objects.
constexpr uint32_t kPrivateMode = 0600;
// The one answer for a lock that could not be taken, whatever the cause.
constexpr ObjLibError kLockBusy =
    ObjLibError::WithCode(ObjLibErrorClass::System, static_cast<uint64_t>(FileError::Busy));

// Compared with the end of the path, including case. A path that matches none is Generic, which
// means that it has no descriptor.
constexpr std::array<std::pair<std::string_view, ObjLibObjClass>, 4> kExtensions = {{
    {".twub", ObjLibObjClass::VmSwap},
    {".ozik", ObjLibObjClass::Memory},
    {".hulv", ObjLibObjClass::Sidecar},
    {".psf", ObjLibObjClass::ReplicationState},
}};

// Creation, deletion and the clean-up after a failed commit all depend on this choice of classes.
bool HasLockFile(ObjLibObjClass objClass) {
    return objClass == ObjLibObjClass::VmSwap || objClass == ObjLibObjClass::ReplicationState;
}

std::string LockPathOf(const std::string& path) {
    return path + ".lck";
}

// A bare file name such as "a.twub" has no directory part and yields ".", so that the stores get a
// usable directory.
std::string DirectoryOf(const std::string& path) {
    const std::string directory = File_GetDirAndBase(path).directory;
    return directory.empty() ? "." : directory;
}

ObjLibError EnsureLockFile(const std::string& lockPath) {
    if (File_Exists(lockPath)) {
        return {};
    }
    FileIODescriptor fd;
    const FileIOResult result = FileIO_OpenWithMode(lockPath, {}, FileIOOpenAction::CreateNew, kPrivateMode, &fd);
    // Exists counts as success: another process may create the file between the check above and
    // this call. Who may use it is decided by TakeLock, not by who created it.
    if (!Failed(result) || result == FileIOResult::Exists) {
        return {};
    }
    Log("OBJDESC-LIB :  Error creating lock file '%s': %d (%s).\n", lockPath, result, FileIO_ErrorString(result));
    return ObjLib_MakeErrorFromFileIO(result);
}

// Opens the existing lock file with a mandatory lock and leaves it open in `lock`, which holds the
// lock. Each failure becomes kLockBusy, so the detailed cause is not passed on.
ObjLibError TakeLock(const std::string& lockPath, FileIODescriptor* lock) {
    const FileIOResult result =
        FileIO_Open(lockPath, FileIOOpenFlag::MandatoryLock, FileIOOpenAction::OpenExisting, lock);
    return Failed(result) ? kLockBusy : ObjLibError();
}

// Does nothing for a descriptor that was never opened, so callers need not check whether the class
// has a lock file.
void DeleteLockFile(FileIODescriptor& lock) {
    if (!FileIO_IsValid(lock)) {
        return;
    }
    // Copied before the descriptor is closed, because the log line below still needs the name.
    const std::string lockPath = lock.fileName;
    if (Failed(FileIO_CloseAndUnlink(lock))) {
        Log("OBJDESC-LIB :  Failed to delete lock file '%s': %s (%d)\n", lockPath, Err_ErrString(),
            platform::LastError());
    }
}

// A descriptor file in the making. It is deleted again unless its commit succeeds.
class NewDescriptor {
public:
    NewDescriptor(std::string path, ObjLibObjClass objClass) : path_(std::move(path)), content_{.objClass = objClass} {}
    // Two copies would both close and delete the same file when destroyed.
    NewDescriptor(const NewDescriptor&) = delete;
    NewDescriptor& operator=(const NewDescriptor&) = delete;

    // Undoes the descriptor file only. The lock file is left to DiscardLock, which the owner
    // calls.
    ~NewDescriptor() {
        if (unfinished_) {
            static_cast<void>(FileIO_Close(file_));
            static_cast<void>(File_Unlink(path_));
        }
    }

    // Create must succeed before Commit is called, as Commit writes to the file that Create leaves
    // open.
    ObjLibError Create();
    ObjLibError Commit(const std::string& objectId, const ObjLibExtParams& params);
    void DiscardLock() { DeleteLockFile(lock_); }

private:
    ObjLibError Store();

    std::string path_;
    ObjDescriptor content_;
    // Stays unopened for classes without a lock file, which makes DiscardLock a no-op for them.
    FileIODescriptor lock_;
    FileIODescriptor file_;
    // True from the moment this object has made the file until the commit succeeds. It stays false
    // when the file could not be made, so a descriptor that already existed at the path is not
    // deleted.
    bool unfinished_ = false;
};

// Takes the lock before making the descriptor, so a busy lock ends the attempt with no descriptor
// file written.
ObjLibError NewDescriptor::Create() {
    if (HasLockFile(content_.objClass)) {
        const std::string lockPath = LockPathOf(path_);
        RETURN_IF_ERROR(EnsureLockFile(lockPath));
        RETURN_IF_ERROR(TakeLock(lockPath, &lock_));
        // Recorded in the descriptor's content, which Store writes out later.
        content_.properties.Set("swapObj.lock", lockPath);
    }
    // CreateNew refuses an existing file, so one descriptor cannot replace another.
    const FileIOResult result = FileIO_Open(path_, FileIOOpenFlag::Write, FileIOOpenAction::CreateNew, &file_);
    const ObjLibError error = ObjLib_MakeErrorFromFileIO(result);
    if (Failed(error)) {
        Log("OBJDESC-LIB : %s: Error creating file '%s': %d (%s).\n", "ObjDescLibCreateDescriptor", path_, result,
            FileIO_ErrorString(result));
        // The lock was taken above and the callers just return on this error, so it has to be
        // given up here.
        DiscardLock();
    }
    unfinished_ = error.ok();
    return error;
}

constexpr const char* kCommitFunction = "ObjDescLibCommitDescriptor";

// Composes the text in memory first; when that fails, nothing has been written.
ObjLibError NewDescriptor::Store() {
    std::string text;
    if (const ObjLibError error = ObjDescLibCompose(content_, &text); Failed(error)) {
        Log("OBJDESC-LIB : %s: Error creating descriptor : %s (%s).\n", kCommitFunction, path_,
            ObjLib_Err2String(error));
        return error;
    }
    FileIOResult result = FileIO_Write(file_, AsBytes(text));
    if (!Failed(result)) {
        // Part of the result, because a close can report a write error that was held back. After a
        // failed write the file is left open for the destructor to close.
        result = FileIO_Close(file_);
    }
    if (Failed(result)) {
        Log("OBJDESC-LIB : %s: Error writing to file '%s': %d (%s).\n", kCommitFunction, path_, result,
            FileIO_ErrorString(result));
    }
    return ObjLib_MakeErrorFromFileIO(result);
}

// Writes the descriptor before finalizing the object, so the id is on disk when the store is told
// that creation is complete. An error in either step leaves the descriptor marked unfinished.
ObjLibError NewDescriptor::Commit(const std::string& objectId, const ObjLibExtParams& params) {
    content_.objectId = objectId;
    RETURN_IF_ERROR(Store());
    const ObjLibError error = ObjLib_FinalizeCreation(objectId, &params);
    // A store with no finalizing step answers Unsupported, which is no reason to undo the
    // creation.
    if (Failed(error) && error != ObjLibErrorClass::Unsupported) {
        Log("OBJDESC-LIB : %s: Error finalizing creation of '%s': %s (%I64u).\n", kCommitFunction, objectId,
            ObjLib_Err2String(error), error);
        return error;
    }
    unfinished_ = false;
    return {};
}

// `request` lacks the type, which is that of the store behind `path`.
ObjLibError MakeCreationParams(const std::string& path, ObjLibExtParams request, ObjLibExtParams* params) {
    if (const ObjLibError error = ObjLib_GetDefaultObjType(path, &request.type); Failed(error)) {
        Log("OBJDESC-LIB :  Failed to determine object type for %s (%s).\n", path, ObjLib_Err2String(error));
        return error;
    }
    // An object in a plain file is reached by its own path and needs no descriptor, so creation
    // through one is refused.
    if (request.type == ObjLibObjType::File) {
        Log("OBJDESC-LIB :  File backend is not supported, '%s'.\n", path);
        return ObjLibErrorClass::Unsupported;
    }
    const ObjLibError error = ObjLib_CreateExtParams(path, request, params);
    if (Failed(error)) {
        Log("OBJDESC-LIB :  Failed to initialize object creation params: %s (%s).\n", path, ObjLib_Err2String(error));
    }
    return error;
}

// Passes `error` on, and logs it in `format` when it is a failure.
ObjLibError CloneStep(ObjLibError error, const char* format, const std::string& subject) {
    // The format must take three strings and then the error value, in this order: function name,
    // subject, text, error.
    if (Failed(error)) {
        Log(format, "ObjDescLib_Clone", subject, ObjLib_Err2String(error), error);
    }
    return error;
}

// `request` lacks the type, which is that of the store behind `clonePath`.
ObjLibError MakeCloneParams(const std::string& sourcePath, const std::string& sourceId, const std::string& clonePath,
                            ObjLibExtParams request, ObjLibExtParams* params) {
    // Reads the source's parameters by its id, finds the type for the clone's path, and lets
    // ObjLib_CloneExtParams merge the two. The type must be set before the merge, which refuses an
    // invalid one and inherits only between equal types.
    ObjLibExtParams source;
    RETURN_IF_ERROR(CloneStep(ObjLib_GetExtParams(sourceId, DirectoryOf(sourcePath), &source),
                              "OBJDESC-LIB :  %s: Failed to acquire parameters of source object '%s': %s (%I64u)\n",
                              sourceId));
    RETURN_IF_ERROR(ObjLib_GetDefaultObjType(clonePath, &request.type));
    return CloneStep(ObjLib_CloneExtParams(source, sourcePath, clonePath, request, params),
                     "OBJDESC-LIB :  %s: Failed to clone ext params for source object '%s': %s (%I64u)\n", sourceId);
}

ObjLibError CloneObject(const std::string& sourcePath, const std::string& sourceId, ObjLibCloneRequest* request) {
    // The source is opened without I/O, as the handle only serves to name it for the clone call.
    const ObjLibOpenParams params = {.path = sourceId,
                                     .flags = kObjLibOpenNoIO,
                                     .directory = DirectoryOf(sourcePath),
                                     .objClass = ObjDescLib_GetClassFromPath(sourcePath)};
    ObjLibHandle source;
    RETURN_IF_ERROR(CloneStep(ObjLib_Open(params, &source),
                              "OBJDESC-LIB :  %s: Failed to open object '%s': %s (%I64u)\n", sourceId));
    const ObjLibError error = ObjLib_Clone(source, request);
    // Passed on without a log entry, so that a caller can treat a store that cannot clone as an
    // ordinary answer. The new object's id comes back in the request.
    return error == ObjLibErrorClass::Unsupported
               ? error
               : CloneStep(error, "OBJDESC-LIB :  %s: Object clone of '%s' failed: %s (%I64u)\n", sourceId);
}

// Deletes the object first and its descriptor after it. If the object cannot be deleted, the
// descriptor normally stays, since it holds the id needed to try again.
ObjLibError DeleteObjectAndDescriptor(const std::string& path, bool force, DDB* properties) {
    ObjDescriptor descriptor;
    ObjLibError error = ObjDescLibRead(path, &descriptor);
    // Remembered apart from `error`, which the unlink below overwrites.
    const bool wasRead = error.ok();
    FileIODescriptor lock;
    // Runs on every return from here on, after the descriptor has been unlinked on the last line.
    // The lock is therefore held until both object and descriptor have been dealt with.
    const ScopeGuard deleteLock([&] { DeleteLockFile(lock); });
    if (wasRead) {
        if (properties != nullptr) {
            *properties = descriptor.properties;
        }
        // If the lock file cannot be made, deletion goes on without a lock. If it exists but is
        // held elsewhere, deletion stops with kLockBusy, even with `force`.
        if (HasLockFile(descriptor.objClass) && EnsureLockFile(LockPathOf(path)).ok()) {
            RETURN_IF_ERROR(TakeLock(LockPathOf(path), &lock));
        }
        ObjLibUnlinkFlags flags;
        flags.Set(ObjLibUnlinkFlag::Locked, descriptor.objClass == ObjLibObjClass::VmSwap);
        flags.Set(ObjLibUnlinkFlag::Force, force);
        error = ObjLib_Unlink(descriptor.objectId, flags, DirectoryOf(path));
    }

    // Either the read or the unlink may have set the error. These two classes mean that no object
    // can be found through the descriptor, so keeping it would serve nothing and it is deleted as
    // well.
    const bool namesNoObject =
        error.errorClass() == ObjLibErrorClass::InvalidObjectId || error.errorClass() == ObjLibErrorClass::Invalid;
    // For example, a system error from the unlink returns here and keeps the descriptor, while
    // InvalidObjectId goes on to remove it. With `force` both go on.
    if (Failed(error) && !force && !namesNoObject) {
        return error;
    }
    if (Failed(error) && wasRead) {
        Log("OBJDESC-LIB :  Failed to unlink object '%s': %s (%I64x)\n", descriptor.objectId, ObjLib_Err2String(error),
            error);
    }
    // From here only the descriptor's own removal decides the result; an earlier error was logged
    // if the descriptor could be read. A descriptor that is already gone is no failure.
    return Failed(File_UnlinkIfExists(path)) ? ObjLib_LastFailure() : ObjLibError();
}

}  // namespace

// Judges by the name alone, without touching the file: "vm.twub" gives VmSwap and "vm.txt" gives
// Generic.
ObjLibObjClass ObjDescLib_GetClassFromPath(std::string_view path) {
    for (const auto& [extension, objClass] : kExtensions) {
        if (path.ends_with(extension)) {
            return objClass;
        }
    }
    return ObjLibObjClass::Generic;
}

ObjLibObjType ObjDescLib_ClassToObjType(ObjLibObjClass objClass) {
    return objClass == ObjLibObjClass::ReplicationState ? ObjLibObjType::Fenlo : ObjLibObjType::Skein;
}

bool ObjDescLib_NeedsDescriptor(const std::string& path) {
    ObjLibObjType type = ObjLibObjType::None;
    // Asks about the directory, since the file itself need not exist yet.
    if (const ObjLibError error = ObjLib_GetDefaultObjType(DirectoryOf(path), &type); Failed(error)) {
        Log("OBJDESC-LIB :  Failed to determine object type, '%s': %s (%I64x)\n", path, ObjLib_Err2String(error),
            error);
        return false;
    }
    // Generic never needs a descriptor. A sidecar needs one on Skein only, the remaining classes
    // on Skein and Fenlo.
    switch (ObjDescLib_GetClassFromPath(path)) {
        case ObjLibObjClass::Generic: return false;
        case ObjLibObjClass::Sidecar: return type == ObjLibObjType::Skein;
        default: return type == ObjLibObjType::Skein || type == ObjLibObjType::Fenlo;
    }
}

// With `assumeStore` the extension alone decides and no store is asked. A sidecar then gets true
// whatever the type of the store behind its path.
bool ObjDescLib_NeedsDescriptorEx(const std::string& path, bool assumeStore) {
    return assumeStore ? ObjDescLib_GetClassFromPath(path) != ObjLibObjClass::Generic
                       : ObjDescLib_NeedsDescriptor(path);
}

// The id is assigned even when reading fails, so look at the error before using it.
ObjLibError ObjDescLib_ReadDescriptor(const std::string& path, std::string* objectId) {
    ObjDescriptor descriptor;
    const ObjLibError error = ObjDescLibRead(path, &descriptor);
    if (Failed(error)) {
        Log("OBJDESC-LIB :  Unable to the read the descriptor file '%s' (%s)", path, ObjLib_Err2String(error));
    }
    *objectId = std::move(descriptor.objectId);
    return error;
}

ObjLibError ObjDescLib_Open(const std::string& path, FileIOOpenFlags flags, ObjLibHandle* handle) {
    ObjDescriptor descriptor;
    if (const ObjLibError error = ObjDescLibRead(path, &descriptor); Failed(error)) {
        Log("OBJDESC-LIB :  Unable to read descriptor '%s' : %s.\n", path, ObjLib_Err2String(error));
        return error;
    }
    // The object is opened by its id, with the class from the descriptor rather than from the
    // path. The manager follows the flags: unbuffered access gets kAIOMgrUnbuf, other access
    // kAIOMgrSimple.
    const ObjLibError error =
        ObjLib_Open({.path = descriptor.objectId,
                     .flags = flags,
                     .manager = flags.Has(FileIOOpenFlag::Unbuffered) ? kAIOMgrUnbuf : kAIOMgrSimple,
                     .directory = DirectoryOf(path),
                     .objClass = descriptor.objClass},
                    handle);
    if (Failed(error)) {
        Log("OBJDESC-LIB :  Unable to open object '%s' : %s.\n", descriptor.objectId, ObjLib_Err2String(error));
    }
    return error;
}

// Succeeds only if the descriptor can be read and the store can report the object's size. The size
// itself is dropped.
ObjLibError ObjDescLib_ProbeObject(const std::string& path) {
    std::string objectId;
    RETURN_IF_ERROR(ObjDescLib_ReadDescriptor(path, &objectId));
    ObjLibAllocInfo info;
    return ObjLib_GetAllocSizeByPath(objectId, &info);
}

// Each step can fail and is undone by leaving the function: the guard deletes the lock file, then
// the descriptor's destructor deletes the descriptor file.
ObjLibError ObjDescLib_Create(const std::string& path, const std::optional<std::string>& policy,
                              ObjLibObjClass objClass, uint32_t provisioning, uint64_t size) {
    NewDescriptor descriptor(path, objClass);
    RETURN_IF_ERROR(descriptor.Create());
    // Declared after `descriptor`, so it runs before that is destroyed. It is not needed for a
    // failed Create, which gives up its own lock when the descriptor file cannot be made.
    ScopeGuard discardLock([&] { descriptor.DiscardLock(); });

    ObjLibExtParams params;
    RETURN_IF_ERROR(
        MakeCreationParams(path, {.policy = policy, .objClass = objClass, .provisioning = provisioning}, &params));
    // No path is given: ObjLib_Create puts the new object's id there, and the commit reads it.
    ObjLibCreateParams request = {.size = size, .mode = kPrivateMode, .extParams = &params};
    if (const ObjLibError error = ObjLib_Create(&request); Failed(error)) {
        Log("OBJDESC-LIB :  Cannot create the requested object : %s (%I64u)\n", ObjLib_Err2String(error), error);
        return error;
    }
    if (const ObjLibError error = descriptor.Commit(request.path, params); Failed(error)) {
        // Without a committed descriptor nothing would name the new object, so it is deleted too.
        // The commit's error is returned, not that of this clean-up.
        const ObjLibUnlinkFlags flags = HasLockFile(objClass) ? ObjLibUnlinkFlag::Locked : ObjLibUnlinkFlags();
        static_cast<void>(ObjLib_Unlink(request.path, flags, DirectoryOf(path)));
        return error;
    }
    // After success the lock file has to remain, as the descriptor refers to it.
    discardLock.Dismiss();
    return {};
}

ObjLibError ObjDescLib_Clone(const std::string& sourcePath, const std::string& clonePath,
                             const std::optional<std::string>& policy, ObjLibObjType targetType,
                             const ObjLibCloneOptions& options) {
    ObjDescriptor source;
    if (const ObjLibError error = ObjDescLibRead(sourcePath, &source); Failed(error)) {
        Log("OBJDESC-LIB :  Unable to read descriptor : %s (%s).\n", sourcePath, ObjLib_Err2String(error));
        return error;
    }
    // Taken from the clone's path, not from the source, so the clone's extension decides whether
    // it gets a lock file.
    const ObjLibObjClass objClass = ObjDescLib_GetClassFromPath(clonePath);
    // The clone's descriptor file is made before the object is cloned, so a path already in use is
    // noticed before any cloning.
    NewDescriptor descriptor(clonePath, objClass);
    RETURN_IF_ERROR(
        CloneStep(descriptor.Create(), "OBJDESC-LIB :  %s: Failed to create descriptor '%s': %s (%I64u)\n", clonePath));

    ObjLibExtParams params;
    RETURN_IF_ERROR(
        MakeCloneParams(sourcePath, source.objectId, clonePath, {.policy = policy, .objClass = objClass}, &params));
    ObjLibCloneRequest request = {.targetType = targetType, .extParams = &params, .options = options};
    RETURN_IF_ERROR(CloneObject(sourcePath, source.objectId, &request));

    const ObjLibError error = CloneStep(descriptor.Commit(request.newId, params),
                                        "OBJDESC-LIB :  %s: Failed to commit descriptor '%s': %s (%I64u)\n", clonePath);
    if (Failed(error)) {
        // Removes the clone that no descriptor names now. A failure here is logged only, and the
        // commit's error is what the caller gets.
        static_cast<void>(CloneStep(ObjLib_Unlink(request.newId, {}, DirectoryOf(sourcePath)),
                                    "OBJDESC-LIB :  %s: Failed to unlink clone object '%s' on failure: %s (%I64u)\n",
                                    request.newId));
    }
    return error;
}

ObjLibError ObjDescLib_Delete(const std::string& path, bool force, DDB* properties) {
    const ObjLibError error = DeleteObjectAndDescriptor(path, force, properties);
    if (Failed(error)) {
        Log("OBJDESC-LIB :  Failed to unlink '%s': %s (%I64x)\n", path, ObjLib_Err2String(error), error);
    }
    return error;
}

// Turns only the system's file-not-found error into success. The comparison covers class and code,
// so other system errors are still returned.
ObjLibError ObjDescLib_DeleteIfPresent(const std::string& path, bool force, DDB* properties) {
    const ObjLibError error = ObjDescLib_Delete(path, force, properties);
    return error == ObjLib_MakeErrorFromSystem(SystemError::FileNotFound) ? ObjLibError() : error;
}

}  // namespace morvantile
