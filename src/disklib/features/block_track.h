// Change tracking of open disks. A disk is tracked while the descriptor of its leaf names a tracking file, in its own
// directory; its handle then holds that file's tracker from the open to the close.
#pragma once

#include <optional>
#include <string>

#include "chain/chain/chain.h"
#include "disklib/handle/handle.h"
#include "extent/create_param.h"

namespace morvantile {

enum class BlockTrackStop {
    Keep = 0,     // leave the tracker running
    Suspend = 1,  // flush and close the file; the disk stays tracked
    Stop = 2,     // delete the file and forget it in the descriptor
};

// Opens the tracker that the leaf names. `diskPath` defaults to the leaf's descriptor. Nothing happens when the disk
// holds a tracker already or is opened with `NoFilters`; a damaged or unclean file is made anew.
DiskLibError DiskLibBlockTrackResume(DiskLibHandle& disk, const std::optional<std::string>& diskPath, OpenFlags flags,
                                     const DiskChainInfo& chainInfo);

// The tracker goes in every case; the result tells whether its file and the descriptor were updated.
DiskLibError DiskLibBlockTrackStop(DiskLibHandle& disk, BlockTrackStop mode);

// `Inval` when the disk is tracked and a child of that create type could not be.
DiskLibError DiskLibBlockTrackCheckCreateType(const DiskLibHandle& disk, const DiskLibCreateParam& param);

// Gives a new disk made from `parent`, a child or a clone at `childPath`, a copy of the parent's tracker with its
// history, sized to the new disk, and names it in the new disk's descriptor. A copy that cannot be made whole is
// deleted again.
DiskLibError DiskLibBlockTrackCloneToChild(DiskLibHandle& parent, const std::string& childPath, DiskLibHandle& child);

// Whether the disk holds a tracker; false, logged, for a handle that is not open.
bool DiskLib_BlockTrackIsActive(const DiskLibHandle& disk);

// The full name of the open tracker's file; under `NoFilters` the name stored in the descriptor; else none, also for
// a handle that is not open.
std::optional<std::string> DiskLib_BlockTrackFileName(const DiskLibHandle& disk);

// The name that a tracking file of the disk at `diskPath` takes.
std::string DiskLib_BlockTrackMakeFileName(const std::string& diskPath);

// Names the default tracking file in the leaf's descriptor. The caller makes the file.
DiskLibError DiskLib_BlockTrackSetFileName(DiskLibHandle& disk);
// The same for a disk open under another name than `diskPath`, which it takes later.
DiskLibError DiskLib_BlockTrackSetFileName(DiskLibHandle& disk, const std::string& diskPath);

// Tracks a disk made from a raw device with a copy of that device's tracking file.
DiskLibError DiskLib_BlockTrackRdmClone(const std::string& sourceFile, DiskLibHandle& destination);

}  // namespace morvantile
