#include "file/file_stream.h"

#include "base/arithmetic.h"
#include "base/err.h"
#include "base/log.h"
#include "base/status.h"

namespace morvantile {
namespace {

constexpr size_t kStreamBufferSize = 64 * kKiB;
constexpr size_t kFirstLineRoom = kKiB;
constexpr size_t kMaxLineRoomStep = 256 * kKiB;

// `next` yields bytes as FileStream::Get does.
template <typename Source>
ReadLineResult ReadLine(Source next, size_t maxLength, std::string* line) {
    line->clear();
    for (size_t room = kFirstLineRoom;;) {
        const int c = next();
        if (c == FileStream::kError) {
            return ReadLineResult::Error;
        }
        if (c == FileStream::kEnd || c == '\n' || c == '\r') {
            return c == FileStream::kEnd && line->empty() ? ReadLineResult::EndOfFile : ReadLineResult::Line;
        }
        line->push_back(static_cast<char>(c));
        if (line->size() == room) {
            if (maxLength != 0 && room > maxLength) {
                platform::SetLastError(SystemError::InsufficientBuffer);
                return ReadLineResult::Error;
            }
            room += std::min(room, kMaxLineRoomStep);
        }
    }
}

}  // namespace

FileStream::FileStream(FileIODescriptor fd, bool textMode) : fd_(std::move(fd)), textMode_(textMode) {}

FileStream::~FileStream() {
    const platform::PreserveLastError preserve;
    static_cast<void>(Flush());
}

std::optional<FileStream> FileStream::StandardInput() {
    platform::File input;
    if (Failed(platform::File::DuplicateStandardInput(&input))) {
        return std::nullopt;
    }
    return FileStream(FileIO_CreateFD(std::move(input), FileIOOpenFlag::Read), true);
}

int FileStream::Peek() {
    if (consumed_ == input_.size()) {
        if (!Flush()) {
            return kError;
        }
        input_.resize(kStreamBufferSize);
        const IOVecEntry entry = {input_.data(), input_.size()};
        size_t count = 0;
        const SystemError error = fd_.handle.Transfer(platform::Direction::Read, {&entry, 1}, std::nullopt, &count);
        input_.resize(count);
        consumed_ = 0;
        if (count == 0) {
            return Failed(error) ? kError : kEnd;
        }
    }
    return input_[consumed_];
}

int FileStream::Get() {
    const int c = Peek();
    if (c < 0) {
        return c;
    }
    ++consumed_;
    if (c == '\r' && textMode_ && Peek() == '\n') {
        return input_[consumed_++];
    }
    return c;
}

bool FileStream::DropReadAhead() {
    const auto unread = static_cast<int64_t>(input_.size() - consumed_);
    input_.clear();
    consumed_ = 0;
    return unread == 0 || FileIO_Seek(fd_, -unread, FileIOSeekOrigin::Current).has_value();
}

bool FileStream::Write(std::string_view text) {
    if (!DropReadAhead()) {
        return false;
    }
    output_.insert(output_.end(), text.begin(), text.end());
    return output_.size() < kStreamBufferSize || Flush();
}

bool FileStream::Flush() {
    uint64_t written = 0;
    const FileIOResult result = FileIO_Write(fd_, output_, &written);
    // What could not be written stays, so that the close reports it too.
    output_.erase(output_.begin(), output_.begin() + static_cast<ptrdiff_t>(written));
    return !Failed(result);
}

std::optional<uint64_t> FileStream::Seek(int64_t distance, FileIOSeekOrigin origin) {
    return Flush() && DropReadAhead() ? FileIO_Seek(fd_, distance, origin) : std::nullopt;
}

bool FileStream::Close() {
    const bool flushed = Flush();
    output_.clear();
    return !Failed(FileIO_Close(fd_)) && flushed;
}

std::optional<FileStream> Posix_Fopen(const std::string& path, std::string_view mode) {
    const auto has = [mode](char letter) { return mode.find(letter) != std::string_view::npos; };
    FileIOOpenFlags flags = FileIOOpenFlag::Read;
    FileIOOpenAction action = FileIOOpenAction::OpenExisting;
    if (mode.starts_with('w')) {
        flags = FileIOOpenFlag::Write;
        action = has('x') ? FileIOOpenAction::CreateNew : FileIOOpenAction::CreateOrTruncate;
    } else if (mode.starts_with('a')) {
        flags = FileIOOpenFlag::Write | FileIOOpenFlag::Append;
        action = FileIOOpenAction::OpenOrCreate;
    } else if (!mode.starts_with('r')) {
        platform::SetLastError(SystemError::InvalidParameter);
        return std::nullopt;
    }
    FileIODescriptor fd;
    if (Failed(FileIO_Open(path, has('+') ? flags | kFileIOReadWrite : flags, action, &fd))) {
        return std::nullopt;
    }
    return FileStream(std::move(fd), !has('b'));
}

std::optional<FileStream> FileIO_DescriptorToStream(const FileIODescriptor& fd, bool textMode) {
    platform::File copy;
    if (Failed(fd.handle.Duplicate(&copy))) {
        Log("%s: DuplicateHandle failed: %s.\n", "FileIO_DescriptorToStream", Err_ErrString());
        return std::nullopt;
    }
    return FileStream(FileIO_CreateFD(std::move(copy), fd.flags & kFileIOReadWrite), textMode);
}

ReadLineResult Util_ReadLine(FileStream& stream, size_t maxLength, std::string* line) {
    return ReadLine([&] { return stream.Get(); }, maxLength, line);
}

ReadLineResult Util_ReadLine(std::string_view* text, size_t maxLength, std::string* line) {
    const auto next = [text]() -> int {
        if (text->empty()) {
            return FileStream::kEnd;
        }
        const auto byte = static_cast<uint8_t>(text->front());
        text->remove_prefix(1);
        return byte;
    };
    return ReadLine(next, maxLength, line);
}

}  // namespace morvantile
