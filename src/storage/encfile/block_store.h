// The stored form of an encrypted file: blocks of one size, each of data, IV, MAC and padding. Block 0 holds the header
// in the clear, and block k the k-th piece of the plaintext in CBC. The MAC covers the block's number, data and IV.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/secret.h"
#include "crypto/key.h"
#include "file/file_io.h"
#include "storage/encfile/enc_file.h"

namespace morvantile {

inline constexpr uint32_t kEncFileMagic = 0x8943DD9E;
inline constexpr uint64_t kEncFileHeaderBlock = 0;

struct EncFileHeader {
    LittleEndian<uint32_t> magic;
    LittleEndian<uint32_t> version;
    LittleEndian<uint32_t> dataSize;
    LittleEndian<uint32_t> ivSize;
    LittleEndian<uint32_t> macSize;
    LittleEndian<uint32_t> padSize;
    LittleEndian<uint64_t> length;  // of the plaintext

    uint64_t BlockSize() const { return uint64_t{dataSize} + ivSize + macSize + padSize; }
};
static_assert(sizeof(EncFileHeader) == 32);

// Of an empty file with blocks of 4 KiB.
EncFileHeader EncFileNewHeader();
// Whether the sizes can be worked with and the file holds the length. The MAC is checked by reading block 0.
EncFileResult EncFileCheckHeader(const EncFileHeader& header, uint64_t fileSize);

// Moves whole blocks between plaintext and the file, which it borrows.
class EncFileBlockStore {
public:
    // The key is symmetric, the header checked, and `firstIv` random.
    EncFileBlockStore(const FileIODescriptor& fd, CryptoKeyRef key, const EncFileHeader& header,
                      const CipherBlock& firstIv);

    // Fills `plaintext`, of the header's data size, only from a block whose MAC holds.
    EncFileResult Read(uint64_t block, MutableByteView plaintext);
    // A `plaintext` that is shorter than the data size is filled up with zeros.
    EncFileResult Write(uint64_t block, ByteView plaintext);

private:
    MutableByteView DataPart() { return MutableByteView(raw_).first(dataSize_); }
    MutableByteView IvPart();
    MutableByteView MacPart();
    CryptoError ComputeMac(uint64_t block, MutableByteView mac);

    const FileIODescriptor& fd_;
    CryptoKeyRef key_;
    size_t dataSize_;
    SecretBytes runningIv_;  // the last ciphertext of one block written is the IV of the next
    SecretBytes raw_;        // a block as it lies in the file
};

}  // namespace morvantile
