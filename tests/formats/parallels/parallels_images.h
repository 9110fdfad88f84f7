// Parallels images and disk descriptors, laid out by hand.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/arithmetic.h"
#include "base/bytes.h"

namespace morvantile::test {

// Parent id of a snapshot at the root of the chain. The parser tests expect it to be accepted as
// "no parent", while a parent id that matches no snapshot makes the lookup fail.
inline constexpr std::string_view kNoParent = "{00000000-0000-0000-0000-000000000000}";

// With the defaults the image has 4 × 5 = 20 blocks of 16 sectors, 320 sectors in all. The two
// optional fields let a test write a header whose counts disagree with its own geometry.
struct SparseImageLayout {
    uint32_t heads = 4;
    uint32_t cylinders = 5;
    uint32_t sectorsPerBlock = 16;
    std::optional<uint32_t> blockCount;    // heads × cylinders unless given
    std::optional<uint32_t> totalSectors;  // all the blocks unless given
    std::string_view signature = "WithoutFreeSpace";
};

// Writes the lowest byte first whatever the host's byte order, so 0x0102 becomes 02 01 00 00. The
// caller must make sure that four bytes exist from `offset` on, as nothing here grows the buffer.
inline void PutLittle32(Bytes& bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A sparse image whose blocks hold `content`; those marked in `allocated` are stored one after the other from the
// first sector after the block table, the others read as zeros. `entries` receives where each block was put.
inline Bytes MakeSparseImage(const SparseImageLayout& layout, ByteView content, const std::vector<bool>& allocated,
                             std::vector<uint32_t>* entries = nullptr) {
    const uint32_t blocks = layout.blockCount.value_or(layout.heads * layout.cylinders);
    const uint64_t blockBytes = uint64_t{layout.sectorsPerBlock} * kSectorSize;
    // The header takes 64 bytes and the table after it four bytes a block.
    const uint64_t tableEnd = 64 + uint64_t{blocks} * 4;
    // Data starts on a whole sector, hence the rounding up. With 512-byte sectors, 20 blocks end
    // the table at byte 144 and data starts at sector 1; 113 blocks end it at 516 and push data to
    // sector 2.
    uint32_t next = static_cast<uint32_t>((tableEnd + kSectorSize - 1) / kSectorSize);
    Bytes image(uint64_t{next} * kSectorSize);
    // The copy stops at 16 bytes because the next field starts there; a longer signature is cut.
    std::memcpy(image.data(), layout.signature.data(), std::min<size_t>(layout.signature.size(), 16));
    PutLittle32(image, 16, 2);
    PutLittle32(image, 20, layout.heads);
    PutLittle32(image, 24, layout.cylinders);
    PutLittle32(image, 28, layout.sectorsPerBlock);
    PutLittle32(image, 32, blocks);
    PutLittle32(image, 36, layout.totalSectors.value_or(blocks * layout.sectorsPerBlock));
    // Blocks past the end of `allocated` count as not allocated and keep a zero entry.
    for (uint32_t block = 0; block < blocks && block < allocated.size(); ++block) {
        if (!allocated[block]) {
            continue;
        }
        // An entry is the block's first sector counted from the start of the file, so zero can't
        // be a real position: the header lies there. With blocks of 16 sectors and data from
        // sector 1, the first two stored blocks get 1 and 17.
        PutLittle32(image, 64 + size_t{block} * 4, next);
        if (entries != nullptr) {
            // Done only when a block is stored, so with none allocated the vector stays as the
            // caller passed it.
            entries->resize(blocks);
            (*entries)[block] = next;
        }
        Bytes data(blockBytes);
        // The position follows the block's number, not its place in the file, so skipping a block
        // also skips its content. A block beyond the end of `content` is still stored, filled with
        // zeros.
        const uint64_t from = block * blockBytes;
        if (from < content.size()) {
            const ByteView part = content.subspan(from, std::min<uint64_t>(blockBytes, content.size() - from));
            std::copy(part.begin(), part.end(), data.begin());
        }
        image.insert(image.end(), data.begin(), data.end());
        next += layout.sectorsPerBlock;
    }
    return image;
}

// `content` with the blocks that `allocated` leaves out as zeros: what the image above reads as.
inline Bytes KeepBlocks(Bytes content, uint32_t sectorsPerBlock, const std::vector<bool>& allocated) {
    const size_t blockBytes = size_t{sectorsPerBlock} * kSectorSize;
    for (size_t at = 0; at < content.size(); at += blockBytes) {
        if (at / blockBytes >= allocated.size() || !allocated[at / blockBytes]) {
            // The last block may be cut short by the end of `content`, so the fill is limited to
            // what remains.
            std::fill_n(content.begin() + static_cast<ptrdiff_t>(at), std::min(blockBytes, content.size() - at), 0);
        }
    }
    return content;
}

struct XmlImage {
    std::string guid;
    std::string type;  // "Compressed" or "Plain"
    std::string file;
};

// A storage covers the sectors from `start` up to but not including `end`, so neighbours share a
// boundary, as in 0 to 100 and 100 to 200.
struct XmlStorage {
    uint32_t start;
    uint32_t end;
    uint32_t blockSize;
    std::vector<XmlImage> images;
};

struct XmlSnapshot {
    std::string guid;
    std::string parent;
};

// A "DiskDescriptor.xml" of 2 cylinders, 4 heads and 16 sectors.
inline std::string MakeDiskDescriptor(uint32_t diskSize, uint32_t padding, const std::vector<XmlSnapshot>& snapshots,
                                      const std::vector<XmlStorage>& storages) {
    // Strings go in without escaping, so a value with markup characters changes the document. The
    // parser tests search this output for exact pieces, such as "<Heads>4</Heads>", and spacing
    // within those pieces matters.
    std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n";
    xml += " <Disk_Parameters>\n  <Disk_size>" + std::to_string(diskSize) +
           "</Disk_size>\n  <Cylinders>2</Cylinders>\n  <Heads>4</Heads>\n  <Sectors>16</Sectors>\n";
    // Zero leaves the element out altogether, which the parser tests expect to read back as a
    // padding of 0.
    if (padding != 0) {
        xml += "  <Padding>" + std::to_string(padding) + "</Padding>\n";
    }
    xml += " </Disk_Parameters>\n <StorageData>\n";
    for (const XmlStorage& storage : storages) {
        xml += "  <Storage>\n   <Start>" + std::to_string(storage.start) + "</Start>\n   <End>" +
               std::to_string(storage.end) + "</End>\n   <Blocksize>" + std::to_string(storage.blockSize) +
               "</Blocksize>\n";
        for (const XmlImage& image : storage.images) {
            xml += "   <Image>\n    <GUID>" + image.guid + "</GUID>\n    <Type>" + image.type + "</Type>\n    <File>" +
                   image.file + "</File>\n   </Image>\n";
        }
        xml += "  </Storage>\n";
    }
    xml += " </StorageData>\n <Snapshots>\n";
    for (const XmlSnapshot& snapshot : snapshots) {
        xml += "  <Shot>\n   <GUID>" + snapshot.guid + "</GUID>\n   <ParentGUID>" + snapshot.parent +
               "</ParentGUID>\n  </Shot>\n";
    }
    return xml + " </Snapshots>\n</Parallels_disk_image>\n";
}

}  // namespace morvantile::test
