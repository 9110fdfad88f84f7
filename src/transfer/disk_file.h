// The two kinds of file that carry virtual disks. The disk kind sends a metadata block of the disk's database and then
// every sector, with runs of zero sectors coded in 8 bytes; the delta-disk kind sends the same metadata and then only
// the chunks that the disk holds, each as a record of its start, its length and its sectors. Both make the destination
// disk from the transfer's flags and give it the source's content ID when it closes.
#pragma once

#include "transfer/disk_support.h"
#include "transfer/file_kind.h"

namespace morvantile {

// The layout of a disk stream's blocks. Integers are little-endian.
inline constexpr uint32_t kDiskStreamMagic = 0x87654321;
inline constexpr uint32_t kDiskStreamMetadata = 1;
inline constexpr uint32_t kDiskStreamData = 0;
inline constexpr uint32_t kDiskEntryMagic = 0xDEADBEEF;
inline constexpr uint32_t kDiskRunMagic = 0x12345678;
inline constexpr uint32_t kDiskRunData = 0x8000;
inline constexpr uint32_t kDiskRunCountMask = 0x7FFF;
inline constexpr uint32_t kDiskRecordMagic = 0x24681357;
inline constexpr uint32_t kDiskMaxZeroRun = 64;
inline constexpr uint32_t kDiskBufferSectors = 512;

const ZevkFileOps& ZevkDiskFileOps();
const ZevkFileOps& ZevkDeltaDiskFileOps();
// What the transfer layer asks about a local disk, answered from the disk library.
const ZevkDiskSupport& ZevkDiskLibSupport();

// Makes the disk kinds and their questions those of the file layer.
void ZevkRegisterDiskKinds();

}  // namespace morvantile
