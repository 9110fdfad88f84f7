#include "disklib/handle/database.h"

#include <algorithm>
#include <variant>

#include "base/hash_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "disklib/handle/info.h"

namespace morvantile {
namespace {

// Identifier type 6, then a locally administered organisation number (02-4D-56).
constexpr std::string_view kUuidPrefix = "60 24 d5 6";

// A list value is stored in the order of this table, so its size shows in descriptors.
constexpr uint32_t kListBuckets = 64;
using ListItems = HashTable<CaselessStringKey, std::monostate>;

struct OptionalEntry {
    std::string_view key;
    DdbCopyFlag wanted;
};

constexpr OptionalEntry kOptionalEntries[] = {
    {ddb_key::kThinProvisioned, DdbCopyFlag::ThinProvisioned},
    {ddb_key::kUuid, DdbCopyFlag::Uuid},
    {ddb_key::kDigestFileName, DdbCopyFlag::Digest},
    {ddb_key::kDigestType, DdbCopyFlag::Digest},
    {ddb_key::kNativeParentHint, DdbCopyFlag::NativeParent},
    {ddb_key::kNativeParentCid, DdbCopyFlag::NativeParent},
    {ddb_key::kNativeDeltaBytes, DdbCopyFlag::NativeDeltaBytes},
    {ddb_key::kObjectParentUri, DdbCopyFlag::ObjectParentUri},
    {ddb_key::kIsNativeLinkedClone, DdbCopyFlag::NativeLinkedClone},
    {ddb_key::kSidecars, DdbCopyFlag::Sidecars},
    {ddb_key::kIOFilters, DdbCopyFlag::IOFilters},
};

bool DiskLibIsExcludedKey(std::string_view key, DdbCopyMask mask) {
    return StrUtil_CaselessEquals(key, ddb_key::kIOFiltersCopy) ||
           std::ranges::any_of(kOptionalEntries, [&](const OptionalEntry& entry) {
               return !mask.Has(entry.wanted) && StrUtil_CaselessEquals(key, entry.key);
           });
}

bool KeepsOwnGrain(const DiskLibHandle& destination, std::string_view key) {
    std::optional<std::string> grain;
    return StrUtil_CaselessEquals(key, ddb_key::kGrain) &&
           DiskLib_GetDBValue(destination, ddb_key::kGrain, &grain).ok();
}

void AddItems(std::string_view list, char delimiter, ListItems* items) {
    while (!list.empty()) {
        const size_t length = std::min(list.find(delimiter), list.size());
        if (const std::string_view item = StrUtil_TrimWhitespace(list.substr(0, length)); !item.empty()) {
            items->Insert(item, {});
        }
        list.remove_prefix(std::min(length + 1, list.size()));
    }
}

std::string ChangedList(std::string_view list, char delimiter, ListChange change, std::string_view item) {
    ListItems items(kListBuckets);
    AddItems(list, delimiter, &items);
    if (change == ListChange::Add) {
        items.Insert(item, {});
    } else {
        items.Delete(item);
    }
    std::string joined;
    for (const std::string& kept : items.KeyArray()) {
        joined += joined.empty() ? kept : delimiter + kept;
    }
    return joined;
}

}  // namespace

DiskLibError DiskLib_GetDBValue(const DiskLibHandle& disk, std::string_view key, std::optional<std::string>* value) {
    return disk.chain().DBGet(key, PartialChainCheck::On, value);
}

DiskLibError DiskLib_SetDBValue(DiskLibHandle& disk, std::string_view key, std::string_view value, DBWrite when) {
    return disk.chain().DBSet(key, value, PartialChainCheck::On, when);
}

DiskLibError DiskLib_RemoveDBValue(DiskLibHandle& disk, std::string_view key, DBWrite when) {
    return disk.chain().DBRemove(key, when);
}

DiskLibError DiskLibDBGetInt(const DiskLibHandle& disk, std::string_view key, int32_t absent, int32_t* value) {
    std::optional<std::string> text;
    RETURN_IF_ERROR(DiskLib_GetDBValue(disk, key, &text));
    *value = text ? StrUtil_ParseNumber<int32_t>(*text).value : absent;
    return kSuccess;
}

DiskLibError DiskLibDBCopy(const DiskLibHandle& source, DiskLibHandle& destination, DBWrite when, DdbCopyMask mask) {
    const std::vector<std::string> keys = source.chain().GetDBIds();
    if (keys.empty()) {
        return DiskLibError::Inval;
    }
    for (const std::string& key : keys) {
        std::optional<std::string> value;
        RETURN_IF_ERROR(DiskLib_GetDBValue(source, key, &value));
        // A key of one link that only a parent has is listed, but has no value.
        if (value && !DiskLibIsExcludedKey(key, mask) && !KeepsOwnGrain(destination, key)) {
            RETURN_IF_ERROR(DiskLib_SetDBValue(destination, key, *value, DBWrite::Deferred));
        }
    }
    return when == DBWrite::Now ? destination.chain().leaf().WriteDescriptor() : kSuccess;
}

std::vector<std::string> DiskLibSplitDelimited(std::string_view list, char delimiter) {
    ListItems items(kListBuckets);
    AddItems(list, delimiter, &items);
    return items.KeyArray();
}

DiskLibError DiskLib_DBSetDelimited(DiskLibHandle& disk, ListChange change, std::string_view key, char delimiter,
                                    std::optional<std::string_view> item) {
    constexpr const char* kOperation = "DiskLib_DBSetDelimited";
    std::string list;
    if (item) {
        std::optional<std::string> stored;
        if (const DiskLibError error = disk.chain().DBGet(key, PartialChainCheck::Off, &stored); Failed(error)) {
            Log("DISKLIB-LIB_MISC   : %s: DiskLibDBGet failed : %s (0x%x).\n", kOperation, DiskLib_Err2String(error),
                error);
            return error;
        }
        list = ChangedList(stored.value_or(""), delimiter, change, *item);
    }
    if (list.empty()) {
        const DiskLibError result = DiskLib_RemoveDBValue(disk, key);
        if (Failed(result)) {
            Log("DISKLIB-LIB_MISC   : %s: DiskLibDBRemove on %s failed: %s (0x%x).\n", kOperation, key,
                DiskLib_Err2String(result), result);
        }
        return result;
    }
    const DiskLibError result = DiskLib_SetDBValue(disk, key, list);
    if (Failed(result)) {
        Log("DISKLIB-LIB_MISC   : %s: DiskLibDBSet on %s failed for filters %s: %s (0x%x).\n", kOperation, key, list,
            DiskLib_Err2String(result), result);
    }
    return result;
}

DiskLibError DiskLibIsDirty(const DiskLibHandle& disk, bool* dirty) {
    std::optional<std::string> value;
    if (const DiskLibError error = DiskLib_GetDBValue(disk, ddb_key::kIOFiltersDirty, &value); Failed(error)) {
        Log("DISKLIB-LIB_MISC   : %s: Failed to get DDB entry \"%s\": \"%s\" (%d)\n", "DiskLibIsDirty",
            ddb_key::kIOFiltersDirty, DiskLib_Err2String(error), error);
        return error;
    }
    *dirty = value && !value->empty();
    return kSuccess;
}

DiskLibError DiskLib_GetAdapterType(const DiskLibHandle& disk, DiskLibAdapterType* type) {
    std::optional<std::string> name;
    RETURN_IF_ERROR(DiskLib_GetDBValue(disk, ddb_key::kAdapterType, &name));
    const DiskLibAdapterType named = name ? DiskLibAdapterTypeFromString(*name) : DiskLibAdapterType::None;
    if (named == DiskLibAdapterType::Unknown) {
        return DiskLibError::Inval;
    }
    *type = named;
    return kSuccess;
}

DiskLibError DiskLibSetGeometryDDB(DiskLibHandle& disk, const DiskGeometry& geometry, GeometryKind kind, DBWrite when) {
    using namespace ddb_key;
    const bool bios = kind == GeometryKind::Bios;
    const auto set = [&](std::string_view key, uint32_t value, DBWrite write) {
        return DiskLib_SetDBValue(disk, key, std::to_string(value), write);
    };
    RETURN_IF_ERROR(set(bios ? kBiosCylinders : kCylinders, geometry.cylinders, DBWrite::Deferred));
    RETURN_IF_ERROR(set(bios ? kBiosHeads : kHeads, geometry.heads, DBWrite::Deferred));
    return set(bios ? kBiosSectors : kSectors, geometry.sectors, when);
}

DiskLibError DiskLibSetDeltaBytes(DiskLibHandle& disk, std::optional<uint64_t> bytes, bool isEstimate) {
    constexpr const char* kOperation = "DiskLibSetDeltaBytes";
    DiskLibInfo info;
    DiskLibError result = DiskLib_GetInfo(disk, &info);
    if (Failed(result)) {
        Log("DISKLIB-LIB_MISC   : %s: Failed to get info: %s (%d)\n", kOperation, DiskLib_Err2String(result), result);
        return result;
    }
    if (info.parentFileNameHint && !info.nativeParentHint) {
        Log("DISKLIB-LIB_MISC   : %s: Cannot set ddb.nativeDeltaBytesIsEstimate or ddb.nativeDeltaBytes for redo log\n",
            kOperation);
        return DiskLibError::Inval;
    }
    if (bytes) {
        result = DiskLib_SetDBValue(disk, ddb_key::kNativeDeltaBytes, std::to_string(*bytes), DBWrite::Deferred);
        if (Failed(result)) {
            Log("DISKLIB-LIB_MISC   : %s: Failed to set ddb.nativeDeltaBytes to %I64u: %s (%d)\n", kOperation, *bytes,
                DiskLib_Err2String(result), result);
            return result;
        }
    }
    result = DiskLib_SetDBValue(disk, ddb_key::kNativeDeltaBytesIsEstimate, isEstimate ? "yes" : "no");
    if (Failed(result)) {
        Log("DISKLIB-LIB_MISC   : %s: Failed to set ddb.nativeDeltaBytesIsEstimate: %s (%d)\n", kOperation,
            DiskLib_Err2String(result), result);
    }
    return result;
}

std::string DiskLibGenerateUUID() {
    return UUID_CreateRandomText().replace(0, kUuidPrefix.size(), kUuidPrefix);
}

}  // namespace morvantile
