/*
 * Holds the steps for opening a link's extents in disk order, with one lock on the descriptor's
 * file for all of them. For each line, `NextParams` places the extent behind those already open,
 * the caller opens it, and `Append` takes it over and moves the end of the link. `capacity_` is
 * the sum of the lengths appended so far.
 */
#include "chain/descriptor/extent_opener.h"

#include "base/log.h"
#include "extent/error_conversion.h"
#include "extent/object.h"

namespace morvantile {

DiskLibError DescriptorLockFile(DescriptorInfo& descriptor, OpenFlags flags) {
    if (descriptor.lock.lockToken != nullptr) {
        return kSuccess;
    }
    // The lock call gets its file through `descriptor.lock`, so the name has to be there first.
    descriptor.lock.fileName = descriptor.fileName;
    const FileIOResult result = FileIO_Lock(descriptor.lock, DiskLibOpenFlagsToObjLib(flags) | FileIOOpenFlag::Read);
    const DiskLibError error = DiskLib_MakeErrorFromFileIO(result);
    if (Failed(error)) {
        Log("DISKLIB-DSCPTR: Couldn't lock descriptor file %s: %s (%d).\n", descriptor.PrintableName(),
            FileIO_ErrorString(result), result);
    }
    return error;
}

DiskLibError OpenExtentAs(ExtentType format, const ExtentOpenParams& params, std::string_view line,
                          const std::string& directory, const CryptoDataKeyRef& key, std::unique_ptr<Extent>* extent) {
    const ExtentInterface* kind = DiskLinkFindExtentInterface(format);
    return kind != nullptr ? kind->Open(params, line, directory, key, extent) : DiskLibError::NotSupported;
}

OpenedExtents::~OpenedExtents() {
    // A destructor cannot return the error, so it is dropped.
    std::ignore = DiskLinkCloseExtents(&extents_);
}

// After extents of 2048 and 4096 sectors, the next one starts at sector 6144.
DiskLibError OpenedExtents::NextParams(const DescriptorExtent& line, ExtentOpenParams* params) const {
    *params = {.flags = flags_,
               .access = line.access,
               .start = capacity_,
               .length = line.length,
               .type = line.type,
               .diskName = diskName_};
    return CheckRoomFor(line.length);
}

DiskLibError OpenedExtents::Append(std::unique_ptr<Extent> extent, DescriptorExtent* line) {
    // The old length is overwritten here. A caller that wants to compare it for
    // `ReportChangedLength` has to keep it beforehand.
    line->access = extent->params().access;
    line->length = extent->params().length;
    // The extent joins the list before the check, so that the destructor closes it if the check
    // fails.
    extents_.push_back(std::move(extent));
    // `NextParams` checked the length in the line, and the opened extent may have another.
    RETURN_IF_ERROR(CheckRoomFor(line->length));
    capacity_ += line->length;
    return kSuccess;
}

void OpenedExtents::LogOpened(const DescriptorExtent& line) const {
    if (!flags_.Has(OpenFlag::NoIO)) {
        Log("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", size() - 1, line.rest, flags_);
    }
}

DiskLibError OpenedExtents::ReportChangedLength(const DescriptorExtent& line, uint64_t expected) const {
    Log("DISKLIB-DSCPTR: Capacity of [%d]: %s changed from %u to %u.  Disk corrupted.\n", size() - 1, line.rest,
        expected, line.length);
    return DiskLibError::InvalidDisk;
}

DiskLibError OpenedExtents::CheckRoomFor(uint64_t length) const {
    if (!RangeFits(capacity_, length, kMaxDiskSectors)) {
        Log("DISKLIB-DSCPTR: The extents add up to more than %u sectors.\n", kMaxDiskSectors);
        return DiskLibError::InvalidDisk;
    }
    return kSuccess;
}

}  // namespace morvantile
