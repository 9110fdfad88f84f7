// The log of a VHDX file: metadata writes that a file closed uncleanly still owes itself. They are replayed in memory
// only, into an overlay that the extent reads its metadata through; the file is never written.
#pragma once

#include "extent/error.h"
#include "formats/vhdx/vhdx_overlay.h"
#include "formats/vhdx/vhdx_records.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// Finds the log's active sequence and lays what it writes into `overlay`, with the zero window up to where the log
// would have grown the file. A header without a log GUID has nothing to replay. A log that is not whole 4 KiB units
// inside the file gives `InvalidDisk`; one without an active sequence, or that was flushed beyond the file's end,
// `NeedsRepair`.
DiskLibError VhdxLogReplay(const ObjLibHandle& object, const VhdxHeader& header, VhdxOverlay* overlay);

}  // namespace morvantile
