/*
 * Recognises Parallels disks by file name, neighbouring descriptor and leading signature. The
 * probes are independent of each other: the sparse one needs a readable header, while the flat one
 * accepts an "hdd" file that shows neither known signature.
 */
#include "formats/parallels/parallels_image.h"

#include "base/log.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

// The extension is compared as it is written.
bool HasExtension(std::string_view path, std::string_view extension) {
    // A dot in a directory name does no harm: for a.hds/disk the text after the dot is hds/disk,
    // which does not match.
    const size_t dot = path.rfind('.');
    return dot != std::string_view::npos && path.substr(dot + 1) == extension;
}

std::optional<ParallelsSparseHeader> ReadHeader(const ObjLibHandle& object) {
    ParallelsSparseHeader header;
    if (Failed(ObjLib_ReadExact(object, MutableBytesOf(header), 0))) {
        return std::nullopt;
    }
    return header;
}

}  // namespace

std::string ParallelsDescriptorPath(std::string_view directory) {
    return directory.empty() ? std::string(kParallelsDescriptorName)
                             : File_JoinPath(directory, kParallelsDescriptorName);
}

bool ParallelsExtentIs3xDisk(const std::string& path) {
    return HasExtension(path, "hds") && File_IsFile(path) &&
           File_IsFile(ParallelsDescriptorPath(File_GetDirAndBase(path).directory));
}

bool ParallelsExtentIs2xSparse(const ObjLibHandle& object) {
    const std::optional<ParallelsSparseHeader> header = ReadHeader(object);
    if (!header || header->signature != kParallelsSparseSignature) {
        return false;
    }
    // A whole image has one block for each head of each cylinder: 1000 cylinders and 16 heads need
    // 16000 table entries. The product is taken in 64 bits so that large values cannot wrap round
    // to a match.
    const uint64_t expected = uint64_t{header->cylinders} * header->heads;
    if (expected != header->blockCount) {
        Log("DISKLIB-PARALLELSSPARSE: Parallels 2.x sparse disk seems to be split. Expected blocks =%u numBlocks=%u \n",
            expected, header->blockCount.get());
        return false;
    }
    return true;
}

bool ParallelsExtentIs2xFlat(const ObjLibHandle& object, const std::string& path) {
    if (!HasExtension(path, "hdd") || !File_IsFile(path)) {
        return false;
    }
    // The signature alone: a file too short for a whole header may still begin with it.
    ParallelsSignature signature{};
    if (Failed(ObjLib_Read(object, MutableBytesOf(signature), 0))) {
        // Cleared so that bytes left by a failed read are not compared; the file then counts as
        // flat.
        signature = {};
    }
    return signature != kParallelsSparseSignature && signature != kParallelsExtendedSignature;
}

}  // namespace morvantile
