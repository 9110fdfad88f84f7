#include "transfer/raw_file.h"

#include "file/file.h"
#include "net/zevk/log.h"
#include "transfer/clone_copy.h"

namespace morvantile {
namespace {

// The access and action of an open, from the override or from the side.
struct RawOpenMode {
    FileIOOpenFlags access;
    FileIOOpenAction action;
};

RawOpenMode ChooseOpenMode(const ZevkOpenParams& params) {
    if (params.openOverride != nullptr) {
        return {FileIOOpenFlags::FromBits(params.openOverride->access),
                static_cast<FileIOOpenAction>(params.openOverride->action)};
    }
    if (params.sourceSide) {
        FileIOOpenFlags access = FileIOOpenFlag::Read;
        if (params.flags.Has(ZevkTransferFlag::LockSource)) {
            access |= FileIOOpenFlag::Lock;
        }
        return {access, FileIOOpenAction::OpenExisting};
    }
    // A link at the destination leads to some other file, which a received file never replaces.
    return {kFileIOReadWrite | FileIOOpenFlag::NoFollow, params.flags.Has(ZevkTransferFlag::Overwrite)
                                                             ? FileIOOpenAction::CreateOrTruncate
                                                             : FileIOOpenAction::CreateNew};
}

class RawFile final : public ZevkFile {
public:
    // Opens the file; a failure is kept for ErrorString.
    ZevkError OpenFile(const std::string& path, const ZevkOpenParams& params) {
        const RawOpenMode mode = ChooseOpenMode(params);
        lastResult_ = FileIO_Open(path, mode.access, mode.action, &fd_);
        if (Failed(lastResult_)) {
            ZevkLogDebug("%s: failed to open: %s.", "ZevkFileRawOpen", FileIO_ErrorString(lastResult_));
            return ZevkMapFileIOResult(lastResult_);
        }
        if (!params.sourceSide) {
            receiving_ = true;
            size_ = params.size;
        } else if (const std::optional<uint64_t> size = FileIO_GetSize(fd_)) {
            size_ = *size;
        } else {
            ZevkLogDebug("%s: Failed to get file size", "ZevkFileRawOpen");
        }
        return ZevkError::Success;
    }

    ZevkError Close() override {
        if (FileIO_IsValid(fd_) && Failed(FileIO_Close(fd_))) {
            ZevkLogError("ZevkFileRawClose: Close error.");
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

    int32_t Read(MutableByteView buffer) override {
        uint64_t actual = 0;
        lastResult_ = FileIO_Read(fd_, buffer, &actual);
        if (lastResult_ == FileIOResult::Eof) {
            ZevkLogDebug("%s: got eof! bytes left = %Iu", "ZevkFileRawRead", actual);
        } else if (Failed(lastResult_)) {
            ZevkLogDebug("%s: read error %s.", "ZevkFileRawRead", FileIO_ErrorString(lastResult_));
            return -1;
        }
        position_ += actual;
        return static_cast<int32_t>(actual);
    }

    int32_t Write(ByteView data, const ZevkProgressCallback& /*progress*/) override {
        if (receiving_ && data.size() > size_ - position_) {
            refusal_ = Str_Format("the peer sent more than the %I64u bytes that it announced", size_);
            ZevkLogError("%s: %s", "ZevkFileRawWrite", refusal_);
            return -1;
        }
        lastResult_ = FileIO_Write(fd_, data);
        if (Failed(lastResult_)) {
            ZevkLogDebug("%s: write error %s.", "ZevkFileRawWrite", FileIO_ErrorString(lastResult_));
            return -1;
        }
        position_ += data.size();
        return static_cast<int32_t>(data.size());
    }

    ZevkError Pread(MutableByteView buffer, uint64_t offset, ZevkIOCompletion completion, void* data) override {
        lastResult_ = FileIO_Pread(fd_, buffer, offset);
        if (Failed(lastResult_)) {
            ZevkLogDebug("ZevkFileRawPread: pread error %s.", FileIO_ErrorString(lastResult_));
        }
        return Complete(completion, data);
    }

    ZevkError Pwrite(ByteView buffer, uint64_t offset, ZevkIOCompletion completion, void* data) override {
        lastResult_ = FileIO_Pwrite(fd_, buffer, offset);
        if (Failed(lastResult_)) {
            ZevkLogDebug("ZevkFileRawPwrite: pwrite error %s.", FileIO_ErrorString(lastResult_));
        }
        return Complete(completion, data);
    }

    ZevkError Sync() override {
        if (!FileIO_IsValid(fd_)) {
            ZevkLogError("%s: File sync failed because handle was invalid.", "ZevkFileRawSync");
            return ZevkError::InvalidArgument;
        }
        if (const FileIOResult result = FileIO_Sync(fd_); Failed(result)) {
            ZevkLogError("%s: Raw file sync failed: %d", "ZevkFileRawSync", result);
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

    ZevkError Stat(uint64_t* size, uint64_t* spaceUsed) override {
        const std::optional<uint64_t> found = FileIO_GetSize(fd_);
        if (!found) {
            ZevkLogDebug("%s: Failed to get file size", "ZevkFileRawStat");
            return ZevkError::FileError;
        }
        *size = *spaceUsed = *found;
        return ZevkError::Success;
    }

    int32_t Progress() const override { return ZevkPercent(position_, size_); }

    std::string ErrorString(uint64_t* errorNumber) const override {
        if (errorNumber != nullptr) {
            *errorNumber = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(lastResult_)));
        }
        if (!refusal_.empty()) {
            return refusal_;
        }
        return FileIO_ErrorString(lastResult_);
    }

    ZevkError FillInfo(ZevkFileInfo* info) override {
        info->size = info->spaceUsed = size_;
        return ZevkError::Success;
    }

    ZevkError Clone(const std::string& destination, const ZevkOpenParams& params,
                    const ZevkProgressCallback& progress) override {
        return ZevkCloneByCopy(*this, ZevkRawFileOps(), destination, params, progress);
    }

    void* GetNativeHandle() override { return this; }

    ZevkError MapError() const override { return ZevkMapFileIOResult(lastResult_); }

    // The bytes of a raw file are the bytes of its blocks.
    ZevkError StreamEnded(std::string* reason) const override {
        if (receiving_ && position_ < size_) {
            *reason = Str_Format("got %I64u of %I64u bytes", position_, size_);
            ZevkLogError("%s: %s", "ZevkFileRawWrite", *reason);
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

private:
    ZevkError Complete(ZevkIOCompletion completion, void* data) const {
        completion(data, ZevkMapFileIOResult(lastResult_), static_cast<uint32_t>(lastResult_));
        return ZevkMapFileIOResult(lastResult_);
    }

    FileIODescriptor fd_;
    FileIOResult lastResult_ = FileIOResult::Success;
    uint64_t position_ = 0;
    uint64_t size_ = 0;
    bool receiving_ = false;
    std::string refusal_;  // why a block was refused that the file could have taken
};

class RawFileOps final : public ZevkFileOps {
public:
    constexpr RawFileOps() : ZevkFileOps("raw") {}

    ZevkError Open(const std::string& path, const char* /*passPhrase*/, const ZevkOpenParams& params,
                   std::unique_ptr<ZevkFile>* file, std::string* localName) const override {
        auto raw = std::make_unique<RawFile>();
        const ZevkError error = raw->OpenFile(path, params);
        if (!Failed(error) && !params.sourceSide) {
            *localName = path;
        }
        *file = std::move(raw);
        return error;
    }

    ZevkError Delete(const std::string& path) const override {
        if (Failed(File_Unlink(path))) {
            ZevkLogError("Failed to delete binary file '%s'", path);
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

    std::string ErrToString(uint64_t errorNumber) const override {
        return FileIO_ErrorString(static_cast<FileIOResult>(errorNumber));
    }
};

constinit const RawFileOps rawFileOps;

}  // namespace

const ZevkFileOps& ZevkRawFileOps() {
    return rawFileOps;
}

ZevkError ZevkMapFileIOResult(FileIOResult result) {
    switch (result) {
        case FileIOResult::Success: return ZevkError::Success;
        case FileIOResult::Exists: return ZevkError::WouldOverwrite;
        case FileIOResult::NotFound: return ZevkError::FileMissing;
        case FileIOResult::NoPermission: return ZevkError::NoPermission;
        case FileIOResult::NameTooLong: return ZevkError::InvalidArgument;
        case FileIOResult::NoSpace: return ZevkError::NoDiskSpace;
        default: return ZevkError::FileError;
    }
}

}  // namespace morvantile
