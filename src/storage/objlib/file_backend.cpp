// The back end of plain files, which it reaches through an I/O manager.
#include <algorithm>
#include <utility>

#include "base/arithmetic.h"
#include "base/log.h"
#include "base/status.h"
#include "file/file.h"
#include "file/path.h"
#include "file/volume.h"
#include "storage/objlib/backend.h"
#include "storage/objlib/internal.h"

namespace morvantile {
namespace {

constexpr uint64_t kSmallVolumeLimit = 2 * kTiB;
// One sector short of 2 TiB, the largest object on a volume limit of up to 2 TiB and the smallest
// answer above it.
constexpr uint64_t kSmallObjectLimit = kSmallVolumeLimit - kSectorSize;

// A manager completes a request before it returns, so `completion` need only outlive the call.
AIOMgrCompletion Relay(const ObjLibCompletion& completion) {
    // Without a callback there is nothing to relay, and the manager gets an empty completion as
    // well.
    if (!completion) {
        return {};
    }
    // Captures nothing and finds the caller's completion through the data pointer. It converts the
    // manager's error, so the callback sees the same error type as the direct answer.
    const auto convert = [](void* data, uint32_t /*argument*/, uint64_t bytes, AIOMgrError error) {
        (*static_cast<const ObjLibCompletion*>(data))(bytes, ObjLib_MakeErrorFromAIOMgr(error));
    };
    // Passes the address of the caller's completion, not a copy. The const_cast only fits the
    // pointer into the data field; the callback casts it back to const before use.
    return {.callback = convert, .data = const_cast<ObjLibCompletion*>(&completion), .argument = completion.argument};
}

// A pending answer means the request was accepted and its result goes to the callback, so it must
// not be logged as a failure.
bool IsRefusal(AIOMgrError answer) {
    return Failed(answer) && !answer.pending();
}

class FileObject final : public ObjLibObject {
public:
    // Takes over the open manager handle. The flags are those FileBackend::Open settled on after
    // asking the handle, which may differ from the requested ones.
    FileObject(FileIOOpenFlags flags, std::string path, std::unique_ptr<AIOMgrHandle> file)
        : ObjLibObject(flags), path_(std::move(path)), file_(std::move(file)) {}

    // Closes the handle but does not destroy it; that happens with this object. A failure is
    // logged and also returned.
    ObjLibError Close() override {
        const AIOMgrError error = file_->Close();
        if (Failed(error)) {
            Log("OBJLIB-FILEBE : %s: could not close handle: %I64u\n", "FileBEClose", error);
        }
        return ObjLib_MakeErrorFromAIOMgr(error);
    }

    // Hands the request on field by field. The answer may be pending, and it goes through
    // PlainFileAnswer so that logging and conversion are the same for both ways of queueing.
    ObjLibError Queue(const ObjLibIORequest& request) override {
        return PlainFileAnswer(file_->Queue({.entries = request.entries,
                                             .write = request.write,
                                             .offset = request.offset,
                                             .length = request.length,
                                             .completion = Relay(request.completion),
                                             .transferred = request.transferred}));
    }

    // Gives out the manager's own file for direct use. The handle stays owned by this object, so
    // do not use the pointer after the object is gone.
    AIOMgrFile* PlainFile() override { return file_->PlainFile(); }

    // What Queue answers for the manager's answer.
    ObjLibError PlainFileAnswer(AIOMgrError answer) override {
        // Only a refusal is logged; a pending answer passes on unchanged in meaning, as an AIOMgr
        // error whose pending() holds.
        if (IsRefusal(answer)) {
            Log("OBJLIB-FILEBE : %s: could not queue the operation on '%s' : %s (%I64u)\n", "FileBEQueue", path_,
                AIOMgr_Err2String(answer), answer);
        }
        return ObjLib_MakeErrorFromAIOMgr(answer);
    }

    ObjLibError Ioctl(const ObjLibIoctlRequest& request) override {
        const AIOMgrError answer = file_->Ioctl(request.control, Relay(request.completion));
        if (IsRefusal(answer)) {
            Log("OBJLIB-FILEBE : %s: ioctl operation failed on '%s' : %s (%I64u)\n", "FileBEIoctl", path_,
                AIOMgr_Err2String(answer), answer);
        }
        return ObjLib_MakeErrorFromAIOMgr(answer);
    }

    // Like Queue, this takes a completion and may answer pending, hence the test for a refusal
    // rather than for a plain failure.
    ObjLibError SetAllocSize(uint64_t size, const ObjLibCompletion& completion) override {
        const AIOMgrError answer = file_->SetAllocSize(size, Relay(completion));
        if (IsRefusal(answer)) {
            Log("OBJLIB-FILEBE : %s: could not set alloc size (%I64u)\n", "FileBESetAllocSize", answer);
        }
        return ObjLib_MakeErrorFromAIOMgr(answer);
    }

    // Takes no completion, so the answer is the final result and any failure is logged.
    ObjLibError Truncate(uint64_t size) override {
        const AIOMgrError error = file_->SetSize(size);
        if (Failed(error)) {
            Log("OBJLIB-FILEBE : %s: could not truncate the file '%s' : (%I64u)\n", "FileBETruncate", path_, error);
        }
        return ObjLib_MakeErrorFromAIOMgr(error);
    }

    // The manager writes directly into the caller's record, so its sizes count only when the
    // answer is success.
    ObjLibError GetAllocSize(ObjLibAllocInfo* info) override {
        const AIOMgrError error = file_->GetAllocSize(&info->logicalSize, &info->allocatedSize);
        if (Failed(error)) {
            Log("OBJLIB-FILEBE : %s: could not get size for '%s' : (%I64u)\n", "FileBEGetAllocSize", path_, error);
        }
        return ObjLib_MakeErrorFromAIOMgr(error);
    }

    ObjLibError Sync() override {
        // Converted before the test because the log line uses the object library's text, unlike
        // the neighbouring methods, which log the manager's value.
        const ObjLibError error = ObjLib_MakeErrorFromAIOMgr(file_->Sync());
        if (Failed(error)) {
            Log("OBJLIB-FILEBE :Failed to sync '%s': %s (%I64u).\n", path_, ObjLib_Err2String(error), error);
        }
        return error;
    }

    // Reduces the manager's numeric answer to whether it was anything but zero.
    bool Wait() override { return file_->Wait() != 0; }

    ObjLibError IsAsync(bool* async) override {
        *async = file_->IsAsync();
        return {};
    }

    void StartWriteback(uint64_t offset, uint64_t length) override { file_->StartWriteback(offset, length); }
    FileIOStretch FindData(uint64_t offset) override { return file_->FindData(offset); }

    // The manager's call gives no result to pass on, so the answer is success.
    ObjLibError ForceSyncMode(bool on) override {
        file_->ForceSyncMode(on);
        return {};
    }

private:
    // Used in log messages only; operations go through the handle.
    std::string path_;
    std::unique_ptr<AIOMgrHandle> file_;
};

// An object opened without I/O, which has no file.
class FilelessObject final : public ObjLibObject {
public:
    using ObjLibObject::ObjLibObject;

    // Closing succeeds because there is nothing to release. The operations below need a file and
    // answer Invalid, without writing to their output arguments. What is not overridden here keeps
    // the behaviour of ObjLibObject.
    ObjLibError Close() override { return {}; }
    ObjLibError Queue(const ObjLibIORequest&) override { return ObjLibErrorClass::Invalid; }
    ObjLibError Ioctl(const ObjLibIoctlRequest&) override { return ObjLibErrorClass::Invalid; }
    ObjLibError SetAllocSize(uint64_t, const ObjLibCompletion&) override { return ObjLibErrorClass::Invalid; }
    ObjLibError Truncate(uint64_t) override { return ObjLibErrorClass::Invalid; }
    ObjLibError GetAllocSize(ObjLibAllocInfo*) override { return ObjLibErrorClass::Invalid; }
    ObjLibError Sync() override { return ObjLibErrorClass::Invalid; }
    ObjLibError IsAsync(bool*) override { return ObjLibErrorClass::Invalid; }
    ObjLibError ForceSyncMode(bool) override { return ObjLibErrorClass::Invalid; }
};

// Holds no fields, so one instance serves all callers. Create only makes the file and closes it
// again; Open gives an object to work with.
class FileBackend final : public ObjLibBackend {
public:
    ObjLibError Create(ObjLibCreateParams* params) override;
    ObjLibError Open(const ObjLibOpenParams& params, std::unique_ptr<ObjLibObject>* object) override;

    // The flags and the directory have no effect on a plain file.
    ObjLibError Unlink(const std::string& path, ObjLibUnlinkFlags, const std::string&) override {
        if (!Failed(File_Unlink(path))) {
            return {};
        }
        // Taken before the log call, which might itself change the thread's last system error.
        const ObjLibError error = ObjLib_LastFailure();
        Log("OBJLIB-FILEBE :%s : Failed to unlink the file '%s' : %I64u\n", "FileBEUnlink", path, error);
        return error;
    }

    bool Exists(const std::string& path) override { return File_Exists(path); }

    ObjLibError GetAllocSizeByPath(const std::string& path, ObjLibAllocInfo* info) override {
        const FileIOResult result = FileIO_GetAllocSizeByPath(path, &info->logicalSize, &info->allocatedSize);
        if (Failed(result)) {
            Log("OBJLIB-FILEBE : %s: could not get size for '%s' : %d\n", "FileBEGetAllocSizeByPath", path, result);
        }
        return ObjLib_MakeErrorFromFileIO(result);
    }

    // Gives a definite answer in both cases; the optional is never empty here.
    std::optional<ObjLibError> SupportsSize(const std::string& path, uint64_t size) override {
        return File_SupportsFileSize(path, size) ? ObjLibError() : kObjLibUnsupported;
    }

    // Reports the file system's limit and a smaller one for the object. A limit of 1 TiB is
    // returned as it is, and exactly 2 TiB becomes 2 TiB less a sector. Above that the object gets
    // 100/101 of the limit, so 101 TiB gives 100 TiB. Just above 2 TiB that share would fall below
    // the small-object limit, so the larger of the two is taken and the result does not drop as
    // the volume grows.
    ObjLibError GetMaxObjectSize(const std::string& path, ObjLibSizeLimits* limits) override {
        const uint64_t limit = File_GetMaxFileSize(path);
        limits->fileSystem = limit;
        // A large object leaves one per cent for its metadata.
        limits->object = limit <= kSmallVolumeLimit ? std::min(limit, kSmallObjectLimit)
                                                    : std::max(limit * 100 / 101, kSmallObjectLimit);
        return {};
    }

    ObjLibError FullPath(const std::string& path, std::string* fullPath) override {
        std::optional<std::string> found = File_FullPath(path);
        if (!found) {
            // Must follow the failed call directly, since it reads the thread's last system error.
            // The output is left alone in this case.
            return ObjLib_LastFailure();
        }
        *fullPath = std::move(*found);
        return {};
    }

    // A plain file has no separate name, so the path is returned unchanged.
    ObjLibError GetObjectName(const std::string& path, std::string* name) override {
        *name = path;
        return {};
    }

    // Only the kind decides; the policy's text is ignored.
    ObjLibError CheckPolicy(ObjLibPolicyKind kind, std::string_view) override {
        return kind == ObjLibPolicyKind::Default ? ObjLibError() : kObjLibUnsupported;
    }
};

ObjLibError FileBackend::Create(ObjLibCreateParams* params) {
    // Refused before the file is opened, so nothing is left on disk. The caller must supply
    // extParams, which is read without a null check.
    if (params->extParams->placement) {
        return kObjLibUnsupported;
    }
    FileIODescriptor fd;
    FileIOResult result = FileIO_OpenWithMode(params->path, params->flags, params->action, params->mode, &fd);
    if (Failed(result)) {
        Log("OBJLIB-FILEBE : Error creating file '%s': %d (%s).\n", params->path, result, FileIO_ErrorString(result));
        return ObjLib_MakeErrorFromFileIO(result);
    }
    // The descriptor is not kept, since I/O goes through a later Open. A failed close makes the
    // whole creation fail, although the file has been made by then.
    result = FileIO_Close(fd);
    if (Failed(result)) {
        Log("OBJLIB-FILEBE : Failed to close the file '%s' (%d)", params->path, result);
    }
    return ObjLib_MakeErrorFromFileIO(result);
}

ObjLibError FileBackend::Open(const ObjLibOpenParams& params, std::unique_ptr<ObjLibObject>* object) {
    // Comes before any access to the path, so opening without I/O succeeds even for a file that
    // does not exist. The object then supports little more than Close.
    if (params.flags.HasAll(kObjLibOpenNoIO)) {
        *object = std::make_unique<FilelessObject>(params.flags);
        return {};
    }
    std::unique_ptr<AIOMgrHandle> file;
    ObjLibError error = ObjLib_MakeErrorFromAIOMgr(
        AIOMgr_OpenWithRetry(params.path, params.flags, params.action, params.manager, params.retries, &file));
    if (Failed(error)) {
        Log("OBJLIB-FILEBE : %s: can't open '%s' : %s (%I64u).\n", "FileBEOpen", params.path, ObjLib_Err2String(error),
            error);
        return error;
    }
    // The handle is asked for the flags in effect. An empty answer falls back to the requested
    // flags when the object is made below.
    FileIOOpenFlags resolved;
    error = ObjLib_MakeErrorFromAIOMgr(file->GetOpenFlags(&resolved));
    if (Failed(error)) {
        Log("OBJLIB-FILEBE : %s: can't get the open flags '%s' : %s (%I64u).\n", "FileBEOpen", params.path,
            ObjLib_Err2String(error), error);
        // The local handle is destroyed on this return, and the caller's object pointer is not
        // touched.
        return error;
    }
    *object = std::make_unique<FileObject>(resolved.empty() ? params.flags : resolved, params.path, std::move(file));
    return {};
}

}  // namespace

ObjLibBackend& FileBE() {
    // Made on first use and never deleted, so the reference stays valid even in destructors that
    // run at program exit.
    static auto& backend = *new FileBackend;
    return backend;
}

}  // namespace morvantile
