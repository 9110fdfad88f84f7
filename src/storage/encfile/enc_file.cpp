#include "storage/encfile/enc_file.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/arithmetic.h"
#include "base/catalogue.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/secret.h"
#include "base/status.h"
#include "crypto/random.h"
#include "storage/encfile/block_store.h"

namespace morvantile {
namespace {

constexpr uint64_t kMaxFileSize = std::numeric_limits<int64_t>::max();

// A file opened without a key.
class PlainFile final : public EncFile {
public:
    explicit PlainFile(FileIODescriptor fd) : EncFile(std::move(fd)) {}

    EncFileResult Read(MutableByteView buffer, uint64_t* actual) override {
        return EncFile_ResultFromFileIO(FileIO_Read(descriptor(), buffer, actual));
    }
    EncFileResult Write(ByteView data, uint64_t* actual) override {
        return EncFile_ResultFromFileIO(FileIO_Write(descriptor(), data, actual));
    }
    std::optional<uint64_t> Seek(int64_t distance, FileIOSeekOrigin origin) override {
        return FileIO_Seek(descriptor(), distance, origin);
    }
    std::optional<uint64_t> GetSize() override { return FileIO_GetSize(descriptor()); }
    EncFileResult SetLength(uint64_t length) override {
        return EncFile_ResultFromFileIO(FileIO_Truncate(descriptor(), length));
    }
    EncFileResult Flush() override { return EncFileResult::Success; }
};

class EncryptedFile final : public EncFile {
public:
    EncryptedFile(FileIODescriptor fd, CryptoKeyRef key, const EncFileHeader& header, const CipherBlock& firstIv)
        : EncFile(std::move(fd)),
          store_(descriptor(), std::move(key), header, firstIv),
          header_(header),
          buffer_(header.dataSize) {}

    ~EncryptedFile() override {
        if (FileIO_IsValid(descriptor())) {
            static_cast<void>(Flush());
        }
    }

    EncFileResult WriteHeader() { return store_.Write(kEncFileHeaderBlock, BytesOf(header_)); }
    EncFileResult AuthenticateHeader() { return store_.Read(kEncFileHeaderBlock, buffer_); }

    EncFileResult Read(MutableByteView buffer, uint64_t* actual) override;
    EncFileResult Write(ByteView data, uint64_t* actual) override;
    std::optional<uint64_t> Seek(int64_t distance, FileIOSeekOrigin origin) override;
    std::optional<uint64_t> GetSize() override { return length(); }
    EncFileResult SetLength(uint64_t newLength) override;
    EncFileResult Flush() override;

private:
    uint64_t length() const { return header_.length; }
    uint64_t dataSize() const { return buffer_.size(); }
    uint64_t BlockOf(uint64_t position) const { return position / dataSize() + 1; }
    uint64_t BlocksInUse() const { return DivideRoundingUp(length(), dataSize()) + 1; }
    // The buffer from `position` on, which lies in the block that it holds.
    MutableByteView BufferFrom(uint64_t position) { return MutableByteView(buffer_).subspan(position % dataSize()); }

    void StoreLength(uint64_t newLength);
    EncFileResult WriteBack();
    EncFileResult Load(uint64_t block);
    EncFileResult Hold(uint64_t block);
    EncFileResult HoldForWriting(uint64_t block, bool wholeBlock);
    EncFileResult Shrink(uint64_t newLength);
    EncFileResult Grow(uint64_t newLength);

    EncFileBlockStore store_;
    EncFileHeader header_;
    bool headerDirty_ = false;
    uint64_t position_ = 0;

    // The plaintext of one data block, with zeros past the length of the file.
    SecretBytes buffer_;
    std::optional<uint64_t> heldBlock_;
    bool bufferDirty_ = false;
};

void EncryptedFile::StoreLength(uint64_t newLength) {
    header_.length = newLength;
    headerDirty_ = true;
}

EncFileResult EncryptedFile::WriteBack() {
    if (heldBlock_ && bufferDirty_) {
        RETURN_IF_ERROR(store_.Write(*heldBlock_, buffer_));
    }
    bufferDirty_ = false;
    return EncFileResult::Success;
}

// Replaces a buffer that is clean.
EncFileResult EncryptedFile::Load(uint64_t block) {
    heldBlock_.reset();
    RETURN_IF_ERROR(store_.Read(block, buffer_));
    if (block == BlockOf(length())) {
        std::ranges::fill(BufferFrom(length()), 0);
    }
    heldBlock_ = block;
    return EncFileResult::Success;
}

EncFileResult EncryptedFile::Hold(uint64_t block) {
    if (heldBlock_ == block) {
        return EncFileResult::Success;
    }
    RETURN_IF_ERROR(WriteBack());
    return Load(block);
}

EncFileResult EncryptedFile::HoldForWriting(uint64_t block, bool wholeBlock) {
    constexpr const char* kFunction = "EncFile_Write";
    if (heldBlock_ == block) {
        return EncFileResult::Success;
    }
    if (const EncFileResult result = WriteBack(); Failed(result)) {
        Log("%s: error 1.\n", kFunction);
        return result;
    }
    heldBlock_.reset();
    if (block >= BlocksInUse()) {
        for (uint64_t missing = BlocksInUse(); missing < block; ++missing) {
            if (const EncFileResult result = store_.Write(missing, {}); Failed(result)) {
                Log("%s: error 2.\n", kFunction);
                return result;
            }
        }
        std::ranges::fill(buffer_, 0);
    } else if (!wholeBlock) {
        if (const EncFileResult result = Load(block); Failed(result)) {
            Log("%s: error 3.\n", kFunction);
            return result;
        }
    }
    heldBlock_ = block;
    return EncFileResult::Success;
}

EncFileResult EncryptedFile::Read(MutableByteView buffer, uint64_t* actual) {
    *actual = 0;
    while (*actual < buffer.size()) {
        if (position_ >= length()) {
            return EncFile_ResultFromFileIO(FileIOResult::Eof);
        }
        RETURN_IF_ERROR(Hold(BlockOf(position_)));
        const ByteView held = BufferFrom(position_);
        const uint64_t count = std::min({buffer.size() - *actual, held.size(), length() - position_});
        std::ranges::copy(held.first(count), buffer.subspan(*actual).begin());
        *actual += count;
        position_ += count;
    }
    return EncFileResult::Success;
}

EncFileResult EncryptedFile::Write(ByteView data, uint64_t* actual) {
    *actual = 0;
    const uint64_t maxLength = (kMaxFileSize / header_.BlockSize() - 1) * dataSize();
    if (!data.empty() && !RangeFits(position_, data.size(), maxLength)) {
        return EncFile_ResultFromFileIO(FileIOResult::FileTooBig);
    }
    while (*actual < data.size()) {
        const MutableByteView room = BufferFrom(position_);
        const uint64_t count = std::min(data.size() - *actual, room.size());
        RETURN_IF_ERROR(HoldForWriting(BlockOf(position_), count == dataSize()));
        std::ranges::copy(data.subspan(*actual, count), room.begin());
        bufferDirty_ = true;
        *actual += count;
        position_ += count;
        if (position_ > length()) {
            StoreLength(position_);
        }
    }
    return EncFileResult::Success;
}

std::optional<uint64_t> EncryptedFile::Seek(int64_t distance, FileIOSeekOrigin origin) {
    uint64_t base = 0;
    switch (origin) {
        case FileIOSeekOrigin::Begin: break;
        case FileIOSeekOrigin::Current: base = position_; break;
        case FileIOSeekOrigin::End: base = length(); break;
        default: NOT_REACHED();
    }
    const auto step = static_cast<uint64_t>(distance);
    const std::optional<uint64_t> target = distance < 0 ? base - std::min(base, -step) : CheckedAdd(base, step);
    if (!target) {
        platform::SetLastError(SystemError::ArithmeticOverflow);
        return std::nullopt;
    }
    position_ = *target;
    return target;
}

EncFileResult EncryptedFile::Shrink(uint64_t newLength) {
    // The stored block must lose its tail too, or growing past it would bring the old bytes back.
    if (newLength % dataSize() != 0) {
        RETURN_IF_ERROR(Hold(BlockOf(newLength)));
        std::ranges::fill(BufferFrom(newLength), 0);
        bufferDirty_ = true;
    }
    StoreLength(newLength);
    if (heldBlock_ >= BlocksInUse()) {
        heldBlock_.reset();
    }
    return EncFileResult::Success;
}

EncFileResult EncryptedFile::Grow(uint64_t newLength) {
    constexpr std::array<uint8_t, 1> kLastByte{};
    const uint64_t position = std::exchange(position_, newLength - 1);
    uint64_t written = 0;
    const EncFileResult result = Write(kLastByte, &written);
    position_ = position;
    return result;
}

EncFileResult EncryptedFile::SetLength(uint64_t newLength) {
    if (newLength == length()) {
        return EncFileResult::Success;
    }
    return newLength < length() ? Shrink(newLength) : Grow(newLength);
}

EncFileResult EncryptedFile::Flush() {
    RETURN_IF_ERROR(WriteBack());
    if (headerDirty_) {
        RETURN_IF_ERROR(WriteHeader());
        headerDirty_ = false;
    }
    return EncFileResult::Success;
}

EncFileResult OpenPlain(FileIODescriptor fd, std::unique_ptr<EncFile>* file) {
    LittleEndian<uint32_t> magic = 0;
    if (!Failed(FileIO_Pread(fd, MutableBytesOf(magic), 0)) && magic == kEncFileMagic) {
        return EncFileResult::NeedKey;
    }
    *file = std::make_unique<PlainFile>(std::move(fd));
    return EncFileResult::Success;
}

EncFileResult OpenEncrypted(FileIODescriptor fd, CryptoKeyRef key, const CipherBlock& firstIv,
                            std::unique_ptr<EncFile>* file) {
    const std::optional<uint64_t> size = FileIO_GetSize(fd);
    if (!size) {
        return EncFile_ResultFromFileIO(FileIOResult::Generic);
    }
    const bool isNew = *size == 0;
    EncFileHeader header = EncFileNewHeader();
    if (!isNew) {
        RETURN_IF_ERROR(EncFile_ResultFromFileIO(FileIO_Pread(fd, MutableBytesOf(header), 0)));
        RETURN_IF_ERROR(EncFileCheckHeader(header, *size));
    }
    auto opened = std::make_unique<EncryptedFile>(std::move(fd), std::move(key), header, firstIv);
    RETURN_IF_ERROR(isNew ? opened->WriteHeader() : opened->AuthenticateHeader());
    *file = std::move(opened);
    return EncFileResult::Success;
}

}  // namespace

const char* EncFile_MsgError(EncFileResult result) {
    using enum EncFileResult;
    switch (result) {
        case BadMagic: return CATALOGUE("msg.encfile.badMagic", "Encrypted data file signature bytes missing.");
        case BadVersion: return CATALOGUE("msg.encfile.badversion", "Unsupported encrypted file version.");
        case BadMac: return CATALOGUE("msg.encfile.badmac", "Message authentication code mismatch.");
        case NoMemory: return CATALOGUE("msg.encfile.nomem", "Memory exhausted.");
        case Corrupt: return CATALOGUE("msg.encfile.corrupt", "Encrypted data file corrupt.");
        case Crypto: return CATALOGUE("msg.encfile.crypto", "Encryption operation failed.");
        case NeedKey: return CATALOGUE("msg.encfile.needkey", "Cannot open the encrypted file without a key.");
        default: return FileIO_MsgError(static_cast<FileIOResult>(result));
    }
}

EncFileResult EncFile::Close() {
    const EncFileResult flushed = Flush();
    if (!Failed(flushed)) {
        return EncFile_ResultFromFileIO(FileIO_Close(fd_));
    }
    const platform::PreserveLastError reason;
    static_cast<void>(FileIO_Close(fd_));
    return flushed;
}

EncFileResult EncFile_Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, uint32_t mode,
                           CryptoKeyRef key, std::unique_ptr<EncFile>* file) {
    CipherBlock firstIv{};
    if (key != nullptr && (!key->cipher().IsSymmetric() || Failed(CryptoRandom_GetBytes(firstIv)))) {
        return EncFileResult::Crypto;
    }
    FileIODescriptor fd;
    RETURN_IF_ERROR(
        EncFile_ResultFromFileIO(FileIO_OpenWithMode(path, flags | FileIOOpenFlag::Read, action, mode, &fd)));
    return key == nullptr ? OpenPlain(std::move(fd), file)
                          : OpenEncrypted(std::move(fd), std::move(key), firstIv, file);
}

}  // namespace morvantile
