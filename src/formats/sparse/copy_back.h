// Putting a copy of an extent file that lies on another volume in the file's place. No rename can do that: the copy is
// written over the file, which is then neither the old file nor the new one until the copy is over. For that long a
// note beside the file names the copy, and the file's next open follows it and finishes the copy, so that a writer
// killed in the middle leaves a disk that opens whole. The note is there from before the copy is begun: until the copy
// is whole it tells an open only where the copy lies, which the open deletes.
#pragma once

#include <string>

#include "extent/error.h"
#include "extent/file_extent.h"
#include "extent/open_flags.h"

namespace morvantile {

// Writes the file at `copyPath`, which is whole and synced, over the extent file at `path`, which is closed, while this
// process holds the disk's lock. On success the copy is gone. `copyKept` tells whether the copy is still
// there: after a failure once the file has begun to change, the copy and its note stay, and the file's next open that
// may write finishes the work.
DiskLibError SparseCopyBack(const std::string& copyPath, const std::string& path, bool* copyKept);

// Before a copy of the extent file at `path` is made at `copyPath`, in the spare folder: notes where the copy lies, so
// that the file's next open that may write deletes what a writer killed while it made the copy left there. The file
// stays whole until `SparseCopyBack` begins.
DiskLibError SparseNoteCopyInSpare(const std::string& copyPath, const std::string& path);

// Once the copy that `SparseNoteCopyInSpare` noted is gone, or has taken the file's place by a rename: deletes the
// note.
void SparseDropSpareCopyNote(const std::string& path);

// For an open of an extent `file` with `flags`, once it is open and before it is read: finishes a copy-back that a note
// beside the file names, through `file`. While the note is there, an open that may not write the file is refused with
// NEEDSREPAIR, and a note or copy that cannot be followed with INVALIDDISK; each says why in the log. A note of a copy
// that was still being made leaves the file whole: an open that may write deletes the copy and the note, any other
// leaves them.
DiskLibError SparseFinishCopyBack(const ExtentFile& file, OpenFlags flags);

// The name that the library gives a copy of the extent file at `path` in `directory`: the file's own name with the
// temporary suffix. A defragment or shrink writes its copy there, beside the file or in the spare folder.
std::string SparseCopyPathIn(const std::string& directory, const std::string& path);

// Deletes the copy at `copyPath`, which a writer killed before it began a copy-back left, when it is under the
// library's copy name of the file at `path` and no note beside that file names a copy. The caller holds the disk's
// lock for writing, so no other writer of this disk can be making the copy.
void SparseClearStaleCopy(const std::string& copyPath, const std::string& path);

// For the deletion of the extent file at `path`, once it is gone: deletes the note beside it and the copy that the
// note names, when that copy is a regular file of one name under the library's copy name of the file.
void SparseDropCopyBackNote(const std::string& path);

}  // namespace morvantile
