// The back end of encrypted files. It takes synchronous requests of one entry only.
#include <utility>

#include "base/arithmetic.h"
#include "base/err.h"
#include "base/format.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/status.h"
#include "file/file.h"
#include "file/volume.h"
#include "storage/encfile/enc_file.h"
#include "storage/objlib/backend.h"
#include "storage/objlib/internal.h"

namespace morvantile {
namespace {

constexpr uint64_t kRequestLimit = 4 * kGiB;

ObjLibError Convert(EncFileResult result) {
    return ObjLib_MakeError(result >= EncFileResult::BadMagic ? ObjLibErrorClass::EncFile : ObjLibErrorClass::FileIO,
                            static_cast<uint64_t>(result));
}

ObjLibError RefuseAsync(const char* function) {
    Log("OBJLIB-ENCFILEBE : %s: EncFile backend does not support asynchronous operations\n", function);
    return ObjLibErrorClass::Invalid;
}

ObjLibError ParseUri(const char* function, const std::string& uri, std::string* path) {
    const std::optional<std::string_view> rest = ObjLibStripPrefix(uri, ObjLibObjType::EncFile);
    if (!rest) {
        Log("OBJLIB-ENCFILEBE : %s: Could not parse the object uri '%s'.\n", function, uri);
        return ObjLibErrorClass::Invalid;
    }
    *path = *rest;
    return {};
}

class EncFileObject final : public ObjLibObject {
public:
    EncFileObject(FileIOOpenFlags flags, std::string path, std::unique_ptr<EncFile> file)
        : ObjLibObject(flags), path_(std::move(path)), file_(std::move(file)) {}

    ObjLibError Close() override;
    ObjLibError Queue(const ObjLibIORequest& request) override;
    ObjLibError Ioctl(const ObjLibIoctlRequest& request) override;
    ObjLibError Truncate(uint64_t size) override;
    ObjLibError GetAllocSize(ObjLibAllocInfo* info) override;
    ObjLibError Sync() override;

    ObjLibError IsAsync(bool* async) override {
        *async = false;
        return {};
    }

    ObjLibError ForceSyncMode(bool on) override { return on ? ObjLibError() : ObjLibErrorClass::Invalid; }

private:
    ObjLibError CheckFile() const { return file_ != nullptr ? ObjLibError() : ObjLibErrorClass::Invalid; }
    ObjLibError Commit(const char* function);
    ObjLibError SeekTo(uint64_t offset);

    std::string path_;
    std::unique_ptr<EncFile> file_;  // null when opened without I/O
};

ObjLibError EncFileObject::Commit(const char* function) {
    const EncFileResult result = file_->Flush();
    if (Failed(result)) {
        Log("OBJLIB-ENCFILEBE : %s: could not commit changes to encrypted file '%s' : (%u)\n", function, path_, result);
    }
    return Convert(result);
}

ObjLibError EncFileObject::Close() {
    if (file_ == nullptr) {
        return {};
    }
    const ObjLibError commitError = Commit("EncFileBEClose");
    const ObjLibError closeError = Convert(file_->Close());
    if (Failed(closeError)) {
        Log("OBJLIB-ENCFILEBE : %s: could not close handle: %I64u\n", "EncFileBEClose", closeError);
        return closeError;
    }
    return commitError;
}

ObjLibError EncFileObject::SeekTo(uint64_t offset) {
    const std::optional<uint64_t> position = file_->Seek(static_cast<int64_t>(offset), FileIOSeekOrigin::Begin);
    if (position == offset) {
        return {};
    }
    if (position) {
        platform::SetLastError(SystemError::NegativeSeek);
    }
    Log("OBJLIB-ENCFILEBE : %s: Could not seek to %I64u in the file '%s' : %s/%d)\n", "EncFileBEQueue", offset, path_,
        Err_ErrString(), platform::LastError());
    return ObjLib_LastFailure();
}

ObjLibError EncFileObject::Queue(const ObjLibIORequest& request) {
    constexpr const char* kFunction = "EncFileBEQueue";
    RETURN_IF_ERROR(CheckFile());
    if (request.completion || request.entries.size() != 1 || request.entries.front().length != request.length ||
        request.length >= kRequestLimit) {
        return RefuseAsync(kFunction);
    }
    RETURN_IF_ERROR(SeekTo(request.offset));

    const MutableByteView buffer(request.entries.front().base, request.length);
    uint64_t actual = 0;
    const ObjLibError error = Convert(request.write ? file_->Write(buffer, &actual) : file_->Read(buffer, &actual));
    if (request.transferred != nullptr) {
        *request.transferred = actual;
    }
    if (Failed(error)) {
        Log(request.write ? "OBJLIB-ENCFILEBE : %s: Could not write %I64u bytes to file '%s': %s (%I64u).\n"
                          : "OBJLIB-ENCFILEBE : %s: Could not read %I64u bytes from file '%s': %s (%I64u).\n",
            kFunction, request.length, path_, ObjLib_Err2String(error), error);
    }
    return error;
}

ObjLibError EncFileObject::Ioctl(const ObjLibIoctlRequest& request) {
    RETURN_IF_ERROR(CheckFile());
    if (request.completion) {
        return RefuseAsync("EncFileBEIoctl");
    }
    const SystemError error = request.control(file_->descriptor().handle);
    if (Failed(error)) {
        Log("OBJLIB-ENCFILEBE : %s: ioctl operation failed on '%s' : %s/%d)\n", "EncFileBEIoctl", path_,
            Err_Errno2String(error), error);
    }
    return ObjLib_MakeErrorFromSystem(error);
}

ObjLibError EncFileObject::Truncate(uint64_t size) {
    RETURN_IF_ERROR(CheckFile());
    const EncFileResult result = file_->SetLength(size);
    if (Failed(result)) {
        Log("OBJLIB-ENCFILEBE : %s: could not truncate the file '%s' : (%u)\n", "EncFileBETruncate", path_, result);
    }
    return Convert(result);
}

ObjLibError EncFileObject::GetAllocSize(ObjLibAllocInfo* info) {
    RETURN_IF_ERROR(CheckFile());
    const FileIOResult result = FileIO_GetAllocSize(file_->descriptor(), nullptr, &info->allocatedSize);
    if (Failed(result)) {
        Log("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : (%u)\n", "EncFileBEGetAllocSize", path_, result);
        return ObjLib_MakeErrorFromFileIO(result);
    }
    const std::optional<uint64_t> size = file_->GetSize();
    if (!size) {
        return ObjLib_LastFailure();
    }
    info->logicalSize = *size;
    return {};
}

ObjLibError EncFileObject::Sync() {
    RETURN_IF_ERROR(CheckFile());
    RETURN_IF_ERROR(Commit("EncFileBESync"));
    const ObjLibError error = ObjLib_MakeErrorFromFileIO(FileIO_Sync(file_->descriptor()));
    if (Failed(error)) {
        Log("OBJLIB-ENCFILEBE :Failed to sync '%s': %s (%I64u).\n", path_, ObjLib_Err2String(error), error);
    }
    return error;
}

class EncFileBackend final : public ObjLibBackend {
public:
    ObjLibError Create(ObjLibCreateParams* params) override {
        if (params->extParams->placement) {
            return kObjLibUnsupported;
        }
        std::unique_ptr<EncFile> file;
        RETURN_IF_ERROR(Convert(
            EncFile_Open(params->path, params->flags, params->action, params->mode, params->extParams->key, &file)));
        RETURN_IF_ERROR(Convert(file->Close()));
        params->path = Str_Format("%s://%s", ObjLib_ObjTypeToString(ObjLibObjType::EncFile), params->path);
        return {};
    }

    ObjLibError Open(const ObjLibOpenParams& params, std::unique_ptr<ObjLibObject>* object) override {
        std::string path(ObjLibStripPrefix(params.path, ObjLibObjType::EncFile).value_or(params.path));
        std::unique_ptr<EncFile> file;
        if (!params.flags.HasAll(kObjLibOpenNoIO)) {
            const ObjLibError error = Convert(EncFile_Open(path, params.flags, params.action, 0, params.key, &file));
            if (Failed(error)) {
                Log("OBJLIB-ENCFILEBE : %s: can't open '%s' : %s (%I64u).\n", "EncFileBEOpen", path,
                    ObjLib_Err2String(error), error);
                return error;
            }
        }
        *object = std::make_unique<EncFileObject>(params.flags, std::move(path), std::move(file));
        return {};
    }

    ObjLibError Unlink(const std::string& uri, ObjLibUnlinkFlags, const std::string&) override {
        std::string path;
        RETURN_IF_ERROR(ParseUri("EncFileBEUnlink", uri, &path));
        return Failed(File_Unlink(path)) ? ObjLib_LastFailure() : ObjLibError();
    }

    bool Exists(const std::string& uri) override {
        std::string path;
        return ParseUri("EncFileBEExists", uri, &path).ok() && File_Exists(path);
    }

    // Without the key, the space that the file takes is all that can be known of its length.
    ObjLibError GetAllocSizeByPath(const std::string& uri, ObjLibAllocInfo* info) override {
        constexpr const char* kFunction = "EncFileBEGetAllocSizeByPath";
        std::string path;
        RETURN_IF_ERROR(ParseUri(kFunction, uri, &path));
        const FileIOResult result = FileIO_GetAllocSizeByPath(path, nullptr, &info->allocatedSize);
        if (Failed(result)) {
            Log("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : %d\n", kFunction, path, result);
            return ObjLib_MakeErrorFromFileIO(result);
        }
        info->logicalSize = info->allocatedSize;
        return {};
    }

    std::optional<ObjLibError> SupportsSize(const std::string& uri, uint64_t size) override {
        const std::string path(ObjLibStripPrefix(uri, ObjLibObjType::EncFile).value_or(uri));
        return File_SupportsFileSize(path, size) ? ObjLibError() : kObjLibUnsupported;
    }

    ObjLibError FullPath(const std::string&, std::string*) override { NOT_IMPLEMENTED(); }

    ObjLibError CheckPolicy(ObjLibPolicyKind kind, std::string_view policy) override {
        return kind == ObjLibPolicyKind::Default && policy.empty() ? ObjLibError() : kObjLibUnsupported;
    }

    const char* ErrorText(uint64_t code) override { return EncFile_MsgError(static_cast<EncFileResult>(code)); }
};

}  // namespace

ObjLibBackend& EncFileBE() {
    static auto& backend = *new EncFileBackend;
    return backend;
}

}  // namespace morvantile
