#include "transfer/text_file.h"

#include "base/err.h"
#include "file/file.h"
#include "file/file_stream.h"
#include "net/zevk/log.h"
#include "transfer/clone_copy.h"

namespace morvantile {
namespace {

// The kind's own numbers of its last line read, which ErrToString turns into text.
enum class TextResult : uint64_t { Error = 0, EndOfFile = 1, Line = 2 };

const char* TextResultString(uint64_t result) {
    switch (result) {
        case static_cast<uint64_t>(TextResult::Error): return "Generic file IO error";
        case static_cast<uint64_t>(TextResult::EndOfFile): return "End of file";
        default: return "Success";
    }
}

class TextFile final : public ZevkFile {
public:
    explicit TextFile(const ZevkOpenParams& params)
        : size_(params.size),
          announced_(params.sourceSide ? 0 : params.size),
          receiving_(!params.sourceSide),
          windowsLineEnds_(params.flags.Has(ZevkTransferFlag::CrLf)) {}

    ZevkError OpenFile(const std::string& path, const ZevkOpenParams& params) {
        ZevkLogDebug("%s: Converting to %s", "ZevkFileTxtOpen", windowsLineEnds_ ? "windows" : "unix");
        if (std::optional<FileStream> opened = OpenStream(path, params)) {
            stream_.emplace(std::move(*opened));
        } else {
            ZevkLogError("%s: failed to open: %s", "ZevkFileTxtOpen", Err_ErrString());
            lastResult_ = TextResult::Error;
            if (!params.sourceSide && !params.flags.Has(ZevkTransferFlag::Overwrite) && File_Exists(path)) {
                return ZevkError::WouldOverwrite;
            }
            return ZevkError::FileError;
        }
        if (params.sourceSide) {
            if (Failed(Measure())) {
                return ZevkError::Success;
            }
            ZevkLogDebug("Filesize = %I64d", size_);
        }
        return ZevkError::Success;
    }

    ZevkError Close() override {
        if (!stream_) {
            return ZevkError::Success;
        }
        const bool closed = stream_->Close();
        stream_.reset();
        if (!closed) {
            ZevkLogError("%s: failed to close: %s", "ZevkFileTxtClose", Err_ErrString());
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

    int32_t Read(MutableByteView buffer) override {
        std::string line;
        const ReadLineResult result = Util_ReadLine(*stream_, buffer.size(), &line);
        if (result == ReadLineResult::EndOfFile) {
            lastResult_ = TextResult::EndOfFile;
            ZevkLogDebug("%s: got eof!", "ZevkFileTxtRead");
            return 0;
        }
        if (result == ReadLineResult::Error || line.size() + 1 >= buffer.size()) {
            lastResult_ = TextResult::Error;
            if (result == ReadLineResult::Error && platform::LastError() != SystemError::InsufficientBuffer) {
                ZevkLogError("%s: read failed!", "ZevkFileTxtRead");
            } else {
                ZevkLogError("%s: line too long (not a text file?)!", "ZevkFileTxtRead");
            }
            return -1;
        }
        lastResult_ = TextResult::Line;
        position_ += line.size();
        std::copy(line.begin(), line.end(), buffer.begin());
        buffer[line.size()] = '\n';
        return static_cast<int32_t>(line.size() + 1);
    }

    int32_t Write(ByteView data, const ZevkProgressCallback& /*progress*/) override {
        if (data.empty()) {
            return 0;
        }
        if (!WithinAnnouncement(data)) {
            refusal_ = Str_Format("the peer sent more than the %I64u bytes that it announced", announced_);
            ZevkLogError("%s: %s", "ZevkFileTxtWrite", refusal_);
            lastResult_ = TextResult::Error;
            return -1;
        }
        // A sender ends each line with one "\n", which becomes this file's line end; a block that does not end in one
        // holds no line end, and its bytes are written as they came.
        if (data.back() != '\n') {
            if (!stream_->Write(AsText(data))) {
                ZevkLogError("%s: only wrote %Id of %Id", "ZevkFileTxtWrite", 0, data.size());
                return -1;
            }
            position_ += data.size();
            received_ += data.size();
            return static_cast<int32_t>(data.size());
        }
        if (!WriteLine(AsText(data.first(data.size() - 1)))) {
            return -1;
        }
        received_ += data.size();
        ++linesReceived_;
        return static_cast<int32_t>(data.size());
    }

    // A line comes as its text and one line end, where the sender's file may hold two bytes of line end or none; so a
    // whole stream brings at least the announced size less one byte for each line.
    ZevkError StreamEnded(std::string* reason) const override {
        if (received_ + linesReceived_ < announced_) {
            *reason =
                Str_Format("got %I64u bytes in %I64u lines of %I64u bytes", received_, linesReceived_, announced_);
            ZevkLogError("%s: %s", "ZevkFileTxtWrite", *reason);
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

    // Whether `data`, following what came before, stays within the size that the peer announced. A sender's line end
    // may be two bytes or one, and its last line may have none, to which it gives the one "\n" that ends every block
    // of a line: so the stream may bring one byte more than the file held, and only as the end of that line.
    bool WithinAnnouncement(ByteView data) const {
        const uint64_t total = received_ + data.size();
        return !receiving_ || total <= announced_ || (total == announced_ + 1 && data.back() == '\n');
    }

    // Writes `text` and the line end of this file.
    bool WriteLine(std::string_view text) {
        if (!stream_->Write(text)) {
            ZevkLogError("%s: only wrote %Id of %Id", "ZevkFileTxtWrite", 0, text.size());
            return false;
        }
        if (!stream_->Write(windowsLineEnds_ ? "\r\n" : "\n")) {
            ZevkLogError("%s: error writing eol: %s", "ZevkFileTxtWrite", Err_ErrString());
            return false;
        }
        position_ += text.size();
        return true;
    }

    ZevkError Pread(MutableByteView /*buffer*/, uint64_t /*offset*/, ZevkIOCompletion /*completion*/,
                    void* /*data*/) override {
        return ZevkError::NotSupported;
    }

    ZevkError Pwrite(ByteView /*data*/, uint64_t /*offset*/, ZevkIOCompletion /*completion*/, void* /*data*/) override {
        return ZevkError::NotSupported;
    }

    ZevkError Sync() override {
        (void)stream_->Flush();
        return ZevkError::Success;
    }

    ZevkError Stat(uint64_t* size, uint64_t* spaceUsed) override {
        if (!stream_) {
            return ZevkError::FileError;
        }
        RETURN_IF_ERROR(Measure());
        *size = *spaceUsed = size_;
        return ZevkError::Success;
    }

    int32_t Progress() const override { return size_ == 0 ? kPercentComplete : ZevkPercent(position_, size_); }

    std::string ErrorString(uint64_t* errorNumber) const override {
        if (errorNumber != nullptr) {
            *errorNumber = static_cast<uint64_t>(lastResult_);
        }
        if (!refusal_.empty()) {
            return refusal_;
        }
        return TextResultString(static_cast<uint64_t>(lastResult_));
    }

    ZevkError FillInfo(ZevkFileInfo* info) override {
        info->size = info->spaceUsed = size_;
        return ZevkError::Success;
    }

    ZevkError Clone(const std::string& destination, const ZevkOpenParams& params,
                    const ZevkProgressCallback& progress) override {
        return ZevkCloneByCopy(*this, ZevkTextFileOps(), destination, params, progress);
    }

    void* GetNativeHandle() override { return stream_ ? &*stream_ : nullptr; }

    ZevkError MapError() const override { return ZevkError::FileError; }

private:
    // The stream of the file at `path`: the one sent, read as it is, or the one received, made anew.
    static std::optional<FileStream> OpenStream(const std::string& path, const ZevkOpenParams& params) {
        if (params.openOverride != nullptr) {
            return Posix_Fopen(path, params.openOverride->mode);
        }
        if (params.sourceSide) {
            // Text mode reads CR LF as one line end, as it is meant.
            return Posix_Fopen(path, "r");
        }
        // A link at the destination leads to some other file, which a received file never replaces.
        FileIODescriptor fd;
        if (Failed(FileIO_Open(path, FileIOOpenFlag::Write | FileIOOpenFlag::NoFollow,
                               params.flags.Has(ZevkTransferFlag::Overwrite) ? FileIOOpenAction::CreateOrTruncate
                                                                             : FileIOOpenAction::CreateNew,
                               &fd))) {
            return std::nullopt;
        }
        return FileStream(std::move(fd), false);
    }

    // The stream's size, from its end; its position is kept.
    ZevkError Measure() {
        const std::optional<uint64_t> position = stream_->Seek(0, FileIOSeekOrigin::Current);
        if (!position) {
            ZevkLogError("Failed to get current position: %s", Err_ErrString());
            return ZevkError::FileError;
        }
        const std::optional<uint64_t> end = stream_->Seek(0, FileIOSeekOrigin::End);
        if (!end) {
            ZevkLogError("Failed to seek to end: %s", Err_ErrString());
            return ZevkError::FileError;
        }
        if (!stream_->Seek(static_cast<int64_t>(*position), FileIOSeekOrigin::Begin)) {
            ZevkLogError("Failed to restore file position: %s", Err_ErrString());
            return ZevkError::FileError;
        }
        size_ = *end;
        return ZevkError::Success;
    }

    std::optional<FileStream> stream_;
    TextResult lastResult_ = TextResult::Line;
    uint64_t position_ = 0;
    uint64_t size_;
    uint64_t announced_;  // by the peer, of a file received
    uint64_t received_ = 0;
    uint64_t linesReceived_ = 0;
    bool receiving_;
    bool windowsLineEnds_;
    std::string refusal_;  // why a block was refused that the file could have taken
};

class TextFileOps final : public ZevkFileOps {
public:
    constexpr TextFileOps() : ZevkFileOps("text") {}

    ZevkError Open(const std::string& path, const char* /*passPhrase*/, const ZevkOpenParams& params,
                   std::unique_ptr<ZevkFile>* file, std::string* localName) const override {
        auto text = std::make_unique<TextFile>(params);
        const ZevkError error = text->OpenFile(path, params);
        if (!Failed(error) && !params.sourceSide) {
            *localName = path;
        }
        *file = std::move(text);
        return error;
    }

    ZevkError Delete(const std::string& path) const override {
        if (Failed(File_Unlink(path))) {
            ZevkLogError("Failed to delete text file '%s'", path);
            return ZevkError::FileError;
        }
        return ZevkError::Success;
    }

    std::string ErrToString(uint64_t errorNumber) const override { return TextResultString(errorNumber); }
};

constinit const TextFileOps textFileOps;

}  // namespace

const ZevkFileOps& ZevkTextFileOps() {
    return textFileOps;
}

}  // namespace morvantile
