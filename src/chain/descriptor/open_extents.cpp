// Opens the extents that a descriptor's lines name.
#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "chain/descriptor/extent_opener.h"
#include "chain/descriptor/open.h"
#include "chain/descriptor/remote.h"
#include "extent/disk_name.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

// What opens a line: some types are served by the format of another, which is told so at the end of the line.
struct LineRequest {
    ExtentType format;
    std::string line;
};

void SubstituteFormat(LineRequest* request) {
    // A flat line ends with the offset at which its data starts in the file, which a Krell line
    // lacks. The line "a.dsk" thus becomes "a.dsk" 0 and is opened from the start of the file.
    if (request->format == ExtentType::Krell) {
        *request = {ExtentType::Flat, request->line + " 0"};
    } else if (request->format == ExtentType::KrellSparse) {
        request->format = ExtentType::Sparse;
        request->line += DiskLibCreateTypeName(DiskLibCreateType::KrellSparse);
    } else if (request->format == ExtentType::SeSparse) {
        request->format = ExtentType::Sparse;
        request->line += DiskLibCreateTypeName(DiskLibCreateType::SeSparse);
    }
}

// A sparse disk whose extent was turned into a plain one is no longer sparse.
void CorrectCreateType(const DescriptorExtent& line, DescriptorInfo* descriptor) {
    // Only a Krell line under one of the three types below causes the change, and dirty records
    // that the stored text no longer matches. Further Krell lines then find the type already
    // right.
    const DiskLibCreateType type = descriptor->createType;
    if (line.type == ExtentType::Krell &&
        (type == DiskLibCreateType::SplitSparse || type == DiskLibCreateType::KrellSparse ||
         type == DiskLibCreateType::SeSparse)) {
        descriptor->createType = DiskLibCreateType::Krell;
        descriptor->dirty = true;
    }
}

// Opens one line at a time with what all lines of a descriptor share: the directory, the data key
// and the user ring. It holds the key by reference, so the key must outlive it.
class LineOpener {
public:
    LineOpener(const DescriptorInfo& descriptor, const CryptoDataKeyRef& dataKey, const KeySafeUserRing* userRing)
        : remote_(DiskLibIsHttpUrl(descriptor.fileName)),
          directory_(remote_ ? File_GetDirAndBase(descriptor.fileName).directory
                             : File_GetDirAndBase(DiskLibDescriptorBehindLink(descriptor.fileName)).directory),
          dataKey_(dataKey),
          userRing_(userRing) {
        // A bare file name has no directory part; the current directory is meant.
        if (directory_.empty()) {
            directory_ = '.';
        }
    }

    DiskLibError Open(const DescriptorExtent& line, const ExtentOpenParams& params,
                      std::unique_ptr<Extent>* extent) const {
        LineRequest request{line.type, line.rest};
        DiskLibError error = Prepare(&request);
        if (error.ok()) {
            error = OpenExtentAs(request.format, params, WithPassphrase(request), directory_, dataKey_, extent);
        }
        // Any failure, in Prepare as well as in the open, falls back to a Zero extent with the
        // same params, without key or pass phrase. DescriptorOpenExtents admits
        // AllowMissingExtents only together with NoIO, so these zeros are not taken for the disk's
        // data.
        if (Failed(error) && params.flags.Has(OpenFlag::AllowMissingExtents)) {
            return OpenExtentAs(ExtentType::Zero, params, request.line, {}, nullptr, extent);
        }
        return error;
    }

private:
    DiskLibError Prepare(LineRequest* request) const {
        // Zero lines need no file name, so they must leave before the check for an empty line.
        if (request->format == ExtentType::Zero) {
            return kSuccess;
        }
        // Such an image only makes sense with what its own descriptor says about it.
        if (request->format == ExtentType::ParallelsSparse) {
            return DiskLibError::NotSupported;
        }
        if (request->line.empty()) {
            Log("DISKLIB-DSCPTR: An extent line of type %s names no file.\n", ExtentTypeKeyword(request->format));
            return DiskLibError::InvalidDisk;
        }
        // A remote line is resolved while it still has its own type and text, since
        // SubstituteFormat may change the type and append to the line.
        if (remote_) {
            RETURN_IF_ERROR(DescriptorResolveRemoteLine(request->format, directory_, &request->line));
        }
        SubstituteFormat(request);
        return kSuccess;
    }

    // A backup image takes its password from a second line, which exists only for the time of the open.
    SecretString WithPassphrase(const LineRequest& request) const {
        SecretString line(request.line);
        std::optional<SecretString> passphrase;
        // A pass phrase that is empty or cannot be had is no error here: the line goes on without
        // it, and the open decides.
        if (request.format == ExtentType::ThirdParty && userRing_ != nullptr &&
            !Failed(userRing_->GetPassphrase(&passphrase)) && passphrase && !passphrase->empty()) {
            line += '\n';
            line += *passphrase;
        }
        return line;
    }

    bool remote_;
    std::string directory_;
    const CryptoDataKeyRef& dataKey_;
    const KeySafeUserRing* userRing_;
};

// The part of its file that an extent line may write, in sectors: a flat line's from the offset that ends it, any
// other line's the whole file.
struct WrittenRange {
    platform::FileStatus file;
    uint64_t start = 0;
    uint64_t end = UINT64_MAX;

    // The end is exclusive: 0 to 2048 and 2048 to 4096 do not overlap, while 0 to 2049 and 2048 to
    // 4096 share sector 2048. Files are compared by their status and not by name, as one file can
    // have several paths.
    bool Overlaps(const WrittenRange& other) const {
        return file.IsSameFile(other.file) && start < other.end && other.start < end;
    }
};

// None means that the line takes no part in the comparison: it is not writable, its backing file
// is unknown or has no status, or that file is not a regular one.
std::optional<WrittenRange> WrittenRangeOf(const DescriptorExtent& line, const Extent& extent) {
    ExtentBackingInfo backing;
    WrittenRange range;
    if (line.access != ExtentAccess::ReadWrite || Failed(extent.GetBackingInfo(&backing)) || backing.fileName.empty() ||
        platform::GetStatus(backing.fileName, &range.file) != SystemError::Success ||
        range.file.kind != platform::FileKind::Regular) {
        return std::nullopt;
    }
    if (line.type == ExtentType::Flat) {
        const std::string_view rest = StrUtil_TrimWhitespace(line.rest);
        // The offset is the run of digits that ends the line. For "a.dsk" 2048 with a length of
        // 4096, the range runs from 2048 to 6144. Without such digits from_chars leaves the offset
        // at 0.
        const size_t digits = rest.find_last_not_of("0123456789") + 1;
        uint64_t offset = 0;
        std::from_chars(rest.data() + digits, rest.data() + rest.size(), offset);
        range.start = offset;
        range.end = offset + line.length;
    }
    return range;
}

// Two writable lines over one part of a file would each change what the other reads.
DiskLibError CheckWrittenRanges(const DescriptorInfo& descriptor, const ExtentList& extents) {
    std::vector<std::pair<size_t, WrittenRange>> ranges;
    // Line i belongs to extent i. Two writable sparse lines over one file are refused as well,
    // since each covers the whole file.
    for (size_t i = 0; i < descriptor.extents.size() && i < extents.size(); ++i) {
        const std::optional<WrittenRange> range = WrittenRangeOf(descriptor.extents[i], *extents[i]);
        if (!range) {
            continue;
        }
        for (const auto& [earlier, other] : ranges) {
            if (range->Overlaps(other)) {
                Log("DISKLIB-DSCPTR: \"%s\" : extents %u and %u write to one part of a file; refused.\n",
                    DiskLibPrintableName(descriptor.fileName), earlier + 1, i + 1);
                return DiskLibError::Inval;
            }
        }
        ranges.emplace_back(i, *range);
    }
    return kSuccess;
}

// A sparse file that carries its own descriptor is described by it: a descriptor there that lists the file as no
// sparse extent is damaged, and the file's grains would go unread and its writes elsewhere, or nowhere.
DiskLibError CheckEmbeddedLines(const DescriptorInfo& descriptor, const ExtentList& extents) {
    platform::FileStatus own;
    if (platform::GetStatus(descriptor.fileName, &own) != SystemError::Success) {
        return kSuccess;
    }
    for (size_t i = 0; i < descriptor.extents.size() && i < extents.size(); ++i) {
        ExtentBackingInfo backing;
        platform::FileStatus file;
        // One matching line is enough. An extent whose backing file cannot be found out counts as
        // no match, not as an error.
        if (descriptor.extents[i].type == ExtentType::Sparse && !Failed(extents[i]->GetBackingInfo(&backing)) &&
            !backing.fileName.empty() && platform::GetStatus(backing.fileName, &file) == SystemError::Success &&
            file.IsSameFile(own)) {
            return kSuccess;
        }
    }
    Log("DISKLIB-DSCPTR: \"%s\" : the descriptor in this sparse file does not list it as a sparse extent; "
        "refused.\n",
        DiskLibPrintableName(descriptor.fileName));
    return DiskLibError::InvalidDisk;
}

}  // namespace

DiskLibError DescriptorOpenExtents(DescriptorInfo& descriptor, OpenFlags flags, const CryptoDataKeyRef& dataKey,
                                   const KeySafeUserRing* userRing, ExtentList* extents) {
    if (flags.Has(OpenFlag::AllowMissingExtents) && !flags.Has(OpenFlag::NoIO)) {
        Log("DISKLIB-DSCPTR: %s : Invalid disk open flags (0x%x)\n", __func__, flags);
        return DiskLibError::Inval;
    }
    if (!DiskLibIsHttpUrl(descriptor.fileName)) {
        RETURN_IF_ERROR(DescriptorLockFile(descriptor, flags));
    }

    const LineOpener opener(descriptor, dataKey, userRing);
    OpenedExtents opened(descriptor, flags);
    for (DescriptorExtent& line : descriptor.extents) {
        CorrectCreateType(line, &descriptor);
        ExtentOpenParams params;
        // The params are taken before the open, and Append may correct the line's length after it.
        // params.length thus keeps the value from before, which the comparison below relies on.
        RETURN_IF_ERROR(opened.NextParams(line, &params));
        std::unique_ptr<Extent> extent;
        RETURN_IF_ERROR(opener.Open(line, params, &extent));
        RETURN_IF_ERROR(opened.Append(std::move(extent), &line));
        if (line.length != params.length) {
            // Only the last extent may change its length. If the second of three grew from 2048 to
            // 4096 sectors, the whole third would move up by 2048; size() is then 2, less than 3,
            // and the loop ends here.
            if (opened.size() < descriptor.extents.size()) {
                return opened.ReportChangedLength(line, params.length);
            }
            descriptor.dirty = true;
        }
        opened.LogOpened(line);
    }
    // From here on this function owns the open extents, so each failure below has to close them.
    // The result of that close is dropped in favour of the error that was found.
    ExtentList list = opened.Release();
    if (descriptor.area.IsEmbedded() && flags.HasAny(OpenFlag::Check | OpenFlag::ForceRepair)) {
        if (const DiskLibError error = CheckEmbeddedLines(descriptor, list); Failed(error)) {
            std::ignore = DiskLinkCloseExtents(&list);
            return error;
        }
    }
    // A read-only open writes through none of its lines, so an overlap does not matter there.
    if (!flags.Has(OpenFlag::ReadOnly)) {
        if (const DiskLibError error = CheckWrittenRanges(descriptor, list); Failed(error)) {
            std::ignore = DiskLinkCloseExtents(&list);
            return error;
        }
    }
    *extents = std::move(list);
    return kSuccess;
}

}  // namespace morvantile
