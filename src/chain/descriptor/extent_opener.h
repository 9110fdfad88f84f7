// The steps that every way of opening a link's extents shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chain/descriptor/info.h"
#include "chain/extent_list.h"

namespace morvantile {

// Takes the advisory lock that `flags` ask for on the descriptor's file: shared for reading, exclusive for writing.
// A lock that the descriptor holds already stays as it is.
DiskLibError DescriptorLockFile(DescriptorInfo& descriptor, OpenFlags flags);

// Opens an extent in the format of `format`, which need not be the type in `params`. `NotSupported` without one.
DiskLibError OpenExtentAs(ExtentType format, const ExtentOpenParams& params, std::string_view line,
                          const std::string& directory, const CryptoDataKeyRef& key, std::unique_ptr<Extent>* extent);

// The extents of a link while they are being opened, one after the other. Those that are not released get closed.
class OpenedExtents {
public:
    // The descriptor's lock stands for all of its extents, so they take none.
    OpenedExtents(const DescriptorInfo& descriptor, OpenFlags linkFlags)
        : diskName_(descriptor.fileName), flags_(linkFlags.Without(OpenFlag::Lock)) {}
    OpenedExtents(const OpenedExtents&) = delete;
    OpenedExtents& operator=(const OpenedExtents&) = delete;
    ~OpenedExtents();

    size_t size() const { return extents_.size(); }
    uint64_t capacity() const { return capacity_; }
    Extent& first() const { return *extents_.front(); }
    Extent& last() const { return *extents_.back(); }

    // For opening `line` as the next extent. `InvalidDisk` when it would make the link larger than any disk.
    DiskLibError NextParams(const DescriptorExtent& line, ExtentOpenParams* params) const;

    // Takes over the open extent of `line`, and corrects the line's access and length to the extent's.
    DiskLibError Append(std::unique_ptr<Extent> extent, DescriptorExtent* line);

    // These two speak of the last extent, whose line is `line`. The second returns `InvalidDisk`.
    void LogOpened(const DescriptorExtent& line) const;
    DiskLibError ReportChangedLength(const DescriptorExtent& line, uint64_t expected) const;

    ExtentList Release() { return std::move(extents_); }

private:
    DiskLibError CheckRoomFor(uint64_t length) const;

    std::string diskName_;
    OpenFlags flags_;
    ExtentList extents_;
    uint64_t capacity_ = 0;
};

}  // namespace morvantile
