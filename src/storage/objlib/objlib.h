// The object library: one interface to storage objects, whichever back end holds them. All disk I/O goes through it.
//
// Any thread may call, but requests on one object must not overlap in time. Unless said otherwise an operation answers
// NotInitialized outside ObjLib_Init and ObjLib_Exit, Invalid for a handle that is not open, and Unsupported when the
// back end lacks it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "storage/objlib/error.h"
#include "storage/objlib/types.h"

namespace morvantile {

class ObjLibObject;

// An open object as the library keeps it; for the library's own operations.
struct ObjLibHandleRecord {
    ObjLibObjType type;
    std::unique_ptr<ObjLibObject> object;  // null once the library's end has closed it
    AIOMgrFile* plainFile = nullptr;       // the object's, while it has one
    uint32_t id = 0;
};

// Owns an open object and closes it when it goes. Call ObjLib_Close to learn whether closing worked.
class ObjLibHandle {
public:
    ObjLibHandle();
    explicit ObjLibHandle(std::unique_ptr<ObjLibHandleRecord> record);
    ObjLibHandle(ObjLibHandle&& other) noexcept;
    ObjLibHandle& operator=(ObjLibHandle&& other) noexcept;
    ~ObjLibHandle();

    explicit operator bool() const { return record_ != nullptr; }
    // Unique among open objects; 0 when there is none.
    uint32_t id() const;
    // For the library's own operations.
    ObjLibHandleRecord* record() const { return record_.get(); }

private:
    std::unique_ptr<ObjLibHandleRecord> record_;
};

// Counted, and called from one thread at a time. The last exit closes the objects that are still open; their handles
// remain safe to use and to destroy.
[[nodiscard]] bool ObjLib_Init();
void ObjLib_Exit();

// Open objects

// Leaves `handle` as it was on failure.
ObjLibError ObjLib_Open(const ObjLibOpenParams& params, ObjLibHandle* handle);
// Leaves `handle` empty whatever the answer.
ObjLibError ObjLib_Close(ObjLibHandle* handle);

// Reads or writes, without allocating or locking. A request without a completion answers its result. With one, a
// pending() answer means that the completion got the result, exactly once; any other answer is the back end's refusal,
// and the completion is not called.
ObjLibError ObjLib_Queue(const ObjLibHandle& handle, const ObjLibIORequest& request);
// Moves the bytes of a request without completion, answering as ObjLib_Queue does, except that a read fails with
// ReadPastEnd unless all of it lies in the object. This is the road of disk data: a plain file's bytes go straight to
// its file, with no step that such a request does not need.
// In the header, so that a plain file's transfer is made in the caller's frame.
ObjLibError ObjLib_TransferExact(const ObjLibHandle& handle, std::span<const IOVecEntry> entries, bool write,
                                 uint64_t offset);
// The object's answer for a failed transfer of its plain file.
ObjLibError ObjLib_PlainFileAnswer(const ObjLibHandle& handle, AIOMgrError answer);
// Completes as ObjLib_Queue does.
ObjLibError ObjLib_Ioctl(const ObjLibHandle& handle, const ObjLibIoctlRequest& request);

// A buffered read that starts inside the file and crosses its end succeeds: the rest of `buffer` is zeroed, and
// `transferred` tells how much was there.
ObjLibError ObjLib_Read(const ObjLibHandle& handle, MutableByteView buffer, uint64_t offset,
                        uint64_t* transferred = nullptr);
// Fails with ReadPastEnd unless all of `buffer` lies in the object. This is the call for metadata and data.
ObjLibError ObjLib_ReadExact(const ObjLibHandle& handle, MutableByteView buffer, uint64_t offset);
ObjLibError ObjLib_Write(const ObjLibHandle& handle, ByteView data, uint64_t offset);

// Waits for completions. True while requests are still outstanding.
bool ObjLib_Wait(const ObjLibHandle& handle);
ObjLibError ObjLib_Sync(const ObjLibHandle& handle);
// Starts writing the range to stable storage without waiting for it, so that a later sync has less to do. Only a
// hint: it neither fails nor changes what a sync promises.
void ObjLib_StartWriteback(const ObjLibHandle& handle, uint64_t offset, uint64_t length);
// The first stretch at or after `offset` that may hold something other than zeros, as `FileIO_FindData` finds it in a
// plain file; whatever cannot tell, a closed handle included, answers that all from `offset` on may. Never fails.
FileIOStretch ObjLib_FindData(const ObjLibHandle& handle, uint64_t offset);
// Grows or shrinks.
ObjLibError ObjLib_Truncate(const ObjLibHandle& handle, uint64_t size);
ObjLibError ObjLib_GetSize(const ObjLibHandle& handle, uint64_t* size);
ObjLibError ObjLib_IsHandleAsync(const ObjLibHandle& handle, bool* async);
// Answers Invalid when the library is not initialised.
ObjLibError ObjLib_ForceSyncMode(const ObjLibHandle& handle, bool on);

// Operations of object stores. The request's parameters, or the second object, must be of the object's own type.
ObjLibError ObjLib_InlinePrepare(const ObjLibHandle& handle, ObjLibInlineRequest* request);
ObjLibError ObjLib_TempSnapshot(const ObjLibHandle& handle, ObjLibInlineRequest* request);
ObjLibError ObjLib_Revert(const ObjLibHandle& handle, const ObjLibHandle& target, const ObjLibProgress& progress = {});
ObjLibError ObjLib_Clone(const ObjLibHandle& handle, ObjLibCloneRequest* request);

// Object types

// The type that the URI prefix names. These two work at any time.
ObjLibObjType ObjLib_ObjTypeOf(std::string_view path);
bool ObjLib_IsDefaultObjType(std::string_view path);
ObjLibError ObjLib_GetObjType(std::string_view path, ObjLibObjType* type);
// The type by the volume on which the path lies.
ObjLibError ObjLib_GetObjTypeFromPathName(const std::string& path, ObjLibObjType* type);
// The type that new objects get in `directory`, which must not be empty.
ObjLibError ObjLib_GetDefaultObjType(const std::string& directory, ObjLibObjType* type);
// Whether objects of the type live in an extent file of their own.
ObjLibError ObjLib_GetBackendFlag(ObjLibObjType type, bool* hasExtentFile);

// Objects by name. `directory` is that of the descriptor which names the object.

// An object that exists already gives an error that Is(FileIOResult::Exists).
ObjLibError ObjLib_Create(ObjLibCreateParams* params);
ObjLibError ObjLib_Unlink(const std::string& path, ObjLibUnlinkFlags flags = {}, const std::string& directory = {});
bool ObjLib_Exists(const std::string& path);
ObjLibError ObjLib_GetAllocSizeByPath(const std::string& path, ObjLibAllocInfo* info);
ObjLibError ObjLib_TruncateByObjID(const std::string& id, uint64_t size, ObjLibObjClass objClass,
                                   const ObjLibProgress& progress = {});
// Success when an object of `size` bytes can live at `path`, else Unsupported.
ObjLibError ObjLib_SupportsSize(const std::string& path, uint64_t size);
// `info` stays empty when the back end has nothing to say.
ObjLibError ObjLib_QueryRenameInfo(const std::string& path, const std::string& oldDescriptor,
                                   const std::string& newDescriptor, ObjLibRenameInfo* info);
ObjLibError ObjLib_FinalizeCreation(const std::string& id, const ObjLibExtParams* extParams);

// Tell a store that the objects, all of one type, are about to migrate and that they have.
ObjLibError ObjLib_WendryHintBegin(std::span<const std::string> paths, std::string_view hint,
                                   const ObjLibProgress& progress, ObjLibBatchResult* results);
ObjLibError ObjLib_WendryHintComplete(std::span<const std::string> paths, ObjLibBatchResult* results);
// Whether the call's `error` and each object's result is success or among the `accepted`. Warns of an object's failure.
bool ObjLib_IsBatchResultSuccess(ObjLibError error, std::span<const ObjLibError> accepted,
                                 std::span<const std::string> paths, const ObjLibBatchResult& results,
                                 const char* operation);

// Extension parameters. Each of these leaves its result as it was on failure.

// For a new object: `request` gives the type, class, provisioning, policy and size, and the back end adds its own.
ObjLibError ObjLib_CreateExtParams(const std::string& path, const ObjLibExtParams& request, ObjLibExtParams* params);
// Of an existing object. For a file they carry the type only.
ObjLibError ObjLib_GetExtParams(const std::string& path, const std::string& directory, ObjLibExtParams* params);
// Leaves out the provisioning, the properties and the key.
ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams& source, ObjLibExtParams* copy);
// For a clone: `request` gives the type, class, policy and size. A clone of the source's type takes the source's size
// when none is given, and its policy when none is given and both paths lie on one file system.
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams& source, const std::string& sourcePath,
                                  const std::string& clonePath, const ObjLibExtParams& request,
                                  ObjLibExtParams* params);

inline ObjLibError ObjLib_TransferExact(const ObjLibHandle& handle, std::span<const IOVecEntry> entries, bool write,
                                        uint64_t offset) {
    uint64_t length = 0;
    for (const IOVecEntry& entry : entries) {
        length += entry.length;
    }
    uint64_t transferred = 0;
    ObjLibError error;
    if (AIOMgrFile* const plainFile = handle ? handle.record()->plainFile : nullptr; plainFile != nullptr) [[likely]] {
        const AIOMgrError answer = plainFile->TransferAsTheyStand(entries, write, offset, length, &transferred);
        if (Failed(answer)) [[unlikely]] {
            error = ObjLib_PlainFileAnswer(handle, answer);
        }
    } else {
        error = ObjLib_Queue(
            handle,
            {.entries = entries, .write = write, .offset = offset, .length = length, .transferred = &transferred});
    }
    return error.ok() && !write && transferred < length ? ObjLibErrorClass::ReadPastEnd : error;
}

}  // namespace morvantile
