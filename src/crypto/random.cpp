#include "crypto/random.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <utility>

#include "base/lock.h"
#include "base/random.h"
#include "base/sha1.h"
#include "base/status.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr int32_t kBlocksPerSeed = 1'000'000;

// The general-purpose generator of FIPS 186-2, with b = 160, no XSEED and no reduction modulo q.
class Generator {
public:
    CryptoError GetBytes(MutableByteView buffer) {
        const std::lock_guard guard(lock_);
        // A forked child must not repeat what its parent goes on to draw.
        if (const int32_t process = platform::CurrentProcessId(); process != process_) {
            Restart(process, kBlocksPerSeed);
        }
        for (uint8_t& byte : buffer) {
            if (used_ == block_.size()) {
                RETURN_IF_ERROR(MakeBlock());
            }
            byte = std::exchange(block_[used_++], 0);
        }
        return CryptoError::Success;
    }

    void Seed(ByteView seed) {
        const std::lock_guard guard(lock_);
        key_ = LoadRecord<Block>(seed);
        Restart(platform::CurrentProcessId(), 1);
    }

    void ExpireSeed() {
        const std::lock_guard guard(lock_);
        blockCount_ = kBlocksPerSeed;
    }

private:
    using Block = std::array<uint8_t, kRandomSeedSize>;

    void Restart(int32_t process, int32_t blockCount) {
        process_ = process;
        blockCount_ = blockCount;
        block_ = {};
        used_ = block_.size();
    }

    CryptoError MakeBlock() {
        if (blockCount_ >= kBlocksPerSeed) {
            RETURN_IF_ERROR(Reseed());
        }
        ++blockCount_;
        Compress();
        AdvanceKey();
        used_ = 0;
        return CryptoError::Success;
    }

    CryptoError Reseed() {
        Block entropy;
        if (!Random_Crypto(entropy)) {
            return CryptoError::Failed;
        }
        std::ranges::transform(key_, entropy, key_.begin(), std::bit_xor<uint8_t>());
        explicit_bzero(entropy.data(), entropy.size());
        blockCount_ = 0;
        return CryptoError::Success;
    }

    // The block is SHA-1's state after one block, the key filled up with zeros; there is no length padding.
    void Compress() {
        static constexpr std::array<uint8_t, kSHA1BlockSize - kRandomSeedSize> kZeros = {};
        SHA1Context hash;
        SHA1Init(hash);
        SHA1Update(hash, key_);
        SHA1Update(hash, kZeros);
        for (size_t i = 0; i < hash.state.size(); ++i) {
            StoreRecord(block_, i * sizeof(uint32_t), BigEndian<uint32_t>(hash.state[i]));
        }
        explicit_bzero(&hash, sizeof hash);
    }

    // key = 1 + key + block, both being big-endian numbers.
    void AdvanceKey() {
        unsigned carry = 1;
        for (size_t i = key_.size(); i-- > 0;) {
            carry += unsigned{key_[i]} + block_[i];
            key_[i] = static_cast<uint8_t>(carry);
            carry >>= CHAR_BIT;
        }
    }

    MXUserExclLock lock_{"randGetBytesLock", kRankAboveLeaf};
    int32_t process_ = 0;
    Block key_ = {};
    int32_t blockCount_ = kBlocksPerSeed;  // since the last seed
    Block block_ = {};
    size_t used_ = kRandomSeedSize;
};

Generator& TheGenerator() {
    static auto& generator = *new Generator;
    return generator;
}

}  // namespace

CryptoError CryptoRandom_GetBytes(MutableByteView buffer) {
    const CryptoError result = TheGenerator().GetBytes(buffer);
    if (Failed(result)) {
        std::ranges::fill(buffer, 0);
    }
    return result;
}

CryptoError RandomDefaultSeed(std::optional<ByteView> seed) {
    if (!seed) {
        TheGenerator().ExpireSeed();
    } else if (seed->size() < kRandomSeedSize) {
        return CryptoError::BufferSize;
    } else {
        TheGenerator().Seed(*seed);
    }
    return CryptoError::Success;
}

}  // namespace morvantile
