// The sidecars of a disk: files beside its descriptor that I/O filters keep on its behalf, one for each filter key.
// The disk database lists them under "sidecars" as "key,file;key,file". An open disk holds them in a table; this is
// what happens to them when the disk opens, closes, is copied, renamed, sent or deleted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disklib/features/sidecar_table.h"
#include "disklib/handle/handle.h"
#include "extent/progress.h"

namespace morvantile {

// The name that the sidecar of `key` takes beside the descriptor at `descriptorPath`: the descriptor's base name, a
// hash of that name and the key, and ".hulv". None for an empty path or key.
std::optional<std::string> DiskLibSidecarMakeFileName(const std::string& descriptorPath, const std::string& key);

// A "sidecars" list that records the keys of `list`, which another disk's database holds, each with the name that its
// sidecar takes beside the descriptor at `descriptorPath`, so that it names no file of that other disk; `files`, when
// given, receives those names in full. None when an entry of `list` has no key.
std::optional<std::string> DiskLibSidecarListFor(std::string_view list, const std::string& descriptorPath,
                                                 std::vector<std::string>* files = nullptr);

// Builds the handle's table from the disk database, unless it has one; without `force` a handle opened without I/O
// gets none. A failure fails the open.
DiskLibError DiskLibSidecarInit(DiskLibHandle& disk, bool force);
void DiskLibSidecarExit(DiskLibHandle& disk);
DiskLibError DiskLibSidecarReinit(DiskLibHandle& disk, bool force);

// Opens the sidecar of `key`, or makes one, as `action` says; the table keeps the handle. A new sidecar is recorded
// in the disk database.
DiskLibError DiskLibSidecarOpenInt(DiskLibHandle& disk, const std::string& key, uint64_t size, uint32_t action,
                                   const ObjLibHandle** handle);
DiskLibError DiskLib_SidecarClose(DiskLibHandle& disk, const std::string& key, const ObjLibHandle* handle);
DiskLibError DiskLib_SidecarDeleteAll(DiskLibHandle& disk);

// Called once for each sidecar: its key, its path, how many there are and which this is, from 0.
using SidecarVisitor = std::function<void(const std::string& key, const std::string& path, size_t count, size_t index)>;
DiskLibError DiskLib_SidecarEnum(DiskLibHandle& disk, const SidecarVisitor& visit);

// Names every sidecar as this disk's own and records that, for files that were written under those names already.
DiskLibError DiskLib_SidecarUpdateDDB(DiskLibHandle& disk);

// Gives `destination` a copy of each sidecar of `source`, in place of its own. A failure leaves it none.
DiskLibError DiskLibSidecarClone(DiskLibHandle& source, DiskLibHandle& destination, ProgressCallback progress = {});

// Moves the sidecars to the names that go with the descriptor at `newPath`, beside it, and records them with the
// descriptor's next write; the table then names them. A failure moves back what had moved and records nothing.
DiskLibError DiskLibSidecarRename(DiskLibHandle& disk, const std::string& newPath);

// The names that the sidecars take in `DiskLibSidecarRename` to `newPath`; none for a disk without a table.
DiskLibError DiskLibSidecarNewNames(const DiskLibHandle& disk, const std::string& newPath,
                                    std::vector<std::string>* files);

// Records those names with the descriptor's next write, for sidecars that already bear them; the table then names
// them. `Inval`, with nothing recorded, when the record cannot hold one of them.
DiskLibError DiskLibSidecarRecordNewNames(DiskLibHandle& disk, const std::string& newPath);

}  // namespace morvantile
