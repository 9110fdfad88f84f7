// The "DiskDescriptor.xml" of a Parallels 3.x disk: its size and geometry, its snapshots and their parents, and which
// image holds which sectors of which snapshot. Nothing is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvantile {

// A number that the descriptor did not give, or gave as this value.
inline constexpr uint32_t kParallelsNotGiven = 0xFFFFFFFF;

// The parent of a snapshot that has none.
inline constexpr std::string_view kParallelsNoParentGuid = "{00000000-0000-0000-0000-000000000000}";

struct ParallelsImage {
    std::string guid;  // of the snapshot that the image belongs to
    std::string type;  // "Compressed" for a sparse image, anything else for a flat one
    std::optional<std::string> flags;
    std::string file;  // as the descriptor writes it
};

// A range of the disk's sectors, and the images that hold it for the snapshots.
struct ParallelsStorage {
    uint32_t start = kParallelsNotGiven;  // the first sector
    uint32_t end = kParallelsNotGiven;    // the sector after the last
    uint32_t blockSize = kParallelsNotGiven;
    std::vector<ParallelsImage> images;  // in the order of the document
};

// One image of a snapshot, with the range of the storage that holds it.
struct ParallelsLinkInfo {
    ParallelsImage image;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t blockSize = 0;
};

class ParallelsParser {
public:
    // Reads the descriptor at `path`. Nothing when libxml2 cannot be loaded, the file cannot be read or is no XML, or
    // a required element is missing; the reason is not told.
    static std::optional<ParallelsParser> ParseDescriptor(const std::string& path);

    uint32_t diskSize() const { return diskSize_; }  // in sectors
    uint32_t cylinders() const { return cylinders_; }
    uint32_t heads() const { return heads_; }
    uint32_t sectors() const { return sectors_; }
    uint32_t padding() const { return padding_; }  // in sectors; 0 when not given

    // The images of the snapshot to which the image `file` belongs, in sector order, one for each storage. Nothing when
    // no image has that name (compared byte for byte), or the storages leave a gap. A disk of size 0 has none.
    std::optional<std::vector<ParallelsLinkInfo>> GetLinkInfo(std::string_view file) const;

    // The file of the parent of the snapshot `guid`, into `file`; none for a snapshot without parent. False for an
    // unknown snapshot, or a parent that no image belongs to.
    bool GetParent(std::string_view guid, std::optional<std::string>* file) const;

private:
    friend class ParallelsDescriptorReader;

    // Where storages start at one sector, or images of one storage belong to one snapshot, the last one counts.
    const ParallelsStorage* FindStorageAt(uint32_t start) const;
    static const ParallelsImage* FindImage(std::string_view guid, const ParallelsStorage& storage);

    uint32_t diskSize_ = kParallelsNotGiven;
    uint32_t cylinders_ = kParallelsNotGiven;
    uint32_t heads_ = kParallelsNotGiven;
    uint32_t sectors_ = kParallelsNotGiven;
    uint32_t padding_ = 0;
    std::map<std::string, std::string, std::less<>> snapshots_;  // the GUID of each, and that of its parent
    std::vector<ParallelsStorage> storages_;                     // in the order of the document
};

// A number as the descriptor writes it: decimal, "0x" hexadecimal or octal after a leading "0", up to the first
// character that is not a digit. Too large a number gives `kParallelsNotGiven`.
uint32_t ParallelsParseNumber(std::string_view text);

}  // namespace morvantile
