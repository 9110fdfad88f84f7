// The images of Parallels disks: the header of a sparse image, and how each form of disk is recognised.
//
// A 2.x sparse image is one file that begins with a header and a table of where each block lies. A 2.x flat image is a
// file named "*.hdd" that holds the sectors as they are. A 3.x disk is a set of "*.hds" images beside a
// "DiskDescriptor.xml" that says how they make up the disk and its snapshots. The probes never fail: they answer false.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

using ParallelsSignature = std::array<char, 16>;

inline constexpr ParallelsSignature kParallelsSparseSignature = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                                                                 'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};
// A later variant, which this library does not read.
inline constexpr ParallelsSignature kParallelsExtendedSignature = {'W', 'i', 't', 'h', 'o', 'u', 'F', 'r',
                                                                   'e', 'S', 'p', 'a', 'c', 'E', 'x', 't'};

inline constexpr std::string_view kParallelsDescriptorName = "DiskDescriptor.xml";

// The start of a sparse image; the block table follows it.
struct ParallelsSparseHeader {
    ParallelsSignature signature;
    LittleEndian<uint32_t> version;
    LittleEndian<uint32_t> heads;
    LittleEndian<uint32_t> cylinders;
    LittleEndian<uint32_t> sectorsPerBlock;
    LittleEndian<uint32_t> blockCount;    // entries of the block table
    LittleEndian<uint32_t> totalSectors;  // the capacity of the disk
    std::array<uint8_t, 24> unused;
};
static_assert(sizeof(ParallelsSparseHeader) == 64);

// The table's entries are 32-bit sector numbers of the file; 0 stands for a block that holds nothing.
inline constexpr uint64_t kParallelsBlockTableOffset = sizeof(ParallelsSparseHeader);

// The path of the disk descriptor that belongs to an image in `directory`.
std::string ParallelsDescriptorPath(std::string_view directory);

// An image of a 3.x disk: a regular file named "*.hds", whose directory holds a disk descriptor.
bool ParallelsExtentIs3xDisk(const std::string& path);

// A 2.x sparse image that is whole, not a piece of a split one, which it logs.
bool ParallelsExtentIs2xSparse(const ObjLibHandle& object);

// A 2.x flat image: a regular file named "*.hdd". A file that begins with the signature of a sparse image is none:
// it is a sparse image that cannot be read, and must not be taken for guest data.
bool ParallelsExtentIs2xFlat(const ObjLibHandle& object, const std::string& path);

}  // namespace morvantile
