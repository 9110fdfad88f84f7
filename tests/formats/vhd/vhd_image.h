// VHD files laid out byte by byte, at the offsets of the published format, without the library's records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/arithmetic.h"
#include "base/bytes.h"

namespace morvantile::test {

// Writes the most significant byte first: 0x00010000 at width 4 becomes 00 01 00 00. Bits above
// the width are dropped. The bytes must already exist, as nothing here grows the buffer.
inline void PutBe(Bytes& bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    }
}

inline void PutText(Bytes& bytes, size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

// The format needs both orders: the parent name in the header is big-endian, the locator paths are
// little-endian. The letter b becomes 00 62 or 62 00.
inline Bytes Utf16(std::u16string_view text, bool bigEndian) {
    Bytes units;
    for (const char16_t unit : text) {
        const auto high = static_cast<uint8_t>(unit >> 8);
        const auto low = static_cast<uint8_t>(unit & 0xFF);
        units.push_back(bigEndian ? high : low);
        units.push_back(bigEndian ? low : high);
    }
    return units;
}

// The one's complement of the sum of the bytes, the checksum field counted as zero.
inline void PutVhdChecksum(Bytes& bytes, size_t begin, size_t length, size_t field) {
    // Cleared first, so that a value left in the field does not enter the sum.
    PutBe(bytes, begin + field, 0, 4);
    uint32_t sum = 0;
    for (size_t i = begin; i < begin + length; ++i) {
        sum += bytes[i];
    }
    PutBe(bytes, begin + field, ~sum, 4);
}

using VhdId = std::array<uint8_t, 16>;

enum VhdType : uint32_t { kVhdFixed = 2, kVhdDynamic = 3, kVhdDifferencing = 4 };

// Makes the sector that ends every file built here and, in a dynamic file, also begins it. Bytes
// not set below stay zero.
inline Bytes VhdFooterBytes(VhdType type, uint64_t sizeBytes, const VhdId& id) {
    Bytes footer(kSectorSize, 0);
    PutText(footer, 0, "conectix");
    PutBe(footer, 8, 2, 4);
    PutBe(footer, 12, 0x00010000, 4);
    // Where the header starts: right after the footer copy, at byte 512. A fixed disk has no
    // header and carries all ones.
    PutBe(footer, 16, type == kVhdFixed ? ~uint64_t{0} : 512, 8);
    PutText(footer, 28, "tst ");
    PutBe(footer, 32, 0x00010000, 4);
    PutText(footer, 36, "Wi2k");
    PutBe(footer, 40, sizeBytes, 8);
    PutBe(footer, 48, sizeBytes, 8);
    // Cylinders, heads and sectors per track packed into 16, 8 and 8 bits. The figures are the
    // same for every size, so they do not describe the disk's real capacity.
    PutBe(footer, 56, (1024U << 16) | (16U << 8) | 63U, 4);
    PutBe(footer, 60, type, 4);
    std::copy(id.begin(), id.end(), footer.begin() + 68);
    // Comes last, because the sum covers every field above, the id included.
    PutVhdChecksum(footer, 0, kSectorSize, 64);
    return footer;
}

// The data comes first and the footer follows it, so the content has to be whole sectors for the
// footer to begin on one.
inline Bytes FixedVhd(ByteView content, const VhdId& id = {1}) {
    Bytes file(content.begin(), content.end());
    const Bytes footer = VhdFooterBytes(kVhdFixed, content.size(), id);
    file.insert(file.end(), footer.begin(), footer.end());
    return file;
}

struct VhdLocator {
    uint32_t code;  // 0x57327275 relative, 0x57326b75 absolute
    std::u16string path;
};

// In sectors of the disk, not of the file.
struct SectorRange {
    uint64_t first;
    uint64_t count;
};

// A dynamic or differencing file. A block is stored when a held range touches it; the bits of held sectors are set.
struct DynamicVhd {
    VhdType type = kVhdDynamic;
    uint32_t blockSize = 2 * kMiB;
    Bytes content;                  // of the whole disk; only held sectors are stored
    std::vector<SectorRange> held;  // empty: every non-zero sector
    // A child names its parent by putting the parent's id in its own parentId.
    VhdId id = {2};
    VhdId parentId = {};
    // Stored as UTF-16 in 512 bytes of the header; whatever exceeds 256 units is cut off.
    std::u16string parentName;
    std::vector<VhdLocator> locators;
    uint32_t extraTableEntries = 0;  // beyond what the size needs

    // Lays the file out as footer copy, header, block table, locator paths, stored blocks and
    // footer. The file grows as parts are added, so each offset is taken from its size just before
    // the part goes in.
    Bytes Write() const {
        const uint64_t sectors = content.size() / kSectorSize;
        const uint64_t perBlock = blockSize / kSectorSize;
        std::vector<bool> isHeld(sectors, false);
        for (uint64_t s = 0; s < sectors; ++s) {
            // A given list of ranges switches this test off. That is how a file can hold sectors
            // of zeros, which in a child hide the parent's data.
            isHeld[s] = held.empty() && std::any_of(content.begin() + static_cast<ptrdiff_t>(s * kSectorSize),
                                                    content.begin() + static_cast<ptrdiff_t>((s + 1) * kSectorSize),
                                                    [](uint8_t b) { return b != 0; });
        }
        for (const SectorRange& range : held) {
            for (uint64_t s = range.first; s < range.first + range.count; ++s) {
                isHeld[s] = true;
            }
        }
        // Rounded up for a partial last block: 9000 sectors at 4096 a block need 3 entries.
        const uint64_t entries = (sectors + perBlock - 1) / perBlock + extraTableEntries;
        const uint64_t tableOffset = 3 * kSectorSize;
        const uint64_t tableBytes = RoundUp(entries * 4, kSectorSize);

        // The footer copy and the header take the place of the first three sectors below.
        Bytes file(tableOffset + tableBytes, 0xFF);
        // Locators go after the table, a sector each.
        Bytes header(1024, 0);
        PutText(header, 0, "cxsparse");
        PutBe(header, 8, ~uint64_t{0}, 8);
        PutBe(header, 16, tableOffset, 8);
        PutBe(header, 24, 0x00010000, 4);
        PutBe(header, 28, entries, 4);
        PutBe(header, 32, blockSize, 4);
        std::copy(parentId.begin(), parentId.end(), header.begin() + 40);
        const Bytes name = Utf16(parentName, true);
        std::copy(name.begin(), name.begin() + static_cast<ptrdiff_t>(std::min<size_t>(name.size(), 512)),
                  header.begin() + 64);
        for (size_t i = 0; i < locators.size(); ++i) {
            const Bytes data = Utf16(locators[i].path, false);
            const uint64_t offset = file.size();
            // At least one whole sector, even for an empty path, which keeps later offsets on
            // sector boundaries.
            file.resize(offset + RoundUp(std::max<size_t>(data.size(), 1), kSectorSize), 0);
            std::copy(data.begin(), data.end(), file.begin() + static_cast<ptrdiff_t>(offset));
            const size_t at = 576 + 24 * i;
            PutBe(header, at, locators[i].code, 4);
            PutBe(header, at + 4, RoundUp(std::max<size_t>(data.size(), 1), kSectorSize), 4);
            // The exact length in bytes; the field before it holds the padded space.
            PutBe(header, at + 8, data.size(), 4);
            PutBe(header, at + 16, offset, 8);
        }
        // Has to follow the locators, whose entries lie inside the summed 1024 bytes.
        PutVhdChecksum(header, 0, 1024, 36);

        for (uint64_t block = 0; block * perBlock < sectors; ++block) {
            const uint64_t first = block * perBlock;
            const uint64_t last = std::min(sectors, first + perBlock);
            if (std::none_of(isHeld.begin() + static_cast<ptrdiff_t>(first),
                             isHeld.begin() + static_cast<ptrdiff_t>(last), [](bool b) { return b; })) {
                // The table entry keeps the 0xFFFFFFFF it was filled with, which marks a block
                // that is not stored.
                continue;
            }
            const uint64_t at = file.size();
            // The entry is a sector number and points at the block's bitmap; the data starts one
            // sector later.
            PutBe(file, tableOffset + 4 * block, at / kSectorSize, 4);
            // A block takes its full size even when the disk ends inside it. One bitmap sector has
            // 4096 bits, just enough for 2 MiB.
            file.resize(at + kSectorSize + blockSize, 0);
            for (uint64_t s = first; s < last; ++s) {
                if (isHeld[s]) {
                    // The highest bit comes first: sector 9 of a block is bit 0x40 of byte 1.
                    file[at + (s - first) / 8] =
                        static_cast<uint8_t>(file[at + (s - first) / 8] | (0x80 >> ((s - first) % 8)));
                    std::copy_n(content.begin() + static_cast<ptrdiff_t>(s * kSectorSize), kSectorSize,
                                file.begin() + static_cast<ptrdiff_t>(at + kSectorSize + (s - first) * kSectorSize));
                }
            }
        }
        const Bytes footer = VhdFooterBytes(type, content.size(), id);
        // The copy at the start is the very footer that is appended at the end.
        std::copy(footer.begin(), footer.end(), file.begin());
        std::copy(header.begin(), header.end(), file.begin() + kSectorSize);
        file.insert(file.end(), footer.begin(), footer.end());
        return file;
    }
};

}  // namespace morvantile::test
