// Opening and closing a link.
#include "chain/link/link.h"

#include "base/log.h"
#include "base/panic.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "chain/descriptor/open.h"
#include "chain/descriptor/write.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

DiskLibError ReportFailedOpen(const std::string& path, DiskLibError error, std::string_view remark = {}) {
    Log("DISKLIB-LINK  : \"%s\" : failed to open (%s).  %s\n", DiskLibPrintableName(path), DiskLib_Err2String(error),
        remark);
    return error;
}

// Reads the descriptor without asking for extents or a data key, and leaves the caller's `link`
// untouched.
DiskLibError Probe(const std::string& path, OpenFlags flags, const DescriptorKeys& keys) {
    DescriptorInfo descriptor;
    if (const DiskLibError error = DescriptorOpen(path, flags, keys, &descriptor); Failed(error)) {
        return ReportFailedOpen(path, error);
    }
    // Both kinds can be recognised without a descriptor text, so a successful open is not enough
    // for the probe.
    if (descriptor.kind == DescriptorKind::LegacySparse || descriptor.kind == DescriptorKind::BareSparse) {
        return ReportFailedOpen(path, DiskLibError::InvalidDisk, " Invalid descriptor file");
    }
    return kSuccess;
}

}  // namespace

// The change track path is read from the member, since the parameter has been moved from by then.
// This relies on `descriptor_` being declared before `changeTrackPath_`.
DiskLink::DiskLink(OpenFlags flags, DescriptorInfo descriptor, ExtentList extents, CryptoDataKeyRef dataKey)
    : flags_(flags),
      extents_(std::move(extents)),
      descriptor_(std::move(descriptor)),
      dataKey_(std::move(dataKey)),
      changeTrackPath_(descriptor_.changeTrackPath) {}

DiskLink::~DiskLink() {
    // An empty list means that the link was closed, or that Assemble gave it up; either way the
    // descriptor must not be stored now.
    if (!extents_.empty()) {
        (void)Close();
    }
}

DiskLibError DiskLink::Open(const std::string& path, OpenFlags flags, const KeySafeUserRing* userRing,
                            DiskLibKeyRing* keyRing, std::unique_ptr<DiskLink>* link) {
    // Stands in when the caller brings no key ring. `keys` points to it, so it has to live through
    // the open.
    DiskLibKeyRing ownKeys;
    const DescriptorKeys keys{userRing, keyRing != nullptr ? keyRing : &ownKeys};
    if (flags.Has(OpenFlag::Probe)) {
        return Probe(path, flags, keys);
    }
    DescriptorInfo descriptor;
    ExtentList extents;
    CryptoDataKeyRef dataKey;
    DiskLibError error = DescriptorOpen(path, flags, keys, &descriptor, &extents, &dataKey);
    if (error.ok()) {
        error = Assemble(flags, std::move(descriptor), std::move(extents), std::move(dataKey), link);
    }
    if (Failed(error)) {
        return ReportFailedOpen(path, error);
    }
    if (const DiskLink& opened = **link; !flags.Has(OpenFlag::NoIO)) {
        Log("DISKLIB-LINK  : Opened '%s' (%#x): %s, %I64u sectors / %s.\n", opened.PrintableName(), flags,
            DiskLibCreateTypeName(opened.descriptor_.createType), opened.capacity_,
            StrUtil_FormatSizeInBytes(opened.capacity_ * kSectorSize));
    }
    return kSuccess;
}

DiskLibError DiskLink::Assemble(OpenFlags flags, DescriptorInfo descriptor, ExtentList extents,
                                CryptoDataKeyRef dataKey, std::unique_ptr<DiskLink>* link) {
    // Each descriptor form refuses a text without an extent line, so an opened descriptor has one.
    VERIFY(!extents.empty());
    std::unique_ptr<DiskLink> made(new DiskLink(flags, std::move(descriptor), std::move(extents), std::move(dataKey)));
    // Not `Close`, which would store the corrections made to a descriptor that turned out to be no good.
    ScopeGuard discard([&] { (void)DiskLinkCloseExtents(&made->extents_); });
    // On a failure the guard runs before `made` is destroyed and empties the list, so the
    // destructor finds nothing to close.
    RETURN_IF_ERROR(made->MeasureExtents());
    RETURN_IF_ERROR(made->LoadResumeSector());
    discard.Dismiss();
    *link = std::move(made);
    return kSuccess;
}

DiskLibError DiskLink::MeasureExtents() {
    for (const auto& extent : extents_) {
        const uint64_t length = extent->params().length;
        // The sum is checked before the addition, so `capacity_` can neither wrap nor pass the
        // limit.
        if (length == 0 || !RangeFits(capacity_, length, kMaxDiskSectors)) {
            return DiskLibError::InvalidDisk;
        }
        capacity_ += length;
        // Each entry is the first sector after its extent: lengths of 100 and 50 give ends of 100
        // and 150.
        extentEnds_.push_back(capacity_);
    }
    // Remembers the first extent and its end, unless the link does no I/O or that extent gives no
    // access.
    if (!extents_.empty() && !flags_.Has(OpenFlag::NoIO) &&
        extents_.front()->params().access != ExtentAccess::NoAccess) {
        firstLocateEnd_ = extentEnds_.front();
        firstExtent_ = extents_.front().get();
    }
    return kSuccess;
}

DiskLibError DiskLink::Close() {
    // Comes before the extents are closed, because storing a legacy sparse descriptor works on
    // them.
    const DiskLibError stored = flags_.Has(OpenFlag::ReadOnly) ? kSuccess : WriteDescriptor();
    firstLocateEnd_ = 0;
    // A plain pointer into `extents_`, which would dangle once the list is emptied.
    firstExtent_ = nullptr;
    // A failure to close an extent takes precedence over one from storing the descriptor. The list
    // is empty in either case, so the destructor does not close again.
    RETURN_IF_ERROR(DiskLinkCloseExtents(&extents_));
    return stored;
}

void DiskLink::Dump() const {
    Log("DISKLIB-LINK  :  | %s\n", PrintableName());
}

}  // namespace morvantile
