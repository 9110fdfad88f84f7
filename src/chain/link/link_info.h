// What a link tells about itself. These are values: they stay good after the link has changed or closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/data_key.h"
#include "extent/extent.h"
#include "extent/space.h"

namespace morvantile {

struct DiskLinkInfo {
    std::string fileName;  // of the descriptor
    std::optional<std::string> changeTrackPath;
    bool encodingInHeader = false;
    UnicodeEncoding encoding{};
    uint64_t capacity = 0;  // in sectors
    DiskLibCreateType createType = DiskLibCreateType::None;
    ObjLibExtParams objParams;        // of the first extent that is not a zero extent
    std::vector<ExtentInfo> extents;  // at least one

    uint32_t cid = 0;
    uint32_t parentCid = 0;                         // kNoParentCid for a base
    std::optional<std::string> parentFileNameHint;  // never empty

    // From the disk database
    std::optional<std::string> nativeParentHint;
    uint32_t nativeParentCid = 0;
    std::optional<std::string> digestFileName;
    std::optional<std::string> digestType;
    bool deletable = true;
    uint64_t immutableLength = 0;

    uint32_t keyId = 0;
    CryptoDataKeyRef dataKey;  // null when the link is not encrypted, or was opened without I/O and without its key
    bool descriptorEncrypted = false;
    bool diskEncrypted = false;
};

struct DiskLinkSpaceUsedInfo {
    std::vector<ExtentBackingInfo> backing;  // one for each extent
    DiskLibSpaceList volumes;
};

// What a check found in each extent, null where it found nothing; empty when the whole link is sound.
using DiskLinkCheckResult = std::vector<std::unique_ptr<ExtentCheckState>>;

}  // namespace morvantile
