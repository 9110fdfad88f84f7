// The disk library as the ZEVK disk kinds use it: which disk a transfer's destination becomes, and the two ways of
// turning a disk-library error into a ZEVK code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "disklib/handle/handle.h"
#include "extent/create_param.h"
#include "extent/error.h"
#include "extent/progress.h"
#include "net/zevk/error.h"
#include "transfer/file_kind.h"

namespace morvantile {

// The grain, in sectors, of the sparse disks that a transfer makes on a host.
inline constexpr uint64_t kZevkHostedGrain = 128;

// The request that makes a hosted destination (no Cluster flag) of `capacity` sectors at `path`. Cluster disks are
// made by Zevk_DiskLib_Create itself.
DiskLibCreateParam ZevkDiskLibHostedRequest(const ZevkOpenParams& params, const std::string& path);

// The request that makes a cluster disk that is no child, at `path`. A krell disk takes the object parameters of a
// digest when `params` ask to create one, else those of a disk, each with the storage policy of `params`.
DiskLibError ZevkDiskLibClusterRequest(const ZevkOpenParams& params, const std::string& path,
                                       DiskLibCreateParam* request);

// The request that clones an open disk of `capacity` sectors into a hosted disk at `path`: split flat with the Flat
// flag (allocated unless Thin), whatever else the flags ask, else split sparse.
DiskLibCreateParam ZevkDiskLibHostedCloneRequest(const ZevkOpenParams& params, const std::string& path,
                                                 uint64_t capacity);

// Starts the disk library for the ZEVK layer, which then combines in smaller steps. The layer holds the library until
// the process ends: a host's last exit leaves the disks that ZEVK reached open.
bool Zevk_DiskLib_Init();

// Makes the destination disk that `params` describe at `path`, closed again.
DiskLibError Zevk_DiskLib_Create(const ZevkOpenParams& params, const std::string& path);

// Whether the destination that `params` describe is made under a staging name and takes its own name last: a hosted
// disk of a type that `DiskLibCanStage`.
bool ZevkDiskLibStages(const ZevkOpenParams& params);

// Makes such a destination with its descriptor, or its one file, at `stagingPath`; `path` must be free all the same,
// and stays free for the disk to take once it is whole (`FileExists` otherwise).
DiskLibError Zevk_DiskLib_CreateStaged(const ZevkOpenParams& params, const std::string& path,
                                       const std::string& stagingPath);

// Deletes the extent files that such a create, killed before its descriptor at `stagingPath` was written, left
// without a name; `FileExists`, deleting nothing, when `path` is taken.
DiskLibError Zevk_DiskLib_DeleteUnnamedExtents(const ZevkOpenParams& params, const std::string& path,
                                               const std::string& stagingPath, std::span<const std::string> kept);

// Clones an open disk into a disk of the cluster file system at `path`: a krell disk (a seSparse one with
// `SeSparse` and a grain size), allocated as `allocType`, on the source's kind of storage. The capacity is the
// source's.
DiskLibError Zevk_DiskLib_CloneKrellEx(DiskLibHandle& source, const std::string& path, DiskLibAllocType allocType,
                                       const ZevkOpenParams& params, ProgressCallback progress);

// The request of Zevk_DiskLib_CloneChild. A native-snapshot child's flags take the place of the digest's.
DiskLibError ZevkDiskLibChildCloneRequest(const DiskLibHandle& source, const std::string& path,
                                          const ZevkOpenParams& params, DiskLibCreateParam* request);
// Clones what the leaf of an open delta disk holds into a new child of the cluster file system, under the disk at
// `params.parentPath`.
DiskLibError Zevk_DiskLib_CloneChild(DiskLibHandle& source, const std::string& path, const ZevkOpenParams& params,
                                     ProgressCallback progress);

// The mapping of questions about a disk, and of a disk's close and sync.
ZevkError Zevk_DiskLib_ErrToZevkError(DiskLibError error);
// The mapping of a disk kind's reads, writes, opens and creates.
ZevkError ZevkFileDskMapError(DiskLibError error);

// The base create type as the transfer layer numbers it; 0 for a type that it does not know.
uint32_t ZevkDiskLibRenumberCreateType(DiskLibCreateType type);

// The FileIO result inside a FILEIO error, and the system error inside a SYSTEM error.
constexpr uint32_t Zevk_DiskLib_ExtractFileErr(DiskLibError error) {
    return (error.value() >> 12) & 15;
}
constexpr uint32_t Zevk_DiskLib_ExtractSystemErr(DiskLibError error) {
    return error.value() >> 16;
}

}  // namespace morvantile
