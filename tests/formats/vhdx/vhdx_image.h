// VHDX files laid out byte by byte, at the offsets of the published format, without the library's records: the
// file identifier, two headers, the region table and its copy, a log, the metadata region, the block table and the
// blocks, each region at a whole MiB.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/arithmetic.h"
#include "base/bytes.h"
#include "base/crc32c.h"

namespace morvantile::test {

// Builds a whole image in memory from the fields a test sets. Write allocates a zeroed buffer
// reaching to the payload offset, and its steps then patch that buffer in place through the
// little-endian, ASCII, GUID and checksum helpers; only the block step makes it longer. Region
// sizes and table positions are derived from the virtual size, block size, sector size and kind on
// each call, so these must be settled before Write. Each checksum is stamped once the rest of its
// structure is in place.
inline void PutLe(Bytes& bytes, uint64_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Adds no terminator and does not grow the buffer: the caller must have sized it for the text.
inline void PutAscii(Bytes& bytes, uint64_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

// Low byte first, with no terminator, so the size of the result is the length in bytes that the
// locator stores.
inline Bytes Utf16Le(std::u16string_view text) {
    Bytes units;
    for (const char16_t unit : text) {
        units.push_back(static_cast<uint8_t>(unit & 0xFF));
        units.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return units;
}

// A GUID in the order of its text, stored with its first three fields little-endian.
inline void PutGuid(Bytes& bytes, uint64_t offset, uint32_t a, uint16_t b, uint16_t c, std::array<uint8_t, 8> d) {
    PutLe(bytes, offset, a, 4);
    PutLe(bytes, offset + 4, b, 2);
    PutLe(bytes, offset + 6, c, 2);
    std::copy(d.begin(), d.end(), bytes.begin() + static_cast<ptrdiff_t>(offset + 8));
}

// `field` counts from `begin`. The checksum covers its own four bytes as zeros, so they are
// cleared first, and any later change inside the range needs another call.
inline void PutCrc(Bytes& bytes, uint64_t begin, uint64_t length, uint64_t field) {
    PutLe(bytes, begin + field, 0, 4);
    PutLe(bytes, begin + field, CRC32C_Update(0, ByteView(bytes).subspan(begin, length)), 4);
}

// Decides the number of table entries, the flags in the file parameters and whether a parent
// locator is written; it does not add blocks.
enum class VhdxKind { Fixed, Dynamic, Differencing };

// A payload block as the table describes it. `data` is the whole block for a present one; `held` marks the logical
// sectors of a partly present one.
struct VhdxBlock {
    // Goes into the low bits of the table entry, beside the file offset.
    uint8_t state = 6;
    Bytes data;
    // One flag per logical sector from the start of the block. When empty, no bitmap is written
    // for the block; sectors past its end stay clear.
    std::vector<bool> held;
};

// What the log replays: a sector of data, or zeros of `zeroLength` bytes when `data` is empty.
struct VhdxLogWrite {
    uint64_t fileOffset = 0;
    Bytes data;
    uint64_t zeroLength = 0;
};

struct VhdxLogEntry {
    uint64_t position = 0;  // in units of 4 KiB into the log
    uint64_t sequence = 1;
    uint64_t tail = 0;  // the position of the oldest entry still needed
    std::vector<VhdxLogWrite> writes;
    uint64_t flushedFileOffset = 0;
    uint64_t lastFileOffset = 0;
    std::vector<std::string_view> spareSectors;  // signatures of sectors after the data sectors, stamped as they are
};

struct VhdxImage {
    // The first MiB holds the identifier, headers and region tables. The block table follows the
    // regions of fixed length because its own length varies with the disk, and the blocks come
    // after it.
    static constexpr uint64_t kLogOffset = 1 * kMiB;
    static constexpr uint64_t kLogLength = 1 * kMiB;
    static constexpr uint64_t kMetadataOffset = 2 * kMiB;
    static constexpr uint64_t kBatOffset = 3 * kMiB;

    uint64_t virtualSize = 8 * kMiB;
    uint32_t blockSize = 1 * kMiB;
    uint32_t logicalSectorSize = 512;
    VhdxKind kind = VhdxKind::Dynamic;
    std::map<uint64_t, VhdxBlock> blocks;  // by payload block
    std::vector<std::pair<std::u16string, std::u16string>> locator;
    std::vector<VhdxLogEntry> log;
    // Must be at least 1, or the second header's number would wrap around.
    uint64_t sequence = 1;  // of the first header; the second has one less

    // Payload blocks that one sector bitmap covers: its 1 MiB has 2^23 bits, one per logical
    // sector. With 512-byte sectors that is 4 GiB, or 4096 blocks of 1 MiB.
    uint64_t ChunkRatio() const { return (uint64_t{1} << 23) * logicalSectorSize / blockSize; }
    uint64_t DataBlocks() const { return (virtualSize + blockSize - 1) / blockSize; }
    // A differencing disk has a bitmap entry for each chunk, even a partial last one; the other
    // kinds have one only between chunks. With 4097 blocks and a ratio of 4096 that makes 8194
    // entries against 4098. The virtual size must not be zero, as `DataBlocks() - 1` would wrap.
    uint64_t BatEntries() const {
        const uint64_t ratio = ChunkRatio();
        return kind == VhdxKind::Differencing ? (DataBlocks() + ratio - 1) / ratio * (ratio + 1)
                                              : DataBlocks() + (DataBlocks() - 1) / ratio;
    }
    // Skips the bitmap entry that ends each earlier chunk: at a ratio of 4096, block 4095 has
    // index 4095 and block 4096 has index 4097.
    uint64_t BatIndex(uint64_t block) const { return block + block / ChunkRatio(); }
    uint64_t BatBytes() const { return RoundUp(BatEntries() * 8, kMiB); }
    uint64_t PayloadOffset() const { return kBatOffset + BatBytes(); }

    // Blocks of `content`: not present when all zeros, else fully present.
    static std::map<uint64_t, VhdxBlock> BlocksOf(const Bytes& content, uint32_t blockSize) {
        std::map<uint64_t, VhdxBlock> blocks;
        for (uint64_t at = 0; at < content.size(); at += blockSize) {
            // Full size even for the last block, so content that ends inside a block is padded
            // with zeros.
            Bytes data(blockSize, 0);
            const uint64_t length = std::min<uint64_t>(blockSize, content.size() - at);
            std::copy_n(content.begin() + static_cast<ptrdiff_t>(at), length, data.begin());
            if (std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0; })) {
                blocks[at / blockSize] = {.state = 6, .data = std::move(data)};
            }
        }
        return blocks;
    }

    // The log's writes are only stored in the log region, not applied, so the table in the file
    // shows `blocks` alone until a reader replays the log.
    Bytes Write() const {
        Bytes file(PayloadOffset(), 0);
        PutAscii(file, 0, "vhdxfile");
        WriteHeaders(file);
        WriteRegions(file);
        WriteMetadata(file);
        WriteBlocks(file);
        WriteLog(file);
        return file;
    }

private:
    void WriteHeaders(Bytes& file) const {
        for (int copy = 0; copy < 2; ++copy) {
            // The copies lie at 64 KiB and 128 KiB; the first has the higher sequence number and
            // so is the current one.
            const uint64_t at = (64 + 64 * uint64_t(copy)) * kKiB;
            PutAscii(file, at, "head");
            PutLe(file, at + 8, sequence - uint64_t(copy), 8);
            PutGuid(file, at + 16, 0x11111111, 1, 1, {1});
            PutGuid(file, at + 32, 0x22222222, 2, 2, {2});
            // A log GUID of zero says that there is nothing to replay. Otherwise it must equal the
            // GUID that WriteLog puts in the entries, or they would not count as part of this log.
            if (!log.empty()) {
                PutGuid(file, at + 48, 0x33333333, 3, 3, {3});
            }
            PutLe(file, at + 66, 1, 2);
            PutLe(file, at + 68, kLogLength, 4);
            PutLe(file, at + 72, kLogOffset, 8);
            PutCrc(file, at, 4 * kKiB, 4);
        }
    }

    void WriteRegions(Bytes& file) const {
        for (const uint64_t at : {192 * kKiB, 256 * kKiB}) {
            PutAscii(file, at, "regi");
            PutLe(file, at + 8, 2, 4);
            PutGuid(file, at + 16, 0x2DC27766, 0xF623, 0x4200, {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08});
            PutLe(file, at + 32, kBatOffset, 8);
            PutLe(file, at + 40, BatBytes(), 4);
            PutLe(file, at + 44, 1, 4);
            PutGuid(file, at + 48, 0x8B7CA206, 0x4790, 0x4B9A, {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E});
            PutLe(file, at + 64, kMetadataOffset, 8);
            PutLe(file, at + 72, kMiB, 4);
            PutLe(file, at + 76, 1, 4);
            // Covers the full 64 KiB of the table, unused zeros included.
            PutCrc(file, at, 64 * kKiB, 4);
        }
    }

    void WriteMetadata(Bytes& file) const {
        const uint64_t table = kMetadataOffset;
        PutAscii(file, table, "metadata");
        uint64_t itemOffset = 64 * kKiB;
        uint16_t count = 0;
        // Appends one item: a 32-byte entry in the table and its value further on. `itemOffset`
        // counts from the start of the metadata region and begins at 64 KiB, past the table.
        const auto item = [&](std::array<uint32_t, 3> id, std::array<uint8_t, 8> tail, const Bytes& value,
                              uint32_t flags) {
            const uint64_t entry = table + 32 + 32 * uint64_t(count++);
            PutGuid(file, entry, id[0], static_cast<uint16_t>(id[1]), static_cast<uint16_t>(id[2]), tail);
            PutLe(file, entry + 16, itemOffset, 4);
            PutLe(file, entry + 20, value.size(), 4);
            PutLe(file, entry + 24, flags, 4);
            std::copy(value.begin(), value.end(), file.begin() + static_cast<ptrdiff_t>(table + itemOffset));
            // Each value starts on its own 4 KiB, so the first three lie at 64, 68 and 72 KiB; an
            // empty one would still take a step.
            itemOffset += RoundUp(std::max<uint64_t>(value.size(), 1), 4 * kKiB);
        };
        const auto number = [](uint64_t value, size_t width) {
            Bytes bytes(width);
            PutLe(bytes, 0, value, width);
            return bytes;
        };
        Bytes parameters(8);
        PutLe(parameters, 0, blockSize, 4);
        // Bit 0 says that blocks stay allocated, bit 1 that the disk has a parent.
        PutLe(parameters, 4, kind == VhdxKind::Fixed ? 1 : kind == VhdxKind::Differencing ? 2 : 0, 4);
        constexpr uint32_t kRequired = 4;
        constexpr uint32_t kVirtualDisk = 2;
        item({0xCAA16737, 0xFA36, 0x4D43}, {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B}, parameters, kRequired);
        item({0x2FA54224, 0xCD1B, 0x4876}, {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8}, number(virtualSize, 8),
             kRequired | kVirtualDisk);
        item({0xBECA12AB, 0xB2E6, 0x4523}, {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46}, Bytes(16, 0x44),
             kRequired | kVirtualDisk);
        item({0x8141BF1D, 0xA96F, 0x4709}, {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F},
             number(logicalSectorSize, 4), kRequired | kVirtualDisk);
        item({0xCDA348C7, 0x445D, 0x4471}, {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56}, number(4096, 4),
             kRequired | kVirtualDisk);
        if (kind == VhdxKind::Differencing) {
            item({0xA8D35F2D, 0xB30B, 0x454D}, {0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C}, Locator(), kRequired);
        }
        // Known only after the last item, since the locator is optional.
        PutLe(file, table + 10, count, 2);
    }

    Bytes Locator() const {
        // Header and entries come first, and the strings are appended behind them. Two pairs start
        // their strings at 20 + 24 = 44.
        Bytes bytes(20 + 12 * locator.size(), 0);
        PutGuid(bytes, 0, 0xB04AEFB7, 0xD19E, 0x4A81, {0xB7, 0x89, 0x25, 0xB8, 0xE9, 0x44, 0x59, 0x13});
        PutLe(bytes, 18, locator.size(), 2);
        for (size_t i = 0; i < locator.size(); ++i) {
            const Bytes key = Utf16Le(locator[i].first);
            const Bytes value = Utf16Le(locator[i].second);
            // Both offsets rest on the size before this pair is appended, so they must be stored
            // ahead of the inserts. A four-letter key at 44 takes 8 bytes and puts its value at
            // 52.
            PutLe(bytes, 20 + 12 * i, bytes.size(), 4);
            PutLe(bytes, 20 + 12 * i + 4, bytes.size() + key.size(), 4);
            PutLe(bytes, 20 + 12 * i + 8, key.size(), 2);
            PutLe(bytes, 20 + 12 * i + 10, value.size(), 2);
            bytes.insert(bytes.end(), key.begin(), key.end());
            bytes.insert(bytes.end(), value.begin(), value.end());
        }
        return bytes;
    }

    void WriteBlocks(Bytes& file) const {
        const uint64_t ratio = ChunkRatio();
        const uint64_t perBlock = blockSize / logicalSectorSize;
        std::map<uint64_t, uint64_t> bitmaps;  // chunk to file offset
        for (const auto& [block, layout] : blocks) {
            uint64_t entry = layout.state;
            // A block without data takes no room in the file, and its entry holds the state with a
            // zero offset.
            if (!layout.data.empty()) {
                const uint64_t at = file.size();
                file.insert(file.end(), layout.data.begin(), layout.data.end());
                // Keeps the end of the file on a whole MiB, so the next offset has its low 20 bits
                // clear and can be combined with a state.
                file.resize(RoundUp(file.size(), kMiB), 0);
                entry |= at;
            }
            PutLe(file, kBatOffset + 8 * BatIndex(block), entry, 8);
            if (layout.held.empty()) {
                continue;
            }
            const uint64_t chunk = block / ratio;
            // Blocks of one chunk share a bitmap, which is appended when the first of them with
            // `held` comes up. Its entry follows the chunk's payload entries: index 4096 for chunk
            // 0 at a ratio of 4096.
            if (!bitmaps.contains(chunk)) {
                bitmaps[chunk] = file.size();
                file.resize(file.size() + kMiB, 0);
                PutLe(file, kBatOffset + 8 * (chunk * (ratio + 1) + ratio), bitmaps[chunk] | 6, 8);
            }
            for (uint64_t s = 0; s < layout.held.size(); ++s) {
                if (layout.held[s]) {
                    // Bits count sectors from the start of the chunk, lowest bit first. With 2048
                    // sectors per block, sector 3 of block 4097 is bit 2051: byte 256, bit 3.
                    const uint64_t bit = (block % ratio) * perBlock + s;
                    file[bitmaps[chunk] + bit / 8] =
                        static_cast<uint8_t>(file[bitmaps[chunk] + bit / 8] | (1 << (bit % 8)));
                }
            }
        }
    }

    void WriteLog(Bytes& file) const {
        const uint64_t units = kLogLength / (4 * kKiB);
        // Entries are laid down in list order, so one that overlaps an earlier one overwrites its
        // units.
        for (const VhdxLogEntry& layout : log) {
            uint64_t dataSectors = 0;
            for (const VhdxLogWrite& write : layout.writes) {
                // Zero writes need only a descriptor.
                dataSectors += write.data.empty() ? 0 : 1;
            }
            // The 64-byte header takes the room of two 32-byte descriptors, so the first 4 KiB
            // holds 126 of them: 126 writes give 255 / 128 = 1 unit, 127 give 2.
            const uint64_t headerUnits = (layout.writes.size() + 2 + 127) / 128;
            const uint64_t length = (headerUnits + dataSectors + layout.spareSectors.size()) * 4 * kKiB;
            Bytes entry(length, 0);
            PutAscii(entry, 0, "loge");
            PutLe(entry, 8, length, 4);
            PutLe(entry, 12, layout.tail * 4 * kKiB, 4);
            PutLe(entry, 16, layout.sequence, 8);
            // Counts descriptors only; spare sectors show up in the entry's length alone.
            PutLe(entry, 24, layout.writes.size(), 4);
            PutGuid(entry, 32, 0x33333333, 3, 3, {3});
            PutLe(entry, 48, layout.flushedFileOffset, 8);
            PutLe(entry, 56, layout.lastFileOffset, 8);
            // Counts data sectors, not writes, and runs on into the spare ones.
            uint64_t sector = 0;
            for (size_t i = 0; i < layout.writes.size(); ++i) {
                const VhdxLogWrite& write = layout.writes[i];
                const uint64_t at = 64 + 32 * i;
                PutLe(entry, at + 16, write.fileOffset, 8);
                PutLe(entry, at + 24, layout.sequence, 8);
                if (write.data.empty()) {
                    PutAscii(entry, at, "zero");
                    PutLe(entry, at + 8, write.zeroLength, 8);
                    continue;
                }
                PutAscii(entry, at, "desc");
                // `data` must hold 4096 bytes. The data sector needs its first 8 and last 4 bytes
                // for signature and sequence, so the descriptor carries what they displace and the
                // sector keeps the 4084 between.
                std::copy_n(write.data.begin() + 4092, 4, entry.begin() + static_cast<ptrdiff_t>(at + 4));
                std::copy_n(write.data.begin(), 8, entry.begin() + static_cast<ptrdiff_t>(at + 8));
                const uint64_t data = (headerUnits + sector++) * 4 * kKiB;
                PutAscii(entry, data, "data");
                // The sequence is split over both ends of the sector, so a reader can tell one
                // that was written only in part.
                PutLe(entry, data + 4, layout.sequence >> 32, 4);
                std::copy_n(write.data.begin() + 8, 4084, entry.begin() + static_cast<ptrdiff_t>(data + 8));
                PutLe(entry, data + 4092, layout.sequence & 0xFFFFFFFF, 4);
            }
            for (const std::string_view signature : layout.spareSectors) {
                const uint64_t data = (headerUnits + sector++) * 4 * kKiB;
                PutAscii(entry, data, signature);
                PutLe(entry, data + 4, layout.sequence >> 32, 4);
                PutLe(entry, data + 4092, layout.sequence & 0xFFFFFFFF, 4);
            }
            // Taken over the entry in one piece, before it is cut into units that may wrap.
            PutCrc(entry, 0, length, 4);
            for (uint64_t unit = 0; unit < length / (4 * kKiB); ++unit) {
                // Units past the end of the log continue at its start: of 256 units, an entry at
                // position 255 has its second unit at 0.
                const uint64_t to = kLogOffset + ((layout.position + unit) % units) * 4 * kKiB;
                std::copy_n(entry.begin() + static_cast<ptrdiff_t>(unit * 4 * kKiB), 4 * kKiB,
                            file.begin() + static_cast<ptrdiff_t>(to));
            }
        }
    }
};

}  // namespace morvantile::test
