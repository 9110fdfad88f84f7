// Buffered, sequential access to a file, mostly for text that is read or written line by line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "base/status.h"
#include "file/file_io.h"

namespace morvantile {

// A stream in text mode reads CR LF as LF; nothing is changed on writing. Positions count the bytes of the file.
// Every failure leaves its reason in the thread's last error.
class FileStream {
public:
    static constexpr int kEnd = -1;
    static constexpr int kError = -2;

    FileStream(FileIODescriptor fd, bool textMode);
    FileStream(FileStream&&) noexcept = default;
    ~FileStream();

    // Text mode, on a duplicate of the process's standard input.
    static std::optional<FileStream> StandardInput();

    // The next byte, kEnd or kError.
    int Get();

    [[nodiscard]] bool Write(std::string_view text);
    [[nodiscard]] bool Flush();

    // Returns the new position.
    std::optional<uint64_t> Seek(int64_t distance, FileIOSeekOrigin origin);

    // Flushes and closes. The destructor does the same but cannot report a failure.
    [[nodiscard]] bool Close();

private:
    int Peek();
    [[nodiscard]] bool DropReadAhead();

    FileIODescriptor fd_;
    bool textMode_;
    SecretBytes input_;  // dictionaries are read this way, and their values may be secret
    size_t consumed_ = 0;
    Bytes output_;
};

// `mode` is that of fopen: "r", "w" or "a", then "+" for both directions, "b" for binary and "x" for a new file only.
std::optional<FileStream> Posix_Fopen(const std::string& path, std::string_view mode);

// A stream on a duplicate of the descriptor's handle. The two share their position but are closed separately.
std::optional<FileStream> FileIO_DescriptorToStream(const FileIODescriptor& fd, bool textMode);

enum class NODISCARD ReadLineResult { Error, EndOfFile, Line };

// Reads up to the next CR or LF, which is consumed and not stored. `maxLength`, unless 0, is tested only where a
// growing buffer would fill up, so a limit of 8192 lets lines of up to 16383 bytes pass.
ReadLineResult Util_ReadLine(FileStream& stream, size_t maxLength, std::string* line);

// The same on text in memory, which is moved past the line. CR LF is a line and then an empty one.
ReadLineResult Util_ReadLine(std::string_view* text, size_t maxLength, std::string* line);

}  // namespace morvantile
