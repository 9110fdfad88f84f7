// What an open disk tells about itself. The leaf is the link that was opened, the base the oldest one that is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "disklib/handle/handle.h"
#include "extent/partition_list.h"

namespace morvantile {

// A value: it stays good after the disk has changed or closed.
struct DiskLibInfo {
    // Of the leaf
    uint64_t capacity = 0;  // in sectors
    DiskLibCreateType leafCreateType = DiskLibCreateType::None;
    ObjLibExtParams objParams;
    bool encodingInHeader = false;
    UnicodeEncoding encoding{};
    uint32_t cid = 0;
    bool leafUnchanged = false;  // not written since it was made
    uint32_t keyId = 0;
    const CryptoCipher* cipher = nullptr;  // of its data key, if it has one
    bool descriptorEncrypted = false;
    bool diskEncrypted = false;
    uint32_t compression = MORVANTILE_COMPRESSION_NONE;
    bool deletable = true;
    std::optional<std::string> digestFileName;
    std::optional<std::string> digestType;
    ObjLibObjType digestObjType = ObjLibObjType::None;  // when the digest is open
    std::vector<std::string> filterNames;

    // Of the base
    DiskLibCreateType createType = DiskLibCreateType::None;
    std::optional<std::string> parentFileNameHint;
    uint32_t parentCid = 0;
    std::optional<std::string> nativeParentHint;
    uint32_t nativeParentCid = 0;
    uint64_t immutableLength = 0;
    std::optional<std::string> devicePath;  // when it lies on a physical drive
    // Of a disk on some partitions of a drive, when they were read: which of the drive's partitions it maps.
    std::optional<DiskLibPartitionList> partitionList;

    // Of the open disk
    std::vector<std::string> linkNames;  // the descriptors' paths, the leaf's first
    OpenFlags openFlags;
    DiskLibIOCounts ioCounts;
};

// Whether the partitions of a disk on a partitioned drive are read from the drive.
enum class PartitionListing { Read, Skip };

DiskLibError DiskLib_GetInfo(const DiskLibHandle& disk, DiskLibInfo* info);
// `chainInfo` may be null.
DiskLibError DiskLibGetInfoInt(const DiskLibHandle& disk, PartitionListing listing, DiskLibInfo* info,
                               DiskChainInfo* chainInfo);

// Stores the leaf's content ID and key id, and the base's create type, parents and immutable length. When `info` names
// no parent, each link's hint is made anew to name the next link.
DiskLibError DiskLib_SetInfo(DiskLibHandle& disk, const DiskLibInfo& info);

// Both of the leaf. The cipher is null when that is not encrypted.
DiskLibError DiskLib_GetContentID(const DiskLibHandle& disk, uint32_t* cid);
DiskLibError DiskLibGetCipher(const DiskLibHandle& disk, const CryptoCipher** cipher);

// Whether a transfer of the disk is to move it in grains of a size of its own. No disk asks for that, so the answer
// is false, and the question does not fail.
DiskLibError DiskLib_QueryGrainFlag(const DiskLibHandle& disk, bool* grained);

}  // namespace morvantile
