#include "transfer/object_file.h"

#include <algorithm>

#include "net/zevk/log.h"
#include "storage/objlib/obj_desc.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr uint32_t kClonePieceSize = 256 * 1024;
constexpr uint32_t kCreateMode = 0600;

// The details of the system class, as Win32 numbers.
enum SystemDetail : uint64_t {
    kFileNotFound = 2,
    kPathNotFound = 3,
    kAccessDenied = 5,
    kFileExists = 80,
    kDiskFull = 112,
    kBadArguments = 160,
};

ZevkError MapFileIODetail(uint64_t detail) {
    switch (static_cast<FileIOResult>(detail)) {
        case FileIOResult::Success: return ZevkError::Success;
        case FileIOResult::Cancelled: return ZevkError::Cancelled;
        case FileIOResult::Exists: return ZevkError::PathExists;
        case FileIOResult::Lock: return ZevkError::FileLocked;
        case FileIOResult::Eof: return ZevkError::InvalidRequest;
        case FileIOResult::NotFound: return ZevkError::FileMissing;
        case FileIOResult::NoPermission: return ZevkError::NoPermission;
        case FileIOResult::NameTooLong:
        case FileIOResult::FileTooBig: return ZevkError::InvalidArgument;
        case FileIOResult::NoSpace:
        case FileIOResult::QuotaExceeded: return ZevkError::NoDiskSpace;
        default: return ZevkError::ObjectError;
    }
}

ZevkError MapSystemDetail(uint64_t detail) {
    switch (detail) {
        case kFileNotFound:
        case kPathNotFound: return ZevkError::FileMissing;
        case kAccessDenied: return ZevkError::NoPermission;
        case kFileExists: return ZevkError::PathExists;
        case kDiskFull: return ZevkError::NoDiskSpace;
        case kBadArguments: return ZevkError::InvalidArgument;
        default: return ZevkError::ObjectError;
    }
}

void LogObjectFailure(const char* format, const char* tag, const std::string& path, ObjLibError error) {
    ZevkLogError(format, tag, path, ObjLib_Err2String(error), error.value());
}

// Makes the object at `path`, of `size` bytes, replacing an existing one when `overwrite` is set.
ObjLibError ZevkFileObjCreate(const std::string& path, uint64_t size, const std::optional<std::string>& policy,
                              ObjLibObjClass objClass, ObjLibObjType objType, bool overwrite) {
    ObjLibError error;
    if (ObjDescLib_NeedsDescriptor(path)) {
        error = ObjDescLib_Create(path, policy, objClass, 0, size);
        if (error.Is(FileIOResult::Exists) && overwrite) {
            (void)ObjDescLib_Delete(path);
            error = ObjDescLib_Create(path, policy, objClass, 0, size);
        }
        if (!error.ok()) {
            ZevkLogDebug("%s: Failed to create descriptor '%s': %s (%I64x)", "ZevkFileObjCreateObject", path,
                         ObjLib_Err2String(error), error.value());
        }
    } else {
        ObjLibExtParams request;
        request.type = ObjLibObjType::File;
        request.objClass = objClass;
        ObjLibExtParams extParams;
        error = ObjLib_CreateExtParams(path, request, &extParams);
        if (!error.ok()) {
            ZevkLogDebug("%s: Failed to set create params for '%s': %s (%I64x)", "ZevkFileObjCreateFile", path,
                         ObjLib_Err2String(error), error.value());
        } else {
            ObjLibCreateParams params;
            params.path = path;
            params.action = overwrite ? FileIOOpenAction::CreateOrTruncate : FileIOOpenAction::CreateNew;
            params.flags = FileIOOpenFlag::Write;
            params.mode = kCreateMode;
            params.extParams = &extParams;
            error = ObjLib_Create(&params);
            if (!error.ok()) {
                ZevkLogDebug("%s: Failed to create file '%s': %s (%I64x)", "ZevkFileObjCreateFile", path,
                             ObjLib_Err2String(error), error.value());
            }
        }
    }
    (void)objType;
    if (!error.ok()) {
        LogObjectFailure("%s: Failed to create object '%s': %s (%I64x)", "ZevkFileObjCreate", path, error);
    }
    return error;
}

class ObjectFile final : public ZevkFile {
public:
    ZevkError OpenObject(const std::string& path, const ZevkOpenParams& params) {
        path_ = path;
        bool sourceSide = params.sourceSide;
        bool create = !params.sourceSide || params.size != 0;
        bool overwrite = params.flags.Has(ZevkTransferFlag::Overwrite);
        if (params.openOverride != nullptr) {
            ZevkLogDebug("%s: Using RAW file open flags (access=%x action=%x).", "ZevkFileObjOpen",
                         params.openOverride->access, params.openOverride->action);
            sourceSide = true;
            create = params.openOverride->action != 0;
            overwrite = true;
        }
        const FileIOOpenFlags access = sourceSide ? FileIOOpenFlags(FileIOOpenFlag::Read) : kFileIOReadWrite;
        if (create) {
            const ObjLibObjClass objClass = ObjDescLib_GetClassFromPath(path);
            lastError_ = ZevkFileObjCreate(path, params.size, params.policy, objClass,
                                           ObjDescLib_ClassToObjType(objClass), overwrite);
            if (!lastError_.ok()) {
                return Map(lastError_);
            }
        }
        if (ObjDescLib_NeedsDescriptor(path)) {
            lastError_ = ObjDescLib_Open(path, access, &object_);
        } else {
            ObjLibOpenParams open;
            open.path = path;
            open.flags = access;
            open.objClass = ObjDescLib_GetClassFromPath(path);
            lastError_ = ObjLib_Open(open, &object_);
            if (!lastError_.ok()) {
                LogObjectFailure("%s: Failed to open file '%s': %s (%I64x)", "ZevkFileObjOpenFile", path, lastError_);
            }
        }
        if (!lastError_.ok()) {
            LogObjectFailure("%s: Failed to open object '%s': %s (%I64x)", "ZevkFileObjOpenInt", path, lastError_);
            return Map(lastError_);
        }
        if (!params.sourceSide) {
            receiving_ = true;
            size_ = params.size;
            return ZevkError::Success;
        }
        return Stat(&size_, nullptr);
    }

    ZevkError Close() override {
        if (!object_) {
            return ZevkError::Success;
        }
        const ObjLibError error = ObjLib_Close(&object_);
        // The handle is gone either way, and an invalid one means that it was closed already.
        return error.errorClass() == ObjLibErrorClass::Invalid ? ZevkError::Success : Map(error);
    }

    int32_t Read(MutableByteView buffer) override {
        const uint64_t count = std::min<uint64_t>(buffer.size(), size_ - std::min(size_, position_));
        if (count == 0) {
            return 0;
        }
        lastError_ = ObjLib_ReadExact(object_, buffer.first(count), position_);
        if (!lastError_.ok()) {
            ZevkLogError("%s: Failed to read object '%s' @%I64u, %I64u bytes: %s (%I64x)", "ZevkFileObjRead", path_,
                         position_, count, ObjLib_Err2String(lastError_), lastError_.value());
            return -1;
        }
        position_ += count;
        return static_cast<int32_t>(count);
    }

    int32_t Write(ByteView data, const ZevkProgressCallback& /*progress*/) override {
        if (receiving_ && data.size() > size_ - position_) {
            refusal_ = Str_Format("the peer sent more than the %I64u bytes that it announced", size_);
            ZevkLogError("%s: %s of object '%s'", "ZevkFileObjWrite", refusal_, path_);
            return -1;
        }
        lastError_ = ObjLib_Write(object_, data, position_);
        if (!lastError_.ok()) {
            ZevkLogError("%s: Failed to write object '%s' @%I64u, %Iu bytes: %s (%I64x)", "ZevkFileObjWrite", path_,
                         position_, data.size(), ObjLib_Err2String(lastError_), lastError_.value());
            return -1;
        }
        position_ += data.size();
        return static_cast<int32_t>(data.size());
    }

    ZevkError Pread(MutableByteView buffer, uint64_t offset, ZevkIOCompletion completion, void* data) override {
        return Complete(ObjLib_Read(object_, buffer, offset), "read", offset, buffer.size(), completion, data);
    }

    ZevkError Pwrite(ByteView buffer, uint64_t offset, ZevkIOCompletion completion, void* data) override {
        return Complete(ObjLib_Write(object_, buffer, offset), "write", offset, buffer.size(), completion, data);
    }

    ZevkError Sync() override {
        const ObjLibError error = ObjLib_Sync(object_);
        if (!error.ok()) {
            LogObjectFailure("%s: Failed to sync file '%s': %s (%I64x)", "ZevkFileObjSync", path_, error);
            lastError_ = error;
        }
        return Map(error);
    }

    ZevkError Stat(uint64_t* size, uint64_t* spaceUsed) override {
        uint64_t found = 0;
        if (const ObjLibError error = ObjLib_GetSize(object_, &found); !error.ok()) {
            lastError_ = error;
            LogObjectFailure("%s: Failed to get object size '%s': %s (%I64x)", "ZevkFileObjStat", path_, error);
            return Map(error);
        }
        *size = found;
        if (spaceUsed != nullptr) {
            *spaceUsed = found;
        }
        return ZevkError::Success;
    }

    int32_t Progress() const override { return ZevkPercent(position_, size_); }

    std::string ErrorString(uint64_t* errorNumber) const override {
        if (errorNumber != nullptr) {
            *errorNumber = lastError_.value();
        }
        if (!refusal_.empty()) {
            return refusal_;
        }
        return ObjLib_Err2String(lastError_);
    }

    ZevkError FillInfo(ZevkFileInfo* info) override {
        info->size = info->spaceUsed = size_;
        return ZevkError::Success;
    }

    ZevkError Clone(const std::string& destination, const ZevkOpenParams& params,
                    const ZevkProgressCallback& progress) override;

    void* GetNativeHandle() override { return &object_; }

    ZevkError MapError() const override { return Map(lastError_); }

    // The bytes of an object are the bytes of its blocks.
    ZevkError StreamEnded(std::string* reason) const override {
        if (receiving_ && position_ < size_) {
            *reason = Str_Format("got %I64u of %I64u bytes", position_, size_);
            ZevkLogError("%s: %s of object '%s'", "ZevkFileObjWrite", *reason, path_);
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

    static ZevkError Map(ObjLibError error);

private:
    ZevkError Complete(ObjLibError error, const char* direction, uint64_t offset, uint64_t length,
                       ZevkIOCompletion completion, void* data) {
        if (!error.ok()) {
            lastError_ = error;
            ZevkLogError("%s: Failed to %s object @%I64u, %I64u bytes: %s (%I64x)", "ZevkFileObjIOCompl", direction,
                         offset, length, ObjLib_Err2String(error), error.value());
        }
        completion(data, Map(error), error.value());
        return Map(error);
    }

    ObjLibHandle object_;
    std::string path_;
    ObjLibError lastError_;
    uint64_t position_ = 0;
    uint64_t size_ = 0;
    bool receiving_ = false;
    std::string refusal_;  // why a block was refused that the object could have taken
};

ZevkError ObjectFile::Map(ObjLibError error) {
    const uint64_t detail = error.code();
    switch (error.errorClass()) {
        case ObjLibErrorClass::Success: return ZevkError::Success;
        case ObjLibErrorClass::AIOMgr:
            switch (detail) {
                case 0: return ZevkError::Success;
                case 2:
                case 3:
                case 11: return ZevkError::NoPermission;
                case 9: return ZevkError::InvalidRequest;
                default: return ZevkError::ObjectError;
            }
        case ObjLibErrorClass::FileIO:
        case ObjLibErrorClass::EncFile: return MapFileIODetail(detail);
        case ObjLibErrorClass::System: return MapSystemDetail(detail);
        case ObjLibErrorClass::ReadPastEnd:
        case ObjLibErrorClass::WritePastEnd:
        case ObjLibErrorClass::Unsupported:
        case ObjLibErrorClass::NotInitialized:
        case ObjLibErrorClass::Unknown: return ZevkError::InvalidRequest;
        case ObjLibErrorClass::ReadOnly: return ZevkError::NoPermission;
        case ObjLibErrorClass::Invalid: return ZevkError::InvalidArgument;
        case ObjLibErrorClass::UnsupportedVersion: return ZevkError::NotSupported;
        case ObjLibErrorClass::Cancelled: return ZevkError::Cancelled;
        default: return ZevkError::ObjectError;
    }
}

class ObjectFileOps final : public ZevkFileOps {
public:
    constexpr ObjectFileOps() : ZevkFileOps("object") {}

    ZevkError Open(const std::string& path, const char* /*passPhrase*/, const ZevkOpenParams& params,
                   std::unique_ptr<ZevkFile>* file, std::string* localName) const override {
        auto object = std::make_unique<ObjectFile>();
        const ZevkError error = object->OpenObject(path, params);
        if (Failed(error)) {
            return error;
        }
        if (!params.sourceSide) {
            *localName = path;
        }
        *file = std::move(object);
        return ZevkError::Success;
    }

    ZevkError Delete(const std::string& path) const override {
        const ObjLibError error = ObjDescLib_NeedsDescriptor(path) ? ObjDescLib_Delete(path) : ObjLib_Unlink(path);
        if (!error.ok()) {
            ZevkLogError("%s: Failed to unlink object '%s': '%s' (%I64x)", "ZevkFileObjDelete", path,
                         ObjLib_Err2String(error), error.value());
        }
        return ObjectFile::Map(error);
    }

    std::string ErrToString(uint64_t errorNumber) const override {
        return ObjLib_Err2String(ObjLibError::FromValue(errorNumber));
    }

    // Tells the store that holds the object behind a descriptor that it is about to move, and that it may.
    ZevkError PrepareForBindingChange(const std::string& path, void* hint,
                                      const ZevkProgressCallback& progress) const override;
};

constinit const ObjectFileOps objectFileOps;

ZevkError ObjectFileOps::PrepareForBindingChange(const std::string& path, void* hint,
                                                 const ZevkProgressCallback& progress) const {
    constexpr const char* kTag = "ZevkFileObjPrepareForBindingChange";
    if (!ObjDescLib_NeedsDescriptor(path)) {
        return ZevkError::Success;
    }
    std::string uri;
    ObjLibError error = ObjDescLib_ReadDescriptor(path, &uri);
    if (!error.ok()) {
        ZevkLogError("%s: Unable to get URI from descriptor : %s (%s).", kTag, path, ObjLib_Err2String(error));
    } else {
        const std::vector<std::string> paths{uri};
        ZevkObjProgress record{0, kPercentComplete, progress};
        const ObjLibProgress forward = [&record](uint64_t done, uint64_t /*total*/) {
            record.done = done;
            return ZevkObjProgressCbWrapper(&record);
        };
        const std::string_view hintText = hint != nullptr ? static_cast<const char*>(hint) : "";
        ObjLibBatchResult results;
        error = ObjLib_WendryHintBegin(paths, hintText, forward, &results);
        if (!ObjLib_IsBatchResultSuccess(error, {}, paths, results, "ObjLib_WendryHintBegin")) {
            ZevkLogDebug("%s: Failed to send begin hint for uri '%s'. Error: %s", kTag, uri, ObjLib_Err2String(error));
            error = error.ok() && !results.empty() ? results.front() : error;
        } else {
            results.clear();
            error = ObjLib_WendryHintComplete(paths, &results);
            if (!ObjLib_IsBatchResultSuccess(error, {}, paths, results, "ObjLib_WendryHintComplete")) {
                ZevkLogDebug("%s: Failed to send complete hint for uri '%s'. Error: %s", kTag, uri,
                             ObjLib_Err2String(error));
                error = error.ok() && !results.empty() ? results.front() : error;
            } else {
                error = {};
            }
        }
    }
    if (!error.ok()) {
        ZevkLogError("%s: PrepareForBindingChange failed on file '%s'. Error: %s", kTag, path,
                     ObjLib_Err2String(error));
    }
    return ObjectFile::Map(error);
}

ZevkError ObjectFile::Clone(const std::string& destination, const ZevkOpenParams& params,
                            const ZevkProgressCallback& progress) {
    ZevkObjProgress record{0, size_, progress};
    ObjLibCloneOptions options;
    options.size = size_;
    options.progress = [&record](uint64_t done, uint64_t /*total*/) {
        record.done = done;
        return ZevkObjProgressCbWrapper(&record);
    };
    const ObjLibObjType targetType = ObjDescLib_ClassToObjType(ObjDescLib_GetClassFromPath(destination));
    const ObjLibError native = ObjDescLib_Clone(path_, destination, params.policy, targetType, options);
    if (native.ok()) {
        return ZevkError::Success;
    }
    if (Map(native) != ZevkError::InvalidRequest) {
        ZevkLogError("%s: Failed to natively clone '%s': %s (%d)", "ZevkFileObjClone", path_,
                     Zevk_Err2String(Map(native)), Map(native));
    }
    std::unique_ptr<ZevkFile> target;
    std::string localName;
    if (const ZevkError error = objectFileOps.Open(destination, nullptr, params, &target, &localName); Failed(error)) {
        ZevkLogError("%s: Failed to open destination file '%s': %s (%d)", "ZevkFileObjClone", destination,
                     Zevk_Err2String(error), error);
        return error;
    }
    Bytes piece(kClonePieceSize);
    ZevkError result = ZevkError::Success;
    for (;;) {
        const int32_t count = Read(piece);
        if (count < 0) {
            result = MapError();
            break;
        }
        if (count == 0) {
            break;
        }
        if (target->Write(ByteView(piece).first(static_cast<size_t>(count)), progress) != count) {
            result = target->MapError();
            break;
        }
        if (!progress(Progress())) {
            result = ZevkError::Cancelled;
            break;
        }
    }
    const ZevkError closed = target->Close();
    if (Failed(result)) {
        (void)objectFileOps.Delete(localName);
        return result;
    }
    return closed;
}

}  // namespace

const ZevkFileOps& ZevkObjectFileOps() {
    return objectFileOps;
}

}  // namespace morvantile
