// The description of a disk that is to be made. Each create type comes down to a custom request: a list of extents.
// Capacities, lengths and sizes are in sectors, and an empty name stands for none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/flags.h"
#include "extent/create_type.h"
#include "extent/encryption.h"
#include "extent/error.h"
#include "extent/geometry.h"
#include "extent/types.h"
#include "morvantile/disklib.h"
#include "storage/objlib/types.h"

namespace morvantile {

enum class CreateFlag : uint32_t {
    NativeSnapshot = MORVANTILE_DISKLIB_CREATE_FLAG_NATIVE_SNAPSHOT,
    DryRun = MORVANTILE_DISKLIB_CREATE_FLAG_DRY_RUN,
    NoDigest = MORVANTILE_DISKLIB_CREATE_FLAG_NO_DIGEST,
    CloneObjectParams = MORVANTILE_DISKLIB_CREATE_FLAG_CLONE_OBJECT_PARAMS,
    NativeCloneOption = MORVANTILE_DISKLIB_CREATE_FLAG_NATIVE_CLONE_OPTION,
    NoFeatures = MORVANTILE_DISKLIB_CREATE_FLAG_NO_FEATURES,
    FinalizeCopiedChild = MORVANTILE_DISKLIB_CREATE_FLAG_FINALIZE_COPIED_CHILD,
};
DECLARE_FLAGS(CreateFlags, CreateFlag);

// The entries of a disk database that a copy takes along only when asked to.
enum class DdbCopyFlag : uint32_t {
    ThinProvisioned = MORVANTILE_DISKLIB_COPY_THIN_PROVISIONED,
    Uuid = MORVANTILE_DISKLIB_COPY_UUID,
    Digest = MORVANTILE_DISKLIB_COPY_DIGEST,
    NativeParent = MORVANTILE_DISKLIB_COPY_NATIVE_PARENT,
    NativeDeltaBytes = MORVANTILE_DISKLIB_COPY_NATIVE_DELTA_BYTES,
    ObjectParentUri = MORVANTILE_DISKLIB_COPY_OBJECT_PARENT_URI,
    NativeLinkedClone = MORVANTILE_DISKLIB_COPY_NATIVE_LINKED_CLONE,
    Sidecars = MORVANTILE_DISKLIB_COPY_SIDECARS,
    IOFilters = MORVANTILE_DISKLIB_COPY_IO_FILTERS,
};
DECLARE_FLAGS(DdbCopyMask, DdbCopyFlag);

enum class SparseLegacyType : uint32_t {
    New = MORVANTILE_SPARSE_HEADER_NEW,
    Legacy = MORVANTILE_SPARSE_HEADER_LEGACY,
};

// What goes into the header of a legacy sparse extent.
struct DiskLibLegacyMagic {
    bool isRoot = true;     // the extent belongs to a base, not to a child
    std::string driveType;  // "ide" or "scsi"
    uint32_t virtualHWVersion = 0;
    uint32_t toolsVersion = 0;
    uint32_t generation = 0;  // the content ID

    DiskGeometry geometry{};        // of a base
    uint32_t parentGeneration = 0;  // of a child
    std::string parentFileName;     // of a child

    uint32_t diskNum = 0;   // the index of this extent
    uint32_t numDisks = 0;  // the number of extents
    uint32_t totalCapacity = 0;
    uint32_t singleCOWDiskSize = 0;  // the most that one extent holds
};

struct DiskLibExtentCreateParam {
    std::string backingFile;  // none for an object that its store names
    std::string objectName;   // the name that a store gave the object, set by the format's `Create`
    std::string directory;    // of the descriptor, set by the link before that
    std::string madeRecord;   // where the file is listed as it is made, set by the link; none when empty
    ExtentAccess perm = ExtentAccess::ReadWrite;
    std::string hintFile;
    uint64_t length = 0;
    bool create = false;  // flat types: make the file rather than use one that exists
    ExtentType type = ExtentType::Sparse;
    ObjLibExtParams objParams{.type = ObjLibObjType::File};

    // Sparse types
    uint64_t grainSize = 0;
    uint64_t embeddedDescSize = 0;  // kept for a descriptor inside the file
    SparseLegacyType sparseLegacyType = SparseLegacyType::New;
    std::optional<DiskLibLegacyMagic> legacyMagic;
    bool dynamicAllocGT = false;  // make grain tables only when they are needed
    bool streamOptimized = false;
    uint32_t compression = MORVANTILE_COMPRESSION_NONE;

    // Flat and krell types
    uint64_t backingFileOffset = 0;
    DiskLibAllocType allocate = DiskLibAllocType::Unset;
    bool cloneTarget = false;  // an on-demand file is sized without a write, since a copy is about to fill it
    uint32_t cowGran = 0;
    std::string devicePath;

    // The name by which the extent's file or object is found once it exists.
    const std::string& CreatedName() const { return objectName.empty() ? backingFile : objectName; }
};

using DiskLibPartitionList = MorvantileDiskLibPartitionList;

// The parent that a new child's descriptor names from the start, so that a child whose making stops before its
// identity is written still reads through to its parent rather than as a disk of its own.
struct DiskLibCreateParent {
    uint32_t contentId = 0;
    std::string fileNameHint;
};

struct DiskLibCreateParam {
    DiskLibAdapterType adapterType = DiskLibAdapterType::None;
    DiskLibCreateType createType = DiskLibCreateType::Custom;
    DdbCopyMask ddbCopyMask;  // for a clone of a whole chain
    CreateFlags flags;
    std::optional<ObjLibExtParams> objParams;  // derived from the file name when absent
    std::optional<DiskLibEncryptionInfo> encryption;
    std::string hintFile;
    DiskGeometry geometry{};  // computed when `sectors` is 0
    std::string fileName;     // of the descriptor; a custom request without one embeds it in its first extent

    // Each create type reads only those of the following that it has.
    uint64_t capacity = 0;
    uint64_t grainSize = 0;                              // the sparse types; the allocation unit of the krell family
    uint32_t compression = MORVANTILE_COMPRESSION_NONE;  // monolithic and split sparse, stream-optimized
    bool singleExtent = false;                           // split sparse
    uint64_t maxExtentSize = 0;                          // the split types; 0 asks the volume
    bool allocate = false;                               // split flat: fill the files with zeros
    DiskLibAllocType allocateType = DiskLibAllocType::Unset;  // monolithic flat and the krell family
    bool dynamicAllocGT = false;                              // legacy sparse
    std::string devicePath;                                   // a full device; the krell types that map one
    const DiskLibPartitionList* partitionList = nullptr;      // a partitioned device; not owned
    std::optional<UnicodeEncoding> encoding;                  // custom: of the descriptor
    std::vector<DiskLibExtentCreateParam> extents;            // custom
    std::optional<DiskLibCreateParent> parent;                // custom: of a child
    // Custom: the descriptor's own file is made first, empty, and only then the extents, so that a creation cut
    // short leaves a file under the descriptor's name, which tells what it was.
    bool descriptorFirst = false;
    // Custom: the record that lists each extent file as it is made, for a retry of a creation that failed or was
    // killed to clear (see `MadeRecord`); none when empty. It starts afresh with the creation, goes with a creation
    // that fails, and stays after one that succeeds until the disk takes its name or is deleted.
    std::string madeRecord;

    // The fields that most types share; nothing for a type that lacks one. A custom request has the sum of its
    // extents' lengths (at most the largest number) and, without a file name of its own, that of its first extent.
    std::optional<uint64_t> GetCapacity() const;
    std::optional<std::string> GetFileName() const;
    std::optional<uint64_t> GetGrainSize() const;
};

// Copies a host's request. `Inval` for one that cannot be read: a type that does not exist, a custom request without
// its extents, a record that no host can have made.
DiskLibError DiskLibCreateParamFromHost(const MorvantileDiskLibCreateParam& host, DiskLibCreateParam* param);

// The numbers and flags of a request, in the host's form. Every pointer in it is null.
MorvantileDiskLibCreateParam DiskLibCreateParamToHost(const DiskLibCreateParam& param);

// Describe a request in the log.
void DiskLibDumpCreateParam(const DiskLibCreateParam& param, bool isChild);
void DiskLibDumpExtentCreateParam(const DiskLibExtentCreateParam& param);

}  // namespace morvantile
