/*
 * Checks an encrypted file layer at two levels: the exact bytes on disk, and the plain contents
 * seen through Seek, Read, Write and SetLength. Reference blocks are built with OpenSSL directly,
 * so the format is compared with an independent construction. The fixture keeps one path, key and
 * open file; Store produces a finished encrypted file which tests then compare, damage or reopen.
 * Other tests inject write failures and check what can still be read afterwards.
 */
#include "storage/encfile/enc_file.h"

#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/key.h"
#include "support/faults.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using Result = EncFileResult;
constexpr Result kOk = Result::Success;
constexpr Result kEof = EncFile_ResultFromFileIO(FileIOResult::Eof);
constexpr size_t kBlock = 4096;
// A block of 4096 bytes holds 4064 bytes of data, a 16-byte IV and a 16-byte MAC.
constexpr size_t kData = 4064;
constexpr std::string_view kKey = "0123456789abcdef";

void Append(Bytes* bytes, ByteView more) {
    bytes->insert(bytes->end(), more.begin(), more.end());
}

// A stored block, made with OpenSSL alone. `data` has the file's data size.
Bytes MakeBlock(uint64_t number, Bytes data, const Bytes& iv, size_t padSize) {
    // Block 0 is the header and stays unencrypted, since it must be readable before the geometry
    // is known; it is still covered by the MAC.
    if (number != 0) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        EVP_EncryptInit(context, EVP_aes_128_cbc(), AsBytes(kKey).data(), iv.data());
        // Encryption is done in place. The data is a multiple of 16 bytes, so this call puts out
        // all of it, and without a final call no padding block is added.
        EVP_EncryptUpdate(context, data.data(), &length, data.data(), static_cast<int>(data.size()));
        EVP_CIPHER_CTX_free(context);
    }
    Append(&data, iv);
    Bytes input;
    // The block number goes into the MAC but is not stored, so a block moved to another position
    // no longer verifies.
    Append(&input, BytesOf(LittleEndian<uint64_t>(number)));
    Append(&input, data);
    Bytes mac(EVP_MAX_MD_SIZE);
    HMAC(EVP_sha1(), kKey.data(), kKey.size(), input.data(), input.size(), mac.data(), nullptr);
    // HMAC-SHA1 gives 20 bytes, of which the first 16 are stored. The padding comes after them and
    // is not authenticated.
    Append(&data, ByteView(mac).first(16));
    data.resize(data.size() + padSize);
    return data;
}

Bytes MakeHeaderBlock(uint32_t dataSize, uint32_t padSize, uint32_t length) {
    Bytes data;
    // Eight little-endian words fill the first 32 bytes, so the data size is at offset 8, the pad
    // size at 20 and the length at 24. The bad-header cases patch these offsets.
    for (const uint32_t word : {0x8943DD9EU, 1U, dataSize, 16U, 16U, padSize, length, 0U}) {
        Append(&data, BytesOf(LittleEndian<uint32_t>(word)));
    }
    data.resize(dataSize);
    return MakeBlock(0, data, Bytes(16), padSize);
}

class EncFileTest : public testing::Test {
protected:
    EncFileTest() { EXPECT_EQ(CryptoKey_Create(CryptoCipher_Default(), AsBytes(kKey), &key), CryptoError::Success); }

    Result Open() {
        // The previous file must be gone before the same path is opened again, as it may still
        // have data to store.
        file.reset();
        return EncFile_Open(path, FileIOOpenFlag::Write, FileIOOpenAction::OpenOrCreate, 0, key, &file);
    }

    Result WriteAt(size_t offset, ByteView data) {
        EXPECT_EQ(file->Seek(static_cast<int64_t>(offset), FileIOSeekOrigin::Begin), offset);
        uint64_t actual = 0;
        return file->Write(data, &actual);
    }

    // Cuts `data` to what was read.
    Result ReadAt(size_t offset, Bytes* data) {
        EXPECT_EQ(file->Seek(static_cast<int64_t>(offset), FileIOSeekOrigin::Begin), offset);
        uint64_t actual = 0;
        const Result result = file->Read(*data, &actual);
        data->resize(actual);
        return result;
    }

    Bytes ReadAll() {
        // Asking for one byte more than the reported size makes the read end with Eof, which
        // proves that nothing follows.
        Bytes data(file->GetSize().value() + 1);
        EXPECT_EQ(ReadAt(0, &data), kEof);
        return data;
    }

    // Returns the stored form.
    Bytes Store(const Bytes& content) {
        WriteFile(path, "");
        EXPECT_EQ(Open(), kOk);
        EXPECT_EQ(WriteAt(0, content), kOk);
        // Closing comes before the file is read back, because written data may not have reached
        // the disk until then.
        EXPECT_EQ(file->Close(), kOk);
        return ReadFile(path);
    }

    TempDir dir;
    const std::string path = dir / "file";
    CryptoKeyRef key;
    std::unique_ptr<EncFile> file;
    Random random{1};
};

TEST_F(EncFileTest, TheStoredFormIsExact) {
    Bytes content = random.Data(kData + 10);
    const Bytes stored = Store(content);
    ASSERT_EQ(stored.size(), 3 * kBlock);

    Bytes expected = MakeHeaderBlock(kData, 0, kData + 10);
    // The content is filled with zeros to two full blocks, as the last block is stored whole
    // although only 10 of its bytes count.
    content.resize(2 * kData);
    const auto storedAt = [&](long offset) { return Bytes(stored.begin() + offset, stored.begin() + offset + 16); };
    Append(&expected, MakeBlock(1, {content.begin(), content.begin() + kData}, storedAt(kBlock + kData), 0));
    // The IV of block 2 is the last 16 bytes of block 1's ciphertext, at 8160 - 16 = 8144. Only
    // the first IV, at 8160, is random and has to be taken from the stored file.
    Append(&expected, MakeBlock(2, {content.begin() + kData, content.end()}, storedAt(kBlock + kData - 16), 0));
    EXPECT_EQ(stored, expected);
    EXPECT_NE(Store(Bytes(1)), Store(Bytes(1))) << "each open starts from a fresh IV";
}

TEST_F(EncFileTest, AFileOfAnotherGeometryIsRead) {
    // Each block takes 32 + 16 + 16 + 5 = 69 bytes here. The IVs are unrelated random values, so
    // reading must not expect them to be chained, and the incomplete block at the end is ignored.
    Bytes stored = MakeHeaderBlock(32, 5, 40);
    Append(&stored, MakeBlock(1, Bytes(32, 'a'), random.Data(16), 5));
    Append(&stored, MakeBlock(2, Bytes(32, 'b'), random.Data(16), 5));
    Append(&stored, AsBytes("a partial block"));
    WriteFile(path, stored);
    ASSERT_EQ(Open(), kOk);
    // Bytes 40 and 41 of the stored data are 'b' but lie past the old length, so growing to 42 has
    // to clear them.
    ASSERT_EQ(file->SetLength(42), kOk);
    EXPECT_EQ(AsText(ReadAll()), std::string(32, 'a') + std::string(8, 'b') + std::string(2, '\0'));
}

TEST_F(EncFileTest, RandomOperationsAgreeWithAModel) {
    // Half of all positions and sizes lie on a block boundary.
    const auto pick = [&](size_t blocks) {
        return random.Below(blocks) * kData + (random.OneIn(2) ? 0 : random.Below(kData));
    };
    Bytes model;
    ASSERT_EQ(Open(), kOk);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE(round);
        const size_t offset = pick(5);
        Bytes data = random.Data(pick(2));
        if (random.OneIn(10)) {
            // There is no explicit Flush or Close before reopening, so releasing the old file must
            // store what is pending.
            ASSERT_EQ(Open(), kOk);
        } else if (random.OneIn(3)) {
            ASSERT_EQ(file->SetLength(offset), kOk);
            model.resize(offset);
        } else if (random.OneIn(2) && !data.empty()) {
            ASSERT_EQ(WriteAt(offset, data), kOk);
            // A write past the end leaves a gap that reads as zeros, which resize reproduces in
            // the model.
            model.resize(std::max(model.size(), offset + data.size()));
            std::ranges::copy(data, model.data() + offset);
        } else {
            const size_t wanted = data.size();
            ByteView rest = ByteView(model).subspan(std::min(offset, model.size()));
            // Eof is due only when more was wanted than is left, so an empty read succeeds even
            // beyond the end.
            ASSERT_EQ(ReadAt(offset, &data), wanted > rest.size() ? kEof : kOk);
            ASSERT_TRUE(std::ranges::equal(data, rest.first(std::min(wanted, rest.size()))));
        }
        ASSERT_EQ(file->GetSize(), model.size());
    }
    EXPECT_EQ(ReadAll(), model);
}

TEST_F(EncFileTest, SeekingStopsAtZeroAndDoesNotWrap) {
    ASSERT_EQ(Open(), kOk);
    ASSERT_EQ(file->SetLength(10), kOk);
    EXPECT_EQ(file->Seek(0, FileIOSeekOrigin::Current), 0);
    EXPECT_EQ(file->Seek(-3, FileIOSeekOrigin::End), 7);
    EXPECT_EQ(file->Seek(INT64_MIN, FileIOSeekOrigin::Current), 0);
    // The sum exceeds INT64_MAX but still fits 64 unsigned bits. Adding INT64_MAX once more would
    // give 2^64 + 8, so the next seek is refused.
    EXPECT_EQ(file->Seek(INT64_MAX, FileIOSeekOrigin::End), uint64_t{INT64_MAX} + 10);
    EXPECT_EQ(file->Seek(INT64_MAX, FileIOSeekOrigin::Current), std::nullopt);
    EXPECT_EQ(file->SetLength(UINT64_MAX), EncFile_ResultFromFileIO(FileIOResult::FileTooBig));
}

TEST_F(EncFileTest, ChangedOrSwappedBlocksAreNeverHandedOut) {
    const Bytes sound = Store(random.Data(2 * kData));
    std::vector<Bytes> damaged(4, sound);
    // The first three changes hit the ciphertext, the IV and the last MAC byte of block 1. The
    // fourth exchanges two blocks that are each intact, which only the block number in the MAC
    // reveals.
    damaged[0][kBlock + 100] ^= 1;
    damaged[1][kBlock + kData] ^= 1;
    damaged[2][2 * kBlock - 1] ^= 1;
    std::swap_ranges(&damaged[3][kBlock], &damaged[3][2 * kBlock], &damaged[3][2 * kBlock]);
    for (const Bytes& stored : damaged) {
        WriteFile(path, stored);
        ASSERT_EQ(Open(), kOk);
        Bytes data(10);
        EXPECT_EQ(ReadAt(0, &data), Result::BadMac);
        EXPECT_TRUE(data.empty());
        // Shortening to 5 bytes keeps part of block 1, so that block must verify first; on failure
        // the size stays as it was.
        EXPECT_EQ(file->SetLength(5), Result::BadMac);
        EXPECT_EQ(file->GetSize(), 2 * kData);
    }
}

TEST_F(EncFileTest, BadHeadersAreRefused) {
    const Bytes sound = Store(random.Data(10));
    const struct {
        size_t offset;
        uint32_t value;
        Result result;
    } cases[] = {
        {0, 0, Result::BadMagic},    {4, 2, Result::BadVersion},       {8, 8, Result::BadMac},
        {8, 0, Result::Corrupt},     {8, 16, Result::Corrupt},         {8, 262160, Result::Corrupt},
        {12, 8, Result::BadMac},     {12, 0, Result::BadMac},          {16, 20, Result::BadMac},
        {20, 4097, Result::Corrupt}, {24, kData + 1, Result::Corrupt}, {24, 9, Result::BadMac},
    };
    for (const auto& [offset, value, result] : cases) {
        WriteFile(path, sound);
        PatchFile(path, offset, BytesOf(LittleEndian<uint32_t>(value)));
        EXPECT_EQ(Open(), result) << offset << " " << value;
    }
    const auto attempt = [&](const Bytes& stored) {
        WriteFile(path, stored);
        // Any result will do for random damage to the 32 header bytes; Open just has to return.
        static_cast<void>(Open());
    };
    ForEachMutation(sound, 300, attempt, {{0, 32}});
}

TEST_F(EncFileTest, WithoutAKeyOnlyPlainFilesOpen) {
    Store({});
    key = nullptr;
    EXPECT_EQ(Open(), Result::NeedKey);
    WriteFile(path, "plain text");
    ASSERT_EQ(Open(), kOk);
    EXPECT_EQ(WriteAt(6, AsBytes("file")), kOk);
    EXPECT_EQ(AsText(ReadAll()), "plain file");
    // Without a key the bytes pass through unchanged, and the write is on disk without a Flush.
    EXPECT_EQ(ReadText(path), "plain file");
}

TEST_F(EncFileTest, AFailedWriteIsReportedAndCanBeRepeated) {
    const Bytes start = random.Data(100);
    Bytes expected = start;
    expected.resize(4 * kData);
    expected.push_back('x');
    const auto extend = [&] { return WriteAt(4 * kData, AsBytes("x")) == kOk && file->Flush() == kOk; };
    const int writes = FailingWriteSweep{
        .prepare =
            [&] {
                file.reset();
                WriteFile(path, "");
                ASSERT_EQ(Open(), kOk);
                ASSERT_EQ(WriteAt(0, start), kOk);
            },
        .run = extend,
        .check =
            [&](bool) {
                // After a failed write the contents are either the old or the complete new ones,
                // never a mixture, and the same file object must accept the repeated write.
                EXPECT_THAT(ReadAll(), testing::AnyOf(start, expected));
                ASSERT_TRUE(extend());
                ASSERT_EQ(Open(), kOk);
                EXPECT_EQ(ReadAll(), expected);
            },
    }
                           .Run();
    // The 4 * kData + 1 bytes span five data blocks, which together with the header makes six
    // writes.
    EXPECT_EQ(writes, 6);
}

TEST_F(EncFileTest, TheHeaderIsNotStoredAheadOfItsData) {
    ASSERT_EQ(Open(), kOk);
    ASSERT_EQ(WriteAt(0, AsBytes("lost")), kOk);
    {
        Faults faults;
        faults.FailNth(FileOperation::Write, 1);
        EXPECT_NE(file->Close(), kOk);
    }
    ASSERT_EQ(Open(), kOk);
    // A header stored first would claim 4 bytes that never arrived. Releasing the old file inside
    // Open, now without the fault, must not store them late either.
    EXPECT_EQ(file->GetSize(), 0);
}

}  // namespace
}  // namespace morvantile::test
