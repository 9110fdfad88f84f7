/*
 * Lays out the fixed companion disks in the scratch directory. The flat disks, the Parallels
 * images and the descriptors are built as bytes and go through PutFile, while the hosted sparse
 * base is created and written by the library itself, so callers start the library first. One
 * sector constant feeds both the RW line of a flat descriptor and the length of its extent file,
 * which keeps the two in step. A step that fails aborts the process.
 */
#include "fuzz/bystanders.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "disklib/features/digest_file.h"
#include "formats/parallels/parallels_images.h"
#include "fuzz/fuzz_support.h"
#include "morvantile/disklib.h"
#include "support/create_request.h"

namespace morvantile::fuzz {
namespace {

constexpr uint64_t kFlatSectors = 64;
constexpr uint64_t kBaseSectors = 2048;
constexpr uint32_t kParallelsSectors = 64;
constexpr uint32_t kParallelsBlock = 16;

// The term i * 7 repeats every 256 bytes, so alone it would make all sectors alike; adding the
// sector number sets neighbours apart. With seed 0x30, byte 0 is 0x30 and byte 512 is 0x30 + 1 +
// 3584, which wraps to 0x31.
Bytes Pattern(uint64_t sectors, uint8_t seed) {
    Bytes bytes(sectors * kSectorSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i / kSectorSize + i * 7);
    }
    return bytes;
}

void PutSparse(const std::string& name, const Bytes& start, uint64_t sectors) {
    PutFile(name, start);
    // Lengthening a file this way leaves a hole that reads as zeros. `start` must not be longer
    // than `sectors`, or its end would be cut off.
    if (truncate(InScratch(name).c_str(), static_cast<off_t>(sectors * kSectorSize)) != 0) {
        std::abort();
    }
}

void MakeSparseBase() {
    const std::string path = InScratch("base.pelk");
    const MorvantileDiskLibCreateParam request =
        test::Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, kBaseSectors);
    MorvantileDiskLibHandle disk = nullptr;
    const Bytes data = Pattern(8, 0x42);
    // The chain stops at the first failure, so each call can rely on the one before it. Only
    // sectors 100 to 107 get data.
    if (Morvantile_DiskLib_Create(&request, nullptr, nullptr) != MORVANTILE_DISKLIB_SUCCESS ||
        Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), MORVANTILE_DISKLIB_OPEN_LOCK, nullptr, &disk) !=
            MORVANTILE_DISKLIB_SUCCESS ||
        Morvantile_DiskLib_Write(disk, 100, 8, data.data(), nullptr, nullptr) != MORVANTILE_DISKLIB_SUCCESS ||
        Morvantile_DiskLib_Close(disk) != MORVANTILE_DISKLIB_SUCCESS) {
        std::abort();
    }
}

void MakeParallels() {
    PutFile("base.hds", Pattern(kParallelsSectors, 0x50));
    // One flag for each block: 64 sectors / 16 = 4 blocks, of which 0 and 2 are allocated, that is
    // sectors 0-15 and 32-47.
    const std::vector<bool> allocated = {true, false, true, false};
    PutFile("child.hds", test::MakeSparseImage({.heads = 1, .cylinders = 4, .sectorsPerBlock = kParallelsBlock},
                                               Pattern(kParallelsSectors, 0x60), allocated));
}

}  // namespace

uint64_t DigestSectors() {
    return DigestLib_FileGetSizeNeeded(nullptr, kDigestedSectors);
}

// `extra` is appended as it stands, so each of its lines must bring its own newline.
std::string FlatDescriptor(uint64_t sectors, const std::string& extent, const std::string& extra) {
    return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=ffffffff\n"
           "createType=\"monolithicFlat\"\nRW " +
           std::to_string(sectors) + " FLAT \"" + extent + "\" 0\n\nddb.adapterType = \"lsilogic\"\n" + extra;
}

void MakeBystanders() {
    PutFile("flat-flat.pelk", Pattern(kFlatSectors, 0x30));
    PutFile("flat.pelk", AsBytes(FlatDescriptor(kFlatSectors, "flat-flat.pelk")));
    MakeSparseBase();
    MakeParallels();
    PutSparse("tracked-flat.pelk", Pattern(8, 0x70), kTrackedSectors);
    PutFile("tracked.pelk",
            AsBytes(FlatDescriptor(kTrackedSectors, "tracked-flat.pelk", "changeTrackPath=\"tracked-ctk.pelk\"\n")));
    PutSparse("data-flat.pelk", Pattern(8, 0x80), kDigestedSectors);
    PutFile("data.pelk",
            AsBytes(FlatDescriptor(kDigestedSectors, "data-flat.pelk",
                                   "ddb.digestFilename = \"data-digest.pelk\"\nddb.digestType = \"file\"\n")));
    PutSparse("data-digest-flat.pelk", {}, DigestSectors());
    PutFile("data-digest.pelk",
            AsBytes(FlatDescriptor(DigestSectors(), "data-digest-flat.pelk", "ddb.isDigest = \"true\"\n")));
}

}  // namespace morvantile::fuzz
