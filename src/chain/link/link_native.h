// Copies and snapshots of a link that the storage makes by itself: a NAS plug-in that clones files on the filer, or an
// extent kind with native operations. Each writes the new link's descriptor and records in both descriptors how the
// two are related ("nativeParentHint", "nativeParentCID", "nativeDeltaBytes", "objectParentUri", "deletable").
//
// No extent kind of this library has native operations, so the operations that need one refuse; the offloaded clones
// work wherever a NAS plug-in takes the file system. The caller serialises the operations on the links involved.
#pragma once

#include <cstdint>
#include <string>

#include "chain/link/link.h"
#include "formats/plugin/nas_plugin.h"

namespace morvantile {

// The flags of the offloaded clones, which the NAS plug-in is also handed.
inline constexpr uint32_t kNativeCloneFilesOnly = 0x4;  // the extent and descriptor files, and nothing more
inline constexpr uint32_t kNativeCloneSourceNotDeletable = 0x10;

// The flags of a native snapshot's or clone's request, among its create flags.
inline constexpr uint32_t kNativeSnapNoPrepareId = 0x4;
inline constexpr uint32_t kNativeSnapLinked = 0x20;
inline constexpr uint32_t kNativeSnapKeepDescriptors = 0x40;
inline constexpr uint32_t kNativeSnapSourceNotDeletable = 0x80;
inline constexpr uint32_t kNativeSnapOfSnapshot = 0x200;
inline constexpr uint32_t kNativeSnapOfSnapshotLinked = 0x800;

// The flags of a revert.
inline constexpr uint32_t kNativeRevertKeepHint = 0x1;
inline constexpr uint32_t kNativeRevertExtentsOnly = 0x2;

// The descriptor of a native copy of `source` at `path`: the source's, with its key safe, naming the source as its
// native parent and a digest beside itself. Nothing is written.
DiskLibError DiskLinkCreateNativeDesc(const DiskLink& source, const std::string& path, bool linkedClone,
                                      DescriptorInfo* descriptor);

// Stores `descriptor` with the first extent line of `request`.
DiskLibError DiskLinkWriteNativeDesc(const DiskLibCreateParam& request, DescriptorInfo* descriptor);

// Clones the files of `source` through a NAS plug-in: onto those of `destination`, or, without one, into a new disk at
// `path`, whose descriptor then names the source as its native parent. A failure deletes every file this call made.
DiskLibError DiskLinkNativeKrellCloneExisting(DiskLink& source, DiskLink* destination, const std::string& path,
                                              uint32_t flags, ProgressCallback progress,
                                              const NasPluginHost& host = {});
DiskLibError DiskLinkNativeKrellCloneNew(DiskLink& source, const DiskLinkInfo& info, const std::string& path,
                                         uint32_t flags, DiskLibProgress& progress, const NasPluginHost& host = {});

// A clone by the extent kind of the request's first custom extent. Links of one extent only.
DiskLibError DiskLinkNativeClone(DiskLink& source, DiskLibCreateParam* request, ProgressCallback progress);

// Writes the descriptor of a snapshot to come and has the extent kind prepare it. A kind finishes its prepare before it
// returns, so the result always comes from this call and `callback` is never called. A failure deletes only the
// descriptor that this call wrote.
using NativeSnapCallback = void (*)(void* data, DiskLibError result);
DiskLibError DiskLinkPrepareNativeSnap(DiskLink& source, DiskLibCreateParam* request, NativeSnapCallback callback,
                                       void* data, ProgressCallback progress);

// A snapshot of `source` by its extent kind; the new descriptor at the request's file name.
DiskLibError DiskLinkNativeSnap(DiskLink& source, DiskLibCreateParam* request, ProgressCallback progress);

// Brings `link` back to the contents of `target` by the storage.
DiskLibError DiskLinkRevert(DiskLink& link, DiskLink& target, ProgressCallback progress, uint32_t flags);

// Copies what the native snapshot `source` has that its native parent lacks into `destination`.
DiskLibError DiskLinkCopyDiffs(DiskLink& source, DiskLink& destination, ProgressCallback progress);

DiskLibError DiskLinkRefCountNativeParent(DiskLink& link, uint32_t* count);

// Finishes a child that was copied onto an object store while its prepare was pending; success at once for a link
// without one.
DiskLibError DiskLinkFinalizeCopiedChild(DiskLink& link, ProgressCallback progress);

}  // namespace morvantile
