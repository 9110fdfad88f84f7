// A link's descriptor in memory: its identity, its extent lines and its disk database. All text in it is UTF-8. It
// belongs to one link, whose owner serialises its use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ddb.h"
#include "base/encoding.h"
#include "chain/extent_kinds.h"
#include "crypto/key_safe.h"
#include "extent/create_type.h"
#include "extent/error.h"
#include "extent/types.h"
#include "file/file_io.h"
#include "formats/plugin/plugin_disk.h"

namespace morvantile {

// The parent's content ID in a link that has no parent.
inline constexpr uint32_t kNoParentCid = 0xFFFFFFFF;

// One extent line. The extent begins where the one before it ends.
struct DescriptorExtent {
    ExtentType type = ExtentType::Sparse;
    ExtentAccess access = ExtentAccess::ReadWrite;
    uint64_t length = 0;  // in sectors
    std::string rest;     // what follows the type's keyword, such as a quoted file name; may be empty
    // Of a backup image, whose type has a keyword for each maker: the one that was read.
    std::string_view thirdPartyKeyword;
};

// The part of a file that holds a descriptor, in bytes.
struct DescriptorArea {
    uint64_t offset = 0;
    uint64_t size = 0;  // 0 for a text that has its file to itself

    // Whether the file also holds an extent, so that the area can neither move nor grow.
    bool IsEmbedded() const { return offset != 0; }
};

struct DescriptorInfo {
    std::string fileName;  // the path or URL as the caller gave it
    DescriptorKind kind = DescriptorKind::Normal;
    DescriptorArea area;
    FileIODescriptor lock;  // on `fileName`, held by an open link until its descriptor goes
    bool dirty = false;     // differs from what is stored

    UnicodeEncoding encoding = UnicodeEncoding::Unknown;  // of the stored text
    bool encodingInHeader = false;                        // else the database names it

    int32_t version = 0;
    uint32_t cid = 0;
    uint32_t parentCid = 0;
    bool isNativeSnapshot = false;
    DiskLibCreateType createType = DiskLibCreateType::None;
    std::optional<std::string> parentFileNameHint;
    std::optional<std::string> changeTrackPath;

    uint32_t keyId = 0;                     // of the link's data key
    std::optional<KeySafe> keySafe;         // holds the data keys of an encrypted disk
    std::optional<KeySafe> packageKeySafe;  // unlocked; holds the key under which the descriptor itself is stored

    std::vector<DescriptorExtent> extents;
    DDB ddb;

    // Of a disk that a plug-in serves; it keeps the plug-in loaded.
    DiskLibPluginDiskRef pluginDisk;

    // Whether it is stored as the normal text, in the clear or encrypted, and so can hold anything.
    bool IsNormalText() const { return kind == DescriptorKind::Normal || kind == DescriptorKind::Encrypted; }

    // The form of `fileName` for messages.
    std::string PrintableName() const;
};

// The start of the descriptor of a new link that is made from `source`. It has no lock, key safes, change tracking,
// filters or sidecars, and is no native snapshot.
DescriptorInfo DescriptorDuplicate(const DescriptorInfo& source);

// The file name in the rest of an extent line: what lies between its first and its last double quote.
DiskLibError DescriptorExtractExtentName(std::string_view rest, std::string* name);

}  // namespace morvantile
