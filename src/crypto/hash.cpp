/*
 * Computes SHA-1 and SHA-256 digests and the HMACs over them, at once or piece by piece. A
 * CryptoHashContext holds the state of one of the two algorithms in a variant. A
 * CryptoKeyedHashContext runs two of these: its constructor feeds a padded key to each, Update
 * feeds the text to the inner one, and Final passes the inner digest through the outer one. The
 * one-call functions build a context, update it and finish it. Contexts wipe their state when
 * destroyed, since it may come from a key.
 */
#include "crypto/hash.h"

#include <algorithm>

#include "base/log.h"
#include "base/panic.h"
#include "base/scope_guard.h"
#include "base/status.h"

namespace morvantile {
namespace {

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5C;
static_assert(kCryptoMaxHashSize <= kCryptoHashBlockSize, "HMAC puts a digest in the place of a long key");

// The result points to one of the constants and not into the temporary list, so it stays valid
// after the call.
template <typename Algorithm>
CryptoError FindByName(std::initializer_list<const Algorithm*> all, std::string_view name, const Algorithm** result) {
    const auto* found = std::ranges::find(all, name, &Algorithm::name);
    *result = found != all.end() ? *found : nullptr;
    return *result != nullptr ? CryptoError::Success : CryptoError::UnknownAlgorithm;
}

CryptoError CheckOutputSize(const char* format, size_t outputSize, ByteView output) {
    if (output.size() == outputSize) {
        return CryptoError::Success;
    }
    if (!output.empty()) {
        Log(format, outputSize, output.size());
    }
    return CryptoError::BufferSize;
}

template <size_t Size>
void MoveDigest(std::array<uint8_t, Size> digest, MutableByteView out) {
    std::ranges::copy(digest, out.begin());
    explicit_bzero(digest.data(), digest.size());
}

}  // namespace

CryptoError CryptoHash_FromString(std::string_view name, const CryptoHash** hash) {
    return FindByName({&kSha1, &kSha256}, name, hash);
}

CryptoError CryptoKeyedHash_FromString(std::string_view name, const CryptoKeyedHash** keyedHash) {
    return FindByName({&kHmacSha1, &kHmacSha1Truncated, &kHmacSha256}, name, keyedHash);
}

CryptoHashContext::CryptoHashContext(const CryptoHash& hash) : hash_(hash) {
    // Hashes compare by address, so anything but `kSha1` itself runs as SHA-256, even a copy of
    // `kSha1`. A third hash needs a branch here and wherever the variant is tested.
    if (&hash == &kSha1) {
        SHA1Init(state_.emplace<SHA1Context>());
    } else {
        SHA256Init(state_.emplace<SHA256Context>());
    }
}

// Reaches the state through std::get_if rather than std::visit, which may throw, so that the destructor cannot.
CryptoHashContext::~CryptoHashContext() {
    MutableByteView state;
    if (auto* sha1 = std::get_if<SHA1Context>(&state_)) {
        state = MutableBytesOf(*sha1);
    } else if (auto* sha256 = std::get_if<SHA256Context>(&state_)) {
        state = MutableBytesOf(*sha256);
    }
    // A plain fill of an object about to die could be optimized away. If the variant holds neither
    // state, the view is empty and nothing is written.
    explicit_bzero(state.data(), state.size());
}

MutableByteView CryptoHashContext::StateBytes() {
    return std::visit([](auto& state) { return MutableBytesOf(state); }, state_);
}

void CryptoHashContext::Update(ByteView data) {
    if (auto* sha1 = std::get_if<SHA1Context>(&state_)) {
        SHA1Update(*sha1, data);
    } else {
        SHA256Update(std::get<SHA256Context>(state_), data);
    }
}

CryptoError CryptoHashContext::Final(MutableByteView digest) {
    RETURN_IF_ERROR(CheckOutputSize("hash outputs %u bytes but buffer is %u bytes\n", hash_.outputSize, digest));
    if (auto* sha1 = std::get_if<SHA1Context>(&state_)) {
        MoveDigest(SHA1Final(*sha1), digest);
    } else {
        MoveDigest(SHA256Final(std::get<SHA256Context>(state_)), digest);
    }
    return CryptoError::Success;
}

SecretBytes CryptoHashContext::ExportState() const {
    const ByteView bytes = std::visit([](const auto& state) { return BytesOf(state); }, state_);
    return {bytes.begin(), bytes.end()};
}

CryptoError CryptoHashContext::ImportState(ByteView state) {
    if (state.size() != StateBytes().size()) {
        return CryptoError::BufferSize;
    }
    // Only the size has been checked; the bytes are taken as they are, in the memory layout of the
    // algorithm's context.
    std::ranges::copy(state, StateBytes().begin());
    return CryptoError::Success;
}

CryptoKeyedHashContext::CryptoKeyedHashContext(const CryptoKeyedHash& keyedHash, ByteView key)
    : keyedHash_(keyedHash), inner_(*keyedHash.hash), outer_(*keyedHash.hash) {
    std::array<uint8_t, kCryptoHashBlockSize> pad = {};
    // A key of up to 64 bytes is used as it is, with zeros after it. A longer one is replaced by
    // its digest: 100 bytes under SHA-256 become 32, followed by 32 zeros.
    if (key.size() > pad.size()) {
        const CryptoHash& hash = *keyedHash.hash;
        VERIFY(!Failed(CryptoHash_Compute(hash, key, MutableByteView(pad).first(hash.outputSize))));
    } else {
        std::ranges::copy(key, pad.begin());
    }
    for (uint8_t& byte : pad) {
        byte ^= kInnerPad;
    }
    inner_.Update(pad);
    for (uint8_t& byte : pad) {
        // Takes the inner pad off and puts the outer one on in one step: a key byte 0x01 is 0x37
        // by now, and 0x37 ^ 0x36 ^ 0x5C gives 0x5D, which is 0x01 ^ 0x5C.
        byte ^= kInnerPad ^ kOuterPad;
    }
    outer_.Update(pad);
    explicit_bzero(pad.data(), pad.size());
}

CryptoError CryptoKeyedHashContext::Final(MutableByteView mac) {
    RETURN_IF_ERROR(CheckOutputSize("keyedHash outputs %u bytes but buffer is %u bytes\n", keyedHash_.outputSize, mac));
    std::array<uint8_t, kCryptoMaxHashSize> buffer;
    const ScopeGuard wipe([&] { explicit_bzero(buffer.data(), buffer.size()); });
    // Full length even when the MAC is truncated: for `kHmacSha1Truncated` the outer hash takes
    // all 20 bytes of the inner digest, and the first 16 of its own result are copied out.
    const MutableByteView digest = MutableByteView(buffer).first(keyedHash_.hash->outputSize);
    RETURN_IF_ERROR(inner_.Final(digest));
    outer_.Update(digest);
    RETURN_IF_ERROR(outer_.Final(digest));
    std::ranges::copy(digest.first(mac.size()), mac.begin());
    return CryptoError::Success;
}

CryptoError CryptoHash_Compute(const CryptoHash& hash, ByteView data, MutableByteView digest) {
    CryptoHashContext context(hash);
    context.Update(data);
    return context.Final(digest);
}

CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash& keyedHash, ByteView key, ByteView data,
                                    MutableByteView mac) {
    return CryptoKeyedHash_ComputePieces(keyedHash, key, {data}, mac);
}

CryptoError CryptoKeyedHash_ComputePieces(const CryptoKeyedHash& keyedHash, ByteView key,
                                          std::initializer_list<ByteView> pieces, MutableByteView mac) {
    CryptoKeyedHashContext context(keyedHash, key);
    for (const ByteView piece : pieces) {
        context.Update(piece);
    }
    return context.Final(mac);
}

bool Crypto_MacsEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) {
        return false;
    }
    volatile uint8_t difference = 0;  // keeps the compiler from leaving the loop early
    for (size_t i = 0; i < a.size(); ++i) {
        // Gathers the differing bits of each pair: 0x12 against 0x13 sets bit 0, and no later pair
        // can clear it.
        difference = difference | (a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace morvantile
