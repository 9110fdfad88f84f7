/*
 * Gives a descriptor its printable name, copies it for a new link, and picks the file name out of
 * an extent line.
 */
#include "chain/descriptor/info.h"

#include "base/log.h"
#include "chain/link/ddb_keys.h"
#include "extent/disk_name.h"
#include "extent/file_extent.h"

namespace morvantile {

std::string DescriptorInfo::PrintableName() const {
    if (pluginDisk != nullptr) {
        return DiskLibPluginDiskDisplayName(*pluginDisk, fileName);
    }
    return DiskLibPrintableName(fileName);
}

DescriptorInfo DescriptorDuplicate(const DescriptorInfo& source) {
    // Fields are copied by name, so a new member of `DescriptorInfo` keeps its default in the copy
    // until it is added here. The plug-in disk is left out as well.
    DescriptorInfo copy;
    copy.fileName = source.fileName;
    copy.kind = source.kind;
    copy.area = source.area;
    copy.dirty = source.dirty;
    copy.encoding = source.encoding;
    copy.encodingInHeader = source.encodingInHeader;
    copy.version = source.version;
    copy.cid = source.cid;
    copy.parentCid = source.parentCid;
    copy.createType = source.createType;
    copy.parentFileNameHint = source.parentFileNameHint;
    copy.keyId = source.keyId;
    copy.extents = source.extents;
    copy.ddb = source.ddb;
    // These entries came along with the whole database and have to be taken out again.
    for (const std::string_view key : {ddb_key::kKernelFilters, ddb_key::kSidecars, ddb_key::kIOFilters}) {
        copy.ddb.Remove(key);
    }
    return copy;
}

// For `"disk-flat.vmdk" 0` the name is disk-flat.vmdk. On failure `*name` stays as it was.
DiskLibError DescriptorExtractExtentName(std::string_view rest, std::string* name) {
    const std::optional<std::string_view> quoted = ExtentLineQuotedName(rest);
    if (!quoted) {
        Log(rest.find('"') == std::string_view::npos
                ? "DISKLIB-DSCPTR: %s: Failed to parse first quote in extent line.\n"
                : "DISKLIB-DSCPTR: %s: Failed to parse last quote in extent line.\n",
            __func__);
        return DiskLibError::InvalidDisk;
    }
    *name = *quoted;
    return kSuccess;
}

}  // namespace morvantile
