// What a back end of the object library provides. An operation that it does not override is unsupported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/objlib/error.h"
#include "storage/objlib/types.h"

namespace morvantile {

inline constexpr ObjLibError kObjLibUnsupported = ObjLibErrorClass::Unsupported;

// An open object. Close is called exactly once, before it is destroyed. Operations on different objects may run at the
// same time. A request with a completion is either accepted, completed once and answered as pending, or refused.
class ObjLibObject {
public:
    explicit ObjLibObject(FileIOOpenFlags flags) : flags_(flags) {}
    ObjLibObject(const ObjLibObject&) = delete;
    ObjLibObject& operator=(const ObjLibObject&) = delete;
    virtual ~ObjLibObject() = default;

    FileIOOpenFlags flags() const { return flags_; }

    virtual ObjLibError Close() { return kObjLibUnsupported; }
    virtual ObjLibError Queue(const ObjLibIORequest& request) { return request.completion.Fail(kObjLibUnsupported); }
    virtual ObjLibError Ioctl(const ObjLibIoctlRequest& request) { return request.completion.Fail(kObjLibUnsupported); }
    virtual bool Wait() { return false; }
    virtual ObjLibError Truncate(uint64_t /*size*/) { return kObjLibUnsupported; }
    virtual ObjLibError GetAllocSize(ObjLibAllocInfo*) { return kObjLibUnsupported; }
    virtual ObjLibError SetAllocSize(uint64_t /*size*/, const ObjLibCompletion&) { return kObjLibUnsupported; }
    virtual ObjLibError IsAsync(bool*) { return kObjLibUnsupported; }
    virtual ObjLibError Sync() { return kObjLibUnsupported; }
    virtual ObjLibError ForceSyncMode(bool /*on*/) { return kObjLibUnsupported; }
    // A hint that the range will be synced later; an object that cannot follow it ignores it.
    virtual void StartWriteback(uint64_t /*offset*/, uint64_t /*length*/) {}
    // As `ObjLib_FindData`. An object whose bytes are not the file's as they stand keeps this answer: all from
    // `offset` on may hold data.
    virtual FileIOStretch FindData(uint64_t offset) { return {.start = offset, .end = UINT64_MAX}; }

    // The file that holds the object's bytes as they stand, if there is one and it stays for as long as the object.
    // The library then moves the bytes of a request without completion through it itself, and has PlainFileAnswer
    // say what Queue would have answered.
    virtual AIOMgrFile* PlainFile() { return nullptr; }
    virtual ObjLibError PlainFileAnswer(AIOMgrError answer) { return ObjLib_MakeErrorFromAIOMgr(answer); }

    virtual ObjLibError InlinePrepare(ObjLibInlineRequest*) { return kObjLibUnsupported; }
    virtual ObjLibError TempSnapshot(ObjLibInlineRequest*) { return kObjLibUnsupported; }
    virtual ObjLibError Revert(ObjLibObject& /*target*/, const ObjLibProgress&) { return kObjLibUnsupported; }
    virtual ObjLibError Clone(ObjLibCloneRequest*) { return kObjLibUnsupported; }

private:
    FileIOOpenFlags flags_;
};

enum class ObjLibPolicyKind : uint32_t { Default = 1 };

struct ObjLibSizeLimits {
    uint64_t fileSystem = 0;
    uint64_t object = 0;
};

// The operations on objects that are not open. They are those of objlib.h, and may be called from any thread.
class ObjLibBackend {
public:
    ObjLibBackend() = default;
    ObjLibBackend(const ObjLibBackend&) = delete;
    ObjLibBackend& operator=(const ObjLibBackend&) = delete;
    virtual ~ObjLibBackend() = default;

    virtual bool Init() { return true; }
    virtual void Exit() {}

    // Whether new objects in `directory` belong in this back end rather than in plain files.
    virtual bool IsDefaultFor(const std::string& /*directory*/) { return false; }
    virtual bool CanClone() { return false; }

    virtual ObjLibError Create(ObjLibCreateParams*) { return kObjLibUnsupported; }
    virtual ObjLibError FinalizeCreation(const std::string& /*id*/, const ObjLibExtParams*) {
        return kObjLibUnsupported;
    }
    virtual ObjLibError Open(const ObjLibOpenParams&, std::unique_ptr<ObjLibObject>*) { return kObjLibUnsupported; }
    virtual ObjLibError Unlink(const std::string& /*path*/, ObjLibUnlinkFlags, const std::string& /*directory*/) {
        return kObjLibUnsupported;
    }
    virtual bool Exists(const std::string& /*path*/) { return false; }
    virtual ObjLibError TruncateByObjID(const std::string& /*id*/, uint64_t /*size*/, ObjLibObjClass,
                                        const ObjLibProgress&) {
        return kObjLibUnsupported;
    }
    virtual ObjLibError GetAllocSizeByPath(const std::string& /*path*/, ObjLibAllocInfo*) { return kObjLibUnsupported; }
    // None when the back end cannot tell.
    virtual std::optional<ObjLibError> SupportsSize(const std::string& /*path*/, uint64_t /*size*/) {
        return std::nullopt;
    }
    virtual ObjLibError GetMaxObjectSize(const std::string& /*path*/, ObjLibSizeLimits*) { return kObjLibUnsupported; }
    virtual ObjLibError FullPath(const std::string& /*path*/, std::string* /*fullPath*/) { return kObjLibUnsupported; }
    virtual ObjLibError GetObjectName(const std::string& /*path*/, std::string* /*name*/) { return kObjLibUnsupported; }
    virtual ObjLibError CheckPolicy(ObjLibPolicyKind, std::string_view /*policy*/) { return kObjLibUnsupported; }

    virtual ObjLibError WendryHintBegin(std::span<const std::string> /*paths*/, std::string_view /*hint*/,
                                        const ObjLibProgress&, ObjLibBatchResult*) {
        return kObjLibUnsupported;
    }
    virtual ObjLibError WendryHintComplete(std::span<const std::string> /*paths*/, ObjLibBatchResult*) {
        return kObjLibUnsupported;
    }

    // These add to a record that the library has prepared, so doing nothing is success.
    virtual ObjLibError QueryRenameInfo(const std::string& /*path*/, const std::string& /*oldDescriptor*/,
                                        const std::string& /*newDescriptor*/, ObjLibRenameInfo*) {
        return {};
    }
    virtual ObjLibError CreateExtParams(const std::string& /*path*/, ObjLibExtParams*) { return {}; }
    virtual ObjLibError GetExtParams(const std::string& /*path*/, const std::string& /*directory*/, ObjLibExtParams*) {
        return {};
    }
    virtual ObjLibError CopyExtParams(const ObjLibExtParams& /*source*/, ObjLibExtParams*) { return {}; }
    virtual ObjLibError CloneExtParams(const ObjLibExtParams& /*source*/, const std::string& /*clonePath*/,
                                       ObjLibExtParams*) {
        return {};
    }

    // The catalogue text of one of the back end's own error codes; null when it has none.
    virtual const char* ErrorText(uint64_t /*code*/) { return nullptr; }
};

// `type` must be valid.
ObjLibBackend& ObjLib_GetBackend(ObjLibObjType type);

// Puts `backend` behind one of the object-store types, which otherwise support nothing; null takes it away again. It is
// borrowed, and neither this call nor its end may overlap another use of the library.
void ObjLib_SetStoreBackend(ObjLibObjType type, ObjLibBackend* backend);

}  // namespace morvantile
