// The buffering and padding that SHA-1 and SHA-256 share: 64-byte blocks, and at the end a 0x80, zeros and the
// message's length in bits, big-endian, so that the last block is full.
#pragma once

#include <string.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "base/bytes.h"

namespace morvantile {

inline constexpr size_t kHashBlockSize = 64;

// `Context` has `state` (an array of 32-bit words), `bitCount` and `block` (kHashBlockSize bytes); `Compress` folds one
// block into the state.
template <typename Context, auto Compress>
class BlockHash {
public:
    static void Update(Context& context, ByteView data) {
        while (!data.empty()) {
            const size_t buffered = Buffered(context);
            const ByteView piece = data.first(std::min(data.size(), kHashBlockSize - buffered));
            if (piece.size() == kHashBlockSize) {
                Compress(context.state, piece);
            } else {
                std::ranges::copy(piece, context.block.begin() + static_cast<ptrdiff_t>(buffered));
                if (buffered + piece.size() == kHashBlockSize) {
                    Compress(context.state, ByteView(context.block));
                }
            }
            context.bitCount = context.bitCount + piece.size() * CHAR_BIT;
            data = data.subspan(piece.size());
        }
    }

    // Leaves the context wiped.
    template <size_t DigestSize>
    static std::array<uint8_t, DigestSize> Final(Context& context) {
        static constexpr std::array<uint8_t, kHashBlockSize> kPadding = {0x80};
        const BigEndian<uint64_t> length = static_cast<uint64_t>(context.bitCount);
        const size_t paddingSize = kHashBlockSize - (Buffered(context) + sizeof length) % kHashBlockSize;
        Update(context, ByteView(kPadding).first(paddingSize));
        Update(context, BytesOf(length));

        static_assert(DigestSize == sizeof context.state);
        std::array<uint8_t, DigestSize> digest;
        for (size_t i = 0; i < context.state.size(); ++i) {
            StoreRecord(digest, i * sizeof(uint32_t), BigEndian<uint32_t>(context.state[i]));
        }
        explicit_bzero(&context, sizeof context);
        return digest;
    }

private:
    static size_t Buffered(const Context& context) {
        return static_cast<uint64_t>(context.bitCount) / CHAR_BIT % kHashBlockSize;
    }
};

}  // namespace morvantile
