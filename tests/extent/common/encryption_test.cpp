/*
 * Tests the key ring and encrypted transfers with generated keys and a file on disk. Keys go into
 * a ring, leave it as text inside a key safe, and must come back equal. The transfer tests hold
 * the plain contents in memory beside the encrypted file, change both in step and compare them at
 * the end, so damage outside a transfer shows up too.
 */
#include "extent/encryption.h"

#include <gmock/gmock.h>

#include "base/base64.h"
#include "crypto/crypto_dict.h"
#include "extent/error_conversion.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

CryptoDataKeyRef NewKey() {
    CryptoDataKeyRef key;
    EXPECT_EQ(CryptoDataKey_Generate(CryptoCipher_Default(), &key), CryptoError::Success);
    return key;
}

// Compares contents, as an imported key is a different object from the one exported. A null on
// either side counts as different.
bool SameKey(const CryptoDataKeyRef& a, const CryptoDataKeyRef& b) {
    return a && b && std::ranges::equal(a->iv(), b->iv()) &&
           std::ranges::equal(a->key()->keyData(), b->key()->keyData());
}

TEST(KeyRingTest, SealedRingOpensWithThePassPhraseToTheSameKeys) {
    DiskLibKeyRing ring;
    const CryptoDataKeyRef newest = NewKey();
    ring.Add(7, NewKey());
    ring.Add(0xDEADBEEF, NewKey());
    // A second key under id 7 replaces the first, which is why the import below counts two keys
    // and not three.
    ring.Add(7, newest);
    EXPECT_EQ(ring.Find(7), newest);

    KeySafeUserRing users;
    KeySafe safe;
    EXPECT_EQ(ring.Seal(&users, &safe), DiskLibError::NoKey);
    ASSERT_EQ(users.AddPassphrase("open", "AES-128"), KeySafeError::Success);
    ASSERT_EQ(ring.Seal(&users, &safe), kSuccess);
    safe.Lock();
    ByteView text;
    ASSERT_EQ(safe.Unlock(nullptr, &users), KeySafeError::Success);
    ASSERT_EQ(safe.GetData(&text), KeySafeError::Success);
    EXPECT_TRUE(AsText(text).starts_with("dataKey1.keyID=00000007\n"));

    DiskLibKeyRing copy;
    EXPECT_EQ(copy.Import(AsText(text)), 2u);
    EXPECT_TRUE(SameKey(copy.Find(7), newest));
    EXPECT_TRUE(SameKey(copy.Find(0xDEADBEEF), ring.Find(0xDEADBEEF)));
    EXPECT_EQ(copy.Find(8), nullptr);
}

TEST(KeyRingTest, ImportSkipsADamagedKeyAndEndsAtAMissingId) {
    DiskLibKeyRing ring;
    ring.Add(2, NewKey());
    ring.Add(1, NewKey());
    SecretString text;
    ASSERT_EQ(ring.Export(&text), CryptoError::Success);
    // Changes one entry of the exported text and imports the result into a new ring, so the cases
    // do not affect each other.
    const auto importWith = [&](std::string_view name, std::string_view value) {
        CryptoDict dict = CryptoDict::Parse(text);
        dict.Set(name, value);
        return DiskLibKeyRing().Import(dict.Export());
    };
    EXPECT_EQ(importWith("dataKey1.iv", Base64_EncodeAlloc(Bytes(15))), 1u);
    EXPECT_EQ(importWith("dataKey1.key", "rubbish"), 1u);
    // Reading stops at the first entry without a valid id, so the sound second key is not reached
    // either.
    EXPECT_EQ(importWith("dataKey1.keyID", "none"), 0u);
}

class EncryptedIOTest : public testing::Test {
protected:
    static constexpr uint64_t kFirstSector = 1000;  // of the disk, at the start of the file

    void SetUp() override {
        ASSERT_TRUE(ObjLib_Init());
        Bytes stored(plain_.size());
        ASSERT_EQ(key_->EncryptSectors(kFirstSector, plain_, stored), CryptoError::Success);
        test::WriteFile(path_, stored);
        ASSERT_TRUE(ObjLib_Open({.path = path_, .flags = kFileIOReadWrite}, &object_).ok());
    }
    void TearDown() override { ObjLib_Exit(); }

    // Transfers `memory` through entries of the given lengths and one for the rest.
    DiskLibError Transfer(bool write, uint64_t sector, MutableByteView memory, const std::vector<size_t>& cuts) {
        std::vector<IOVecEntry> entries;
        for (const size_t length : cuts) {
            entries.push_back({memory.data(), length});
            memory = memory.subspan(length);
        }
        entries.push_back({memory.data(), memory.size()});
        // The file offset counts from the start of the file but the cipher's sector from the start
        // of the disk: sector 3 lies at 3 * kSectorSize and is encrypted as 1003. SetUp must use
        // the same numbering.
        return DiskLibEncryptedRWv(key_.get(), object_, {entries, write, sector * kSectorSize, kFirstSector + sector});
    }

    // Declaration order matters: path_ is built from dir_, and plain_ from random_.
    test::TempDir dir_;
    std::string path_ = dir_ / "data";
    test::Random random_{1};
    Bytes plain_ = random_.Data(2 * kMiB);
    CryptoDataKeyRef key_ = NewKey();
    ObjLibHandle object_;
};

TEST_F(EncryptedIOTest, AnyScatterOfMemoryMapsOntoWholeSectors) {
    const std::tuple<uint64_t, size_t, std::vector<size_t>> cases[] = {
        {0, 1000, {}}, {3, 1024, {256}}, {9, 2048, {512, 0, 1024}}, {20, 100, {1, 0}}, {40, kMiB + 700, {kMiB - 3}},
    };
    for (const auto& [sector, length, cuts] : cases) {
        Bytes data = random_.Data(length);
        // Keeps plain_ as the expected contents; the bytes after a write that ends inside a sector
        // must stay as they were.
        std::ranges::copy(data, &plain_[sector * kSectorSize]);
        ASSERT_EQ(Transfer(/*write=*/true, sector, data, cuts), kSuccess);
        Bytes back(length);
        ASSERT_EQ(Transfer(/*write=*/false, sector, back, cuts), kSuccess);
        EXPECT_TRUE(back == data) << sector;
    }
    Bytes stored = test::ReadFile(path_);
    ASSERT_EQ(key_->DecryptSectors(kFirstSector, stored, stored), CryptoError::Success);
    EXPECT_TRUE(stored == plain_);
}

TEST_F(EncryptedIOTest, PartialSectorThatCannotBeReadIsNotWritten) {
    const Bytes before = test::ReadFile(path_);
    Bytes data(600);
    // The write starts at the last sector and runs past the end of the file, where the part sector
    // cannot be read. That must be found out before the last sector is changed.
    EXPECT_TRUE(Failed(Transfer(/*write=*/true, plain_.size() / kSectorSize - 1, data, {})));
    EXPECT_TRUE(test::ReadFile(path_) == before);
}

}  // namespace
}  // namespace morvantile
