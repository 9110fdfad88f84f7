/*
 * Opens and closes the object that holds a descriptor and works out where a sparse file embeds its
 * own. Object library errors are logged here and converted for the caller.
 */
#include "chain/descriptor/source.h"

#include "base/log.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/object.h"
#include "extent/settings.h"

namespace morvantile {

DiskLibError DescriptorOpenObject(const std::string& path, OpenFlags flags, ObjLibHandle* object) {
    // The descriptor is needed even when the disk itself is opened with `NoIO`, so that flag is
    // dropped along with the direct and write-through modes.
    const OpenFlags reading =
        flags.Without(OpenFlag::Direct | OpenFlag::WriteThrough | OpenFlag::NoIO) | OpenFlag::ReadOnly;
    const ObjLibOpenParams params{
        .path = path,
        .flags = DiskLibOpenFlagsToObjLib(reading) | FileIOOpenFlag::Read,
        .retries = flags.HasAny(OpenFlag::NoLockRetries | OpenFlag::Probe) ? 0 : kDiskLibSettings.lockRetries,
        .manager = kDiskLibSettings.bufferedManager,
    };
    const ObjLibError error = ObjLib_Open(params, object);
    if (Failed(error)) {
        Log("DISKLIB-DSCPTR: %s: failed to open '%s': %s (%x)\n", "DescriptorOpenInt", DiskLibPrintableName(path),
            ObjLib_Err2String(error), error);
    }
    return DiskLib_MakeErrorFromObjLib(error);
}

DiskLibError DescriptorCloseObject(const char* caller, ObjLibHandle* object) {
    // An empty handle skips the close and yields a default error, which counts as success.
    const ObjLibError error = *object ? ObjLib_Close(object) : ObjLibError();
    if (Failed(error)) {
        Log("DISKLIB-DSCPTR:%s: Failed to close: %s (%u)\n", caller, ObjLib_Err2String(error), error);
    }
    return DiskLib_MakeErrorFromObjLib(error);
}

DiskLibError DescriptorEmbeddedArea(const SparseExtentHeader& header, uint64_t limit, DescriptorArea* area) {
    *area = {};
    if (header.descriptorOffset == 0 || header.descriptorSize == 0) {
        return kSuccess;
    }
    // Compared in sectors, before the multiplication, so the byte values below stay within
    // `limit`. Of 40 sectors, 20 at offset 1 end at 21 and fit; 20 at offset 30 would end at 50
    // and do not. The division rounds down, so a partial last sector does not count.
    if (!RangeFits(header.descriptorOffset, header.descriptorSize, limit / kSectorSize)) {
        Log("DISKLIB-DSCPTR: The embedded descriptor (%u sectors at %u) is out of reach.\n", header.descriptorSize,
            header.descriptorOffset);
        return DiskLibError::InvalidDisk;
    }
    *area = {header.descriptorOffset * kSectorSize, header.descriptorSize * kSectorSize};
    return kSuccess;
}

}  // namespace morvantile
