#include "base/crc32c.h"

#include <array>
#include <climits>

namespace morvantile {
namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78;
constexpr size_t kStride = sizeof(uint64_t);

using Table = std::array<uint32_t, UINT8_MAX + 1>;

// Table t holds the effect of a byte that t more bytes follow.
constexpr std::array<Table, kStride> kTables = [] {
    std::array<Table, kStride> tables{};
    for (uint32_t byte = 0; byte <= UINT8_MAX; ++byte) {
        uint32_t crc = byte;
        for (Table& table : tables) {
            for (int bit = 0; bit < CHAR_BIT; ++bit) {
                crc = (crc >> 1) ^ ((crc & 1) != 0 ? kReflectedPolynomial : 0);
            }
            table[byte] = crc;
        }
    }
    return tables;
}();

}  // namespace

uint32_t CRC32C_Update(uint32_t previous, ByteView data) {
    uint32_t crc = ~previous;
    for (; data.size() >= kStride; data = data.subspan(kStride)) {
        const uint64_t bytes = LoadRecord<LittleEndian<uint64_t>>(data) ^ crc;
        crc = 0;
        for (size_t i = 0; i < kStride; ++i) {
            crc ^= kTables[kStride - 1 - i][static_cast<uint8_t>(bytes >> (i * CHAR_BIT))];
        }
    }
    for (const uint8_t byte : data) {
        crc = (crc >> CHAR_BIT) ^ kTables[0][static_cast<uint8_t>(crc ^ byte)];
    }
    return ~crc;
}

}  // namespace morvantile
