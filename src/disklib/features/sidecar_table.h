// The sidecars of one open disk: for each I/O filter that keeps a file beside the disk, its key and that file, with
// the file's handle while it is open. Keys are unique, their case ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/hash_table.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

struct SidecarEntry {
    std::string key;
    std::string path;     // full
    ObjLibHandle handle;  // empty while the file is closed
};

class SidecarTable {
public:
    SidecarTable() : entries_(kBuckets) {}
    // Closes every file that is open.
    ~SidecarTable() = default;

    HashTable<CaselessStringKey, SidecarEntry>& entries() { return entries_; }
    const HashTable<CaselessStringKey, SidecarEntry>& entries() const { return entries_; }

private:
    static constexpr uint32_t kBuckets = 32;

    HashTable<CaselessStringKey, SidecarEntry> entries_;
};

// How a sidecar is opened.
enum class SidecarOpenAction : uint32_t {
    Create = 0,  // the file must not exist
    OpenExisting = 1,
    OpenOrCreate = 2,
};

// Invalid for a key that is present already.
ObjLibError Sidecar_Add(SidecarTable& table, const std::string& key, const std::string& path, ObjLibHandle handle = {});
// The path, and whether the file is open.
std::optional<std::string> Sidecar_Lookup(const SidecarTable& table, const std::string& key, bool* open = nullptr);
// In the table's order.
std::vector<const SidecarEntry*> Sidecar_GetEntries(const SidecarTable& table);
bool Sidecar_HasEntries(const SidecarTable* table);
ObjLibError Sidecar_UpdatePath(SidecarTable& table, const std::string& key, const std::string& path);

// Creates or opens the file, as `action` says, with `flags` and unbuffered. A file that this call made is deleted
// again when a later step fails. The first form leaves the handle with the table, in the key's entry, which is made
// when there is none, and points `handle` at it; the second hands it to the caller.
ObjLibError Sidecar_Open(SidecarTable& table, const std::string& key, const std::string& path, uint64_t size,
                         FileIOOpenFlags flags, uint32_t action, const ObjLibHandle** handle);
ObjLibError Sidecar_Open(const std::string& path, uint64_t size, FileIOOpenFlags flags, uint32_t action,
                         ObjLibHandle* handle);
// The handle must be the one in the key's entry; the entry stays, closed.
ObjLibError Sidecar_Close(SidecarTable& table, const std::string& key, const ObjLibHandle* handle);
ObjLibError Sidecar_Close(ObjLibHandle* handle);
ObjLibError Sidecar_Delete(SidecarTable& table, const std::string& key, bool* deleted);
// Stops at the first file that cannot be deleted. `allDeleted` tells whether a table that held entries is empty now.
ObjLibError Sidecar_DeleteAll(SidecarTable& table, bool* allDeleted);

// A missing file is success.
ObjLibError SidecarDeleteFile(const std::string& path);

}  // namespace morvantile
