// The encrypted block file: a stream of bytes stored in blocks that are each encrypted and authenticated on their own,
// so that any range can be read or rewritten without touching the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/status.h"
#include "crypto/cipher.h"
#include "file/file_io.h"

namespace morvantile {

// The values below BadMagic are those of FileIOResult.
enum class NODISCARD EncFileResult : uint32_t {
    Success = 0,
    BadMagic = 12,
    BadVersion = 13,
    BadMac = 14,  // also what a wrong key gives
    NoMemory = 15,
    Corrupt = 16,
    Crypto = 17,
    NeedKey = 18,
};

constexpr EncFileResult EncFile_ResultFromFileIO(FileIOResult result) {
    return static_cast<EncFileResult>(result);
}

// The text with its catalogue id.
const char* EncFile_MsgError(EncFileResult result);

// An open file, for one thread at a time. Changes wait in a buffer of one block until a flush. It closes itself; call
// Close to learn whether that worked.
class EncFile {
public:
    EncFile(const EncFile&) = delete;
    EncFile& operator=(const EncFile&) = delete;
    virtual ~EncFile() = default;

    // Both move the position. A read that meets the end of the plaintext is Eof, with the bytes before it in `actual`.
    // A write past the end fills the gap with zeros.
    virtual EncFileResult Read(MutableByteView buffer, uint64_t* actual) = 0;
    virtual EncFileResult Write(ByteView data, uint64_t* actual) = 0;
    // Returns the new position, which may lie past the end.
    virtual std::optional<uint64_t> Seek(int64_t distance, FileIOSeekOrigin origin) = 0;

    virtual std::optional<uint64_t> GetSize() = 0;
    // Keeps the position. An encrypted file that shrinks does not give its blocks back.
    virtual EncFileResult SetLength(uint64_t length) = 0;
    // Hands the changes to the file, without syncing it.
    virtual EncFileResult Flush() = 0;
    // Flushes and closes. Whatever the result, nothing else may be called afterwards.
    EncFileResult Close();

    const FileIODescriptor& descriptor() const { return fd_; }

protected:
    explicit EncFile(FileIODescriptor fd) : fd_(std::move(fd)) {}

private:
    FileIODescriptor fd_;
};

// The file is always readable, and an empty one becomes an encrypted file. Without a key the calls go straight to the
// file, which must not be an encrypted one. `mode` is that of a new file; 0 stands for 0666.
EncFileResult EncFile_Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, uint32_t mode,
                           CryptoKeyRef key, std::unique_ptr<EncFile>* file);

}  // namespace morvantile
