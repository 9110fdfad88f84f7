#include "crypto/sha256.h"

#include <string.h>

#include <bit>

#include "base/block_hash.h"

namespace morvantile {
namespace {

using State = decltype(SHA256Context::state);

constexpr State kInitialState = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};
constexpr size_t kWordsPerBlock = kSHA256BlockSize / sizeof(uint32_t);

void Compress(State& state, ByteView block) {
    using std::rotr;
    std::array<uint32_t, kRoundConstants.size()> w;
    for (size_t t = 0; t < kWordsPerBlock; ++t) {
        w[t] = LoadRecord<BigEndian<uint32_t>>(block, t * sizeof(uint32_t));
    }
    for (size_t t = kWordsPerBlock; t < w.size(); ++t) {
        const uint32_t sigma0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t sigma1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + sigma0 + w[t - 7] + sigma1;
    }

    State working = state;
    for (size_t t = 0; t < w.size(); ++t) {
        const auto [a, b, c, d, e, f, g, h] = working;
        const uint32_t t1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[t] + w[t];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        working = {t1 + t2, a, b, c, d + t1, e, f, g};
    }
    for (size_t i = 0; i < state.size(); ++i) {
        state[i] += working[i];
    }
    explicit_bzero(w.data(), sizeof w);
}

static_assert(kSHA256BlockSize == kHashBlockSize);
using Hash = BlockHash<SHA256Context, Compress>;

}  // namespace

void SHA256Init(SHA256Context& context) {
    context = {.state = kInitialState};
}

void SHA256Update(SHA256Context& context, ByteView data) {
    Hash::Update(context, data);
}

SHA256Digest SHA256Final(SHA256Context& context) {
    return Hash::Final<kSHA256DigestSize>(context);
}

}  // namespace morvantile
