// Sectors under a data key, beside a loop over EVP that makes each sector's IV and runs CBC in the same way.
#include <openssl/evp.h>

#include "base/arithmetic.h"
#include "base/status.h"
#include "comparison.h"
#include "crypto/data_key.h"
#include "support/random.h"

namespace morvantile::bench {
namespace {

// The values are those that `EVP_CipherInit_ex` takes for its direction.
enum Direction { kDecrypt = 0, kEncrypt = 1 };

constexpr double kTarget = 0.8;

// The fixed seed gives both sides the same input, while each `Work` generates a data key of its
// own.
struct Work {
    explicit Work(size_t size) : in(test::Random(1).Data(size)), out(size) {
        Require(!Failed(CryptoDataKey_Generate(CryptoCipher_Default(), &dataKey)), "generating a data key");
    }

    CryptoDataKeyRef dataKey;
    Bytes in;
    Bytes out;
};

Measurement Library(Direction direction, size_t size) {
    return [=](benchmark::State& state) {
        Work work(size);
        // The method is chosen once, outside the timed loop.
        const auto crypt = direction == kEncrypt ? &CryptoDataKey::EncryptSectors : &CryptoDataKey::DecryptSectors;
        for (auto _ : state) {
            Require(!Failed((*work.dataKey.*crypt)(0, work.in, work.out)), "running the cipher");
        }
        state.SetBytesProcessed(state.iterations() * std::ssize(work.in));
    };
}

// Sets the key but no IV, so that the key schedule is computed once, before timing.
auto KeyedContext(const EVP_CIPHER* cipher, const Work& work, Direction direction) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Require(EVP_CipherInit_ex(context.get(), cipher, nullptr, work.dataKey->key()->keyData().data(), nullptr,
                              direction) == 1,
            "keying a context");
    return context;
}

// Uses AES-128 throughout, so the default cipher's key must be of that size. `EVP_Cipher` handles
// whole blocks without padding, so random input can be decrypted as well.
Measurement Bare(Direction direction, size_t size) {
    return [=](benchmark::State& state) {
        Work work(size);
        // Encrypts in both directions, because a sector's IV is made by encryption even when the
        // sector is being decrypted.
        const auto ecb = KeyedContext(EVP_aes_128_ecb(), work, kEncrypt);
        const auto cbc = KeyedContext(EVP_aes_128_cbc(), work, direction);
        for (auto _ : state) {
            for (size_t offset = 0; offset < size; offset += kSectorSize) {
                auto iv = LoadRecord<CipherBlock>(work.dataKey->iv());
                // The sector's index is XORed into the first eight bytes, read as a big-endian
                // number: at offset 1024 the index is 2, so a 5 there becomes 7. The result is
                // then encrypted in place.
                StoreRecord(iv, 0, BigEndian<uint64_t>(LoadRecord<BigEndian<uint64_t>>(iv) ^ offset / kSectorSize));
                // Null for the cipher and the key keeps those already in the context and replaces
                // only the IV.
                Require(EVP_Cipher(ecb.get(), iv.data(), iv.data(), kCipherBlockSize) > 0 &&
                            EVP_CipherInit_ex(cbc.get(), nullptr, nullptr, nullptr, iv.data(), direction) == 1 &&
                            EVP_Cipher(cbc.get(), &work.out[offset], &work.in[offset], kSectorSize) > 0,
                        "running the cipher");
            }
        }
        state.SetBytesProcessed(state.iterations() * std::ssize(work.in));
    };
}

Comparison Row(const char* name, Direction direction, size_t size) {
    return {name, kTarget, Library(direction, size), Bare(direction, size)};
}

// A call for 64 KiB covers 128 sectors, so fixed costs per call weigh most in the rows with one
// sector.
const Comparison kRows[] = {
    Row("data key: encrypt 1 sector", kEncrypt, kSectorSize),
    Row("data key: decrypt 1 sector", kDecrypt, kSectorSize),
    Row("data key: encrypt 64 KiB", kEncrypt, 64 * kKiB),
    Row("data key: decrypt 64 KiB", kDecrypt, 64 * kKiB),
};

}  // namespace
}  // namespace morvantile::bench
