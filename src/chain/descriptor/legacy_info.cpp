/*
 * Translates both ways between a `DescriptorInfo` and the `DescriptorLegacyInfo` that extents can
 * store themselves. Content IDs and the parent hint map to fields, while versions, adapter and
 * geometry live in the database as text. A link with a parent carries the parent's identity, and
 * one without carries its geometry, so either direction handles just one of the two.
 */
#include "chain/descriptor/legacy_info.h"

#include "base/log.h"
#include "chain/link/ddb_keys.h"

namespace morvantile {
namespace {

// The database holds these numbers with a sign.
void SetNumber(std::string_view key, uint32_t value, DDB* ddb) {
    // 4294967295 is stored as "-1", and the cast in `GetNumber` turns that back into 4294967295.
    ddb->Set(key, std::to_string(static_cast<int32_t>(value)));
}

// Sets `*value` to 0 when the entry is missing, and tells so by its result.
bool GetNumber(const DDB& ddb, std::string_view key, uint32_t* value) {
    const std::optional<int32_t> number = ddb.GetInt(key);
    *value = static_cast<uint32_t>(number.value_or(0));
    return number.has_value();
}

std::optional<DescriptorLegacyInfo> MakeLegacyInfo(const DescriptorInfo& descriptor) {
    const DDB& ddb = descriptor.ddb;
    DescriptorLegacyInfo info;
    info.memberCount = static_cast<uint32_t>(descriptor.extents.size());
    info.cid = descriptor.cid;
    // The result is ignored because the tools version is optional: 0 stands for none, and the
    // opposite conversion skips it.
    GetNumber(ddb, ddb_key::kToolsVersion, &info.toolsVersion);
    if (const std::optional<std::string> adapter = ddb.Get(ddb_key::kAdapterType)) {
        info.adapter = DiskLibAdapterTypeFromString(*adapter);
    }

    // The hardware version is required with or without a parent.
    bool complete = GetNumber(ddb, ddb_key::kVirtualHWVersion, &info.virtualHWVersion);
    // An empty hint counts as no parent, so such a link needs its geometry.
    if (descriptor.parentFileNameHint && !descriptor.parentFileNameHint->empty()) {
        info.parent = {descriptor.parentCid, *descriptor.parentFileNameHint};
    } else {
        complete = complete && GetNumber(ddb, ddb_key::kCylinders, &info.geometry.cylinders) &&
                   GetNumber(ddb, ddb_key::kHeads, &info.geometry.heads) &&
                   GetNumber(ddb, ddb_key::kSectors, &info.geometry.sectors);
    }
    return complete ? std::optional(info) : std::nullopt;
}

}  // namespace

void DescriptorLegacyInfo2DescriptorInfo(const DescriptorLegacyInfo& info, DescriptorInfo* descriptor) {
    descriptor->cid = info.cid;
    // A version of 0 means unknown. The database then keeps whatever entry it has.
    if (info.virtualHWVersion != 0) {
        SetNumber(ddb_key::kVirtualHWVersion, info.virtualHWVersion, &descriptor->ddb);
    }
    if (info.toolsVersion != 0) {
        SetNumber(ddb_key::kToolsVersion, info.toolsVersion, &descriptor->ddb);
    }
    if (const std::string_view adapter = DiskLibAdapterTypeName(info.adapter); !adapter.empty()) {
        descriptor->ddb.Set(ddb_key::kAdapterType, adapter);
    }

    if (info.parent) {
        descriptor->parentCid = info.parent->cid;
        descriptor->parentFileNameHint = info.parent->fileName;
        Log("DISKLIB-DSCPTR:%s: parent = %s(%d)\n", __func__, info.parent->fileName, info.parent->cid);
    } else {
        // The hint is cleared along with the ID, so that no earlier parent survives in a
        // descriptor that is filled again.
        descriptor->parentCid = kNoParentCid;
        descriptor->parentFileNameHint.reset();
        DescriptorSetGeometry(info.geometry, descriptor);
    }
}

DiskLibError DescriptorSetLegacyInfo(const DescriptorInfo& descriptor, const ExtentList& extents) {
    const std::optional<DescriptorLegacyInfo> info = MakeLegacyInfo(descriptor);
    if (!info) {
        Warning("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad.\n");
        return kSuccess;
    }
    for (const std::unique_ptr<Extent>& extent : extents) {
        // Despite its name, the call receives the whole identity. The loop stops at the first
        // failure, and the extents before it have been given the new values by then.
        if (const DiskLibError error = extent->SetAdapterType(*info); Failed(error)) {
            Log("DISKLIB-DSCPTR:SetLegacyInfo failed\n");
            return error;
        }
    }
    return kSuccess;
}

void DescriptorSetGeometry(const DiskGeometry& geometry, DescriptorInfo* descriptor) {
    SetNumber(ddb_key::kCylinders, geometry.cylinders, &descriptor->ddb);
    SetNumber(ddb_key::kHeads, geometry.heads, &descriptor->ddb);
    SetNumber(ddb_key::kSectors, geometry.sectors, &descriptor->ddb);
}

}  // namespace morvantile
