// The disk database (DDB) of an open disk: texts under keys. A read takes the newest link that has the key; a change
// goes to the leaf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/link/ddb_keys.h"
#include "disklib/handle/handle.h"
#include "extent/create_param.h"
#include "extent/geometry.h"

namespace morvantile {

// Each answers `PartialChain` when the base is not open and the entry may depend on it; `DiskChain` has the forms that
// do not ask. An absent key is success without a value.
DiskLibError DiskLib_GetDBValue(const DiskLibHandle& disk, std::string_view key, std::optional<std::string>* value);
DiskLibError DiskLib_SetDBValue(DiskLibHandle& disk, std::string_view key, std::string_view value,
                                DBWrite when = DBWrite::Now);
DiskLibError DiskLib_RemoveDBValue(DiskLibHandle& disk, std::string_view key, DBWrite when = DBWrite::Now);

// The number that the value begins with, or 0; `absent` when there is no such key.
DiskLibError DiskLibDBGetInt(const DiskLibHandle& disk, std::string_view key, int32_t absent, int32_t* value);

// Copies the entries, but for those that describe the source itself and that `mask` does not ask for. The destination
// keeps its own grain size. `Inval` for a source without any entry.
DiskLibError DiskLibDBCopy(const DiskLibHandle& source, DiskLibHandle& destination, DBWrite when, DdbCopyMask mask);

// The items of a list value, trimmed, and each once whatever its case. Their order is not the list's.
std::vector<std::string> DiskLibSplitDelimited(std::string_view list, char delimiter);

enum class ListChange { Add, Remove };

// Changes one item of a list value. A list that ends up empty is removed, and so is any when no item is given.
DiskLibError DiskLib_DBSetDelimited(DiskLibHandle& disk, ListChange change, std::string_view key, char delimiter,
                                    std::optional<std::string_view> item);

// Whether an I/O filter holds data that has not reached the disk.
DiskLibError DiskLibIsDirty(const DiskLibHandle& disk, bool* dirty);

// `None` when the disk names no adapter; `Inval` when it names an unknown one.
DiskLibError DiskLib_GetAdapterType(const DiskLibHandle& disk, DiskLibAdapterType* type);

enum class GeometryKind { Physical, Bios };

DiskLibError DiskLibSetGeometryDDB(DiskLibHandle& disk, const DiskGeometry& geometry, GeometryKind kind, DBWrite when);

// Records how much a disk does not share with its native parent; no `bytes` when that is not known. `Inval` for the
// child of an ordinary parent.
DiskLibError DiskLibSetDeltaBytes(DiskLibHandle& disk, std::optional<uint64_t> bytes, bool isEstimate);

// The value of "uuid" for a new disk.
std::string DiskLibGenerateUUID();

}  // namespace morvantile
