#include "storage/encfile/block_store.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/arithmetic.h"
#include "base/log.h"
#include "base/status.h"
#include "crypto/hash.h"

namespace morvantile {
namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kIvSize = kCipherBlockSize;
constexpr uint32_t kMacSize = kHmacSha1Truncated.outputSize;
constexpr uint32_t kNewBlockSize = 4 * kKiB;
constexpr uint32_t kMaxDataSize = 256 * kKiB;
constexpr uint32_t kMaxPadSize = 4 * kKiB;

EncFileResult MacFailure(CryptoError error) {
    return error == CryptoError::NoMemory ? EncFileResult::NoMemory : EncFileResult::Crypto;
}

}  // namespace

EncFileHeader EncFileNewHeader() {
    return {.magic = kEncFileMagic,
            .version = kVersion,
            .dataSize = kNewBlockSize - kIvSize - kMacSize,
            .ivSize = kIvSize,
            .macSize = kMacSize,
            .padSize = 0,
            .length = 0};
}

EncFileResult EncFileCheckHeader(const EncFileHeader& header, uint64_t fileSize) {
    if (header.magic != kEncFileMagic) {
        return EncFileResult::BadMagic;
    }
    if (header.version != kVersion) {
        return EncFileResult::BadVersion;
    }
    if (header.ivSize != kIvSize || header.macSize != kMacSize || header.dataSize % kIvSize != 0) {
        return EncFileResult::BadMac;
    }
    if (header.dataSize < sizeof header || header.dataSize > kMaxDataSize || header.padSize > kMaxPadSize) {
        return EncFileResult::Corrupt;
    }
    const uint64_t blocks = fileSize / header.BlockSize();
    return blocks != 0 && header.length <= (blocks - 1) * header.dataSize ? EncFileResult::Success
                                                                          : EncFileResult::Corrupt;
}

EncFileBlockStore::EncFileBlockStore(const FileIODescriptor& fd, CryptoKeyRef key, const EncFileHeader& header,
                                     const CipherBlock& firstIv)
    : fd_(fd),
      key_(std::move(key)),
      dataSize_(header.dataSize),
      runningIv_(firstIv.begin(), firstIv.end()),
      raw_(header.BlockSize()) {}

MutableByteView EncFileBlockStore::IvPart() {
    return MutableByteView(raw_).subspan(dataSize_, kIvSize);
}

MutableByteView EncFileBlockStore::MacPart() {
    return MutableByteView(raw_).subspan(dataSize_ + kIvSize, kMacSize);
}

CryptoError EncFileBlockStore::ComputeMac(uint64_t block, MutableByteView mac) {
    const LittleEndian<uint64_t> number = block;
    return CryptoKeyedHash_ComputePieces(kHmacSha1Truncated, key_->keyData(), {BytesOf(number), DataPart(), IvPart()},
                                         mac);
}

EncFileResult EncFileBlockStore::Read(uint64_t block, MutableByteView plaintext) {
    constexpr const char* kFunction = "EncFileReadBlock";
    if (const FileIOResult result = FileIO_Pread(fd_, raw_, block * raw_.size()); Failed(result)) {
        Log("%s: read failed: %s.\n", kFunction, FileIO_ErrorString(result));
        return EncFile_ResultFromFileIO(result);
    }
    std::array<uint8_t, kMacSize> mac{};
    if (const CryptoError error = ComputeMac(block, mac); Failed(error)) {
        Log("%s: MAC failed: %s\n", kFunction, CryptoError_ToString(error));
        return MacFailure(error);
    }
    if (!Crypto_MacsEqual(mac, MacPart())) {
        return EncFileResult::BadMac;
    }
    if (block == kEncFileHeaderBlock) {
        std::ranges::copy(DataPart(), plaintext.begin());
    } else if (const CryptoError error = CryptoKey_CBCDecrypt(*key_, IvPart(), DataPart(), plaintext); Failed(error)) {
        Log("%s: crypto failed: %s\n", kFunction, CryptoError_ToString(error));
        return EncFileResult::Crypto;
    }
    return EncFileResult::Success;
}

EncFileResult EncFileBlockStore::Write(uint64_t block, ByteView plaintext) {
    constexpr const char* kFunction = "EncFileWriteBlock";
    std::fill(std::ranges::copy(plaintext, raw_.begin()).out, raw_.end(), 0);
    if (block != kEncFileHeaderBlock) {
        std::ranges::copy(runningIv_, IvPart().begin());
        if (const CryptoError error = CryptoKey_CBCEncrypt(*key_, runningIv_, DataPart(), DataPart()); Failed(error)) {
            Log("%s: crypto failed: %s.\n", kFunction, CryptoError_ToString(error));
            return EncFileResult::Crypto;
        }
    }
    if (const CryptoError error = ComputeMac(block, MacPart()); Failed(error)) {
        Log("%s: MAC failed: %s.\n", kFunction, CryptoError_ToString(error));
        return MacFailure(error);
    }
    const FileIOResult result = FileIO_Pwrite(fd_, raw_, block * raw_.size());
    if (Failed(result)) {
        Log("%s: write failed: %s.\n", kFunction, FileIO_ErrorString(result));
    }
    return EncFile_ResultFromFileIO(result);
}

}  // namespace morvantile
