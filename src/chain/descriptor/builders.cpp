#include "chain/descriptor/builders.h"

#include <algorithm>

#include "base/log.h"
#include "chain/descriptor/extent_opener.h"
#include "chain/descriptor/legacy_info.h"
#include "chain/link/ddb_keys.h"
#include "extent/disk_name.h"
#include "file/path.h"
#include "formats/parallels/parallels_image.h"
#include "formats/parallels/parallels_parser.h"
#include "formats/parallels/parallels_sparse_extent.h"

namespace morvantile {
namespace {

// A format whose first file, or connection, describes the whole disk.
struct SelfDescribingFormat {
    DescriptorKind kind;
    ExtentType type;
    DiskLibCreateType createType;
    std::string_view line;  // made from the path
    std::string_view openFailure;
    std::string_view infoFailure;
    std::string_view laterMember;  // empty for a format that is never split
};

constexpr std::string_view kQuotedLine = " \"%s\" ";

constexpr SelfDescribingFormat kLegacySparse = {
    DescriptorKind::LegacySparse,         ExtentType::Sparse,
    DiskLibCreateType::LegacySparse,      kQuotedLine,
    "Failed to open first BigCOWMember.", "Failed to open first BigCOWMember.",
    "This is not the first COWMember."};

constexpr SelfDescribingFormat kSingleFileFormats[] = {
    {DescriptorKind::Vhdx, ExtentType::Vhdx, DiskLibCreateType::Vhdx, kQuotedLine, "Failed to open first VHDX member.",
     "Failed to get info on first VHDX member.", "This is not the first VHDX member."},
    {DescriptorKind::VpcSparse, ExtentType::VpcSparse, DiskLibCreateType::VpcSparse, kQuotedLine,
     "Failed to open first VPC sparse member.", "Failed to get info on first VPC Sparse member.",
     "This is not the first VPC sparse member."},
    {DescriptorKind::VpcFlat, ExtentType::VpcFlat, DiskLibCreateType::VpcFlat, kQuotedLine,
     "Failed to open first VPC flat member.", "Failed to get info on first VPC flat member.",
     "This is not the first VPC flat member."},
    {DescriptorKind::Nbd, ExtentType::Nbd, DiskLibCreateType::Custom, "%s", "Failed to open NBD extent.",
     "Failed to get info on NBD extent.", ""},
    {DescriptorKind::Parallels2xSparse, ExtentType::ParallelsSparse, DiskLibCreateType::Parallels, "%s",
     "Failed to open 2x sparse Parallels member.", "Failed to get info on 2x sparse Parallels member.",
     "This is not the 2x sparse Parallels member."},
};

constexpr SelfDescribingFormat kParallels2xFlat = {DescriptorKind::Parallels2xFlat,
                                                   ExtentType::Flat,
                                                   DiskLibCreateType::Parallels,
                                                   " \"%s\" 0",
                                                   "Failed to open Parallels 2.x Flat extent.",
                                                   "",
                                                   ""};

class Builder {
public:
    Builder(DescriptorInfo& descriptor, OpenFlags flags)
        : descriptor_(descriptor), flags_(flags), opened_(descriptor, flags) {}

    DiskLibError Build();
    ExtentList Release() { return opened_.Release(); }

private:
    DiskLibError BuildLegacySparse();
    DiskLibError BuildSingleFile(const SelfDescribingFormat& format);
    DiskLibError BuildParallels2xFlat();
    DiskLibError BuildParallels3x();
    DiskLibError OpenParallels3xMember(const ParallelsParser& parser, const std::vector<ParallelsLinkInfo>& links,
                                       size_t index, const std::string& directory);

    DiskLibError OpenFirstMember(const SelfDescribingFormat& format);
    DiskLibError AskFirstMember(const SelfDescribingFormat& format, DescriptorLegacyInfo* info);
    DiskLibError OpenLaterLegacyMember(const DescriptorLegacyInfo& info, uint32_t index);

    DiskLibError Report(DiskLibError error, std::string_view message) const {
        if (Failed(error)) {
            Log("DISKLIB-DSCPTR: : \"%s\" : %s\n", descriptor_.PrintableName(), message);
        }
        return error;
    }

    DescriptorInfo& descriptor_;
    OpenFlags flags_;
    OpenedExtents opened_;
};

DiskLibError Builder::Build() {
    if (descriptor_.kind != DescriptorKind::Nbd) {
        RETURN_IF_ERROR(DescriptorLockFile(descriptor_, flags_));
    }
    if (descriptor_.kind == kLegacySparse.kind) {
        return BuildLegacySparse();
    }
    if (descriptor_.kind == kParallels2xFlat.kind) {
        return BuildParallels2xFlat();
    }
    if (descriptor_.kind == DescriptorKind::Parallels3x) {
        return BuildParallels3x();
    }
    const auto* format = std::ranges::find(kSingleFileFormats, descriptor_.kind, &SelfDescribingFormat::kind);
    return format != std::end(kSingleFileFormats) ? BuildSingleFile(*format) : DiskLibError::NotSupported;
}

DiskLibError Builder::BuildLegacySparse() {
    DescriptorLegacyInfo info;
    RETURN_IF_ERROR(OpenFirstMember(kLegacySparse));
    RETURN_IF_ERROR(AskFirstMember(kLegacySparse, &info));
    if (info.memberCount == 0) {
        return Report(DiskLibError::InvalidDisk, "The disk claims to have no members.");
    }
    for (uint32_t index = 1; index < info.memberCount; ++index) {
        RETURN_IF_ERROR(OpenLaterLegacyMember(info, index));
    }
    DescriptorLegacyInfo2DescriptorInfo(info, &descriptor_);
    return kSuccess;
}

DiskLibError Builder::BuildSingleFile(const SelfDescribingFormat& format) {
    DescriptorLegacyInfo info;
    RETURN_IF_ERROR(OpenFirstMember(format));
    RETURN_IF_ERROR(AskFirstMember(format, &info));
    info.cid = 0;
    DescriptorLegacyInfo2DescriptorInfo(info, &descriptor_);
    return kSuccess;
}

// Such an image has no header to ask.
DiskLibError Builder::BuildParallels2xFlat() {
    RETURN_IF_ERROR(OpenFirstMember(kParallels2xFlat));
    descriptor_.parentCid = kNoParentCid;
    descriptor_.ddb.Set(ddb_key::kVirtualHWVersion, "1");
    descriptor_.ddb.Set(ddb_key::kToolsVersion, "1");
    descriptor_.ddb.Set(ddb_key::kAdapterType, DiskLibAdapterTypeName(DiskLibAdapterType::BusLogic));
    return kSuccess;
}

// The images of one snapshot, as the disk's "DiskDescriptor.xml" lists them, each with its own format.
DiskLibError Builder::BuildParallels3x() {
    const PathParts parts = File_GetDirAndBase(descriptor_.fileName);
    const std::string xmlPath = ParallelsDescriptorPath(parts.directory);
    const std::optional<ParallelsParser> parser = ParallelsParser::ParseDescriptor(xmlPath);
    if (!parser) {
        Log("DISKLIB-DSCPTR: Parsing disk descriptor %s failed.\n", xmlPath);
        return DiskLibError::InvalidDisk;
    }
    // A disk of no storage would be a link of no extent.
    const std::optional<std::vector<ParallelsLinkInfo>> links = parser->GetLinkInfo(parts.base);
    if (!links || links->empty()) {
        Log("DISKLIB-DSCPTR: ParallelsParserGetLinkInfo for file %s failed.\n", parts.base);
        return DiskLibError::InvalidDisk;
    }
    std::optional<std::string> parent;
    if (!parser->GetParent(links->front().image.guid, &parent)) {
        Log("DISKLIB-DSCPTR: ParallelsParserGetParent for GUID %s failed.\n", links->front().image.guid);
        return DiskLibError::InvalidDisk;
    }

    descriptor_.createType = DiskLibCreateType::Parallels;
    for (size_t index = 0; index < links->size(); ++index) {
        RETURN_IF_ERROR(OpenParallels3xMember(*parser, *links, index, parts.directory));
    }

    DescriptorLegacyInfo info;
    info.memberCount = static_cast<uint32_t>(links->size());
    info.toolsVersion = 1;
    info.virtualHWVersion = 1;
    info.adapter = DiskLibAdapterType::BusLogic;
    if (parent) {
        info.parent = DescriptorLegacyInfo::Parent{.cid = 0, .fileName = *parent};
    } else {
        info.geometry = {parser->cylinders(), parser->heads(), parser->sectors()};
    }
    if (links->front().image.type == "Compressed") {
        RETURN_IF_ERROR(opened_.first().SetAdapterType(info));
    }
    DescriptorLegacyInfo2DescriptorInfo(info, &descriptor_);
    return kSuccess;
}

// The padding moves every sector of the disk on: the first image is read from that far into it, and the last
// storage's final block holds no sector of the disk.
DiskLibError Builder::OpenParallels3xMember(const ParallelsParser& parser, const std::vector<ParallelsLinkInfo>& links,
                                            size_t index, const std::string& directory) {
    const ParallelsLinkInfo& link = links[index];
    const uint64_t padding = parser.padding();
    const bool first = index == 0;
    const bool last = index + 1 == links.size();
    const uint64_t startShift = first ? 0 : padding;
    const uint64_t endShift = last ? (padding != 0 ? link.blockSize : 0) : padding;
    if (link.start < startShift || link.end < endShift || link.end - endShift <= link.start - startShift) {
        return Report(DiskLibError::InvalidDisk, "The padding leaves a Parallels 3x member without sectors.");
    }
    const uint32_t offset = first ? parser.padding() : 0;
    const bool sparse = link.image.type == "Compressed";

    DescriptorExtent& line = descriptor_.extents.emplace_back();
    line.length = (link.end - endShift) - (link.start - startShift);
    line.type = sparse ? ExtentType::ParallelsSparse : ExtentType::Flat;
    const std::string path = DiskLibResolveStoredName(directory, link.image.file);
    // A storage outside the image's own folder may be anything of anyone's: it is only read.
    const bool beside = File_FullPath(File_GetDirAndBase(path).directory) == File_FullPath(directory);
    if (!beside) {
        Log("DISKLIB-DSCPTR:%s: member '%s' lies outside the image's folder; it is only read.\n",
            "DescriptorOpenParallels3x", link.image.file);
    }
    line.access = sparse || !beside ? ExtentAccess::ReadOnly : ExtentAccess::ReadWrite;
    if (!sparse) {
        line.rest = Str_Format(" \"%s\" %d", path, offset);
    }

    ExtentOpenParams params;
    RETURN_IF_ERROR(opened_.NextParams(line, &params));
    const uint64_t expected = line.length;
    std::unique_ptr<Extent> extent;
    const DiskLibError error = sparse ? ParallelsSparseExtentOpen(params, path, {}, offset, &extent)
                                      : OpenExtentAs(ExtentType::Flat, params, line.rest, {}, nullptr, &extent);
    RETURN_IF_ERROR(Report(error, "Failed to open Parallels 3x member."));
    RETURN_IF_ERROR(opened_.Append(std::move(extent), &line));
    if (line.length != expected) {
        return opened_.ReportChangedLength(line, expected);
    }
    if (!flags_.Has(OpenFlag::NoIO)) {
        Log("DISKLIB-DSCPTR:%s: Opened [%d]: %s (%#x)\n", "DescriptorOpenParallels3x", index,
            line.rest.empty() ? path : line.rest, flags_.Without(OpenFlag::Lock));
    }
    return kSuccess;
}

DiskLibError Builder::OpenFirstMember(const SelfDescribingFormat& format) {
    const std::string text = Str_Format(format.line, descriptor_.fileName);
    descriptor_.createType = format.createType;
    DescriptorExtent& line = descriptor_.extents.emplace_back();
    line.type = format.type;
    line.access = format.type == ExtentType::ParallelsSparse ? ExtentAccess::ReadOnly : ExtentAccess::ReadWrite;
    // A bare path is no extent line, and that of a connection holds a password.
    if (text != descriptor_.fileName) {
        line.rest = text;
    }

    ExtentOpenParams params;
    RETURN_IF_ERROR(opened_.NextParams(line, &params));
    if (format.kind == DescriptorKind::Nbd) {
        params.flags = flags_;  // the lock is the server's to take
    }
    std::unique_ptr<Extent> extent;
    RETURN_IF_ERROR(Report(OpenExtentAs(format.type, params, text, {}, nullptr, &extent), format.openFailure));
    return opened_.Append(std::move(extent), &line);
}

DiskLibError Builder::AskFirstMember(const SelfDescribingFormat& format, DescriptorLegacyInfo* info) {
    RETURN_IF_ERROR(Report(opened_.last().GetGeometry(info), format.infoFailure));
    if (info->memberIndex != 0 && !format.laterMember.empty()) {
        return Report(DiskLibError::InvalidDisk, format.laterMember);
    }
    return kSuccess;
}

DiskLibError Builder::OpenLaterLegacyMember(const DescriptorLegacyInfo& info, uint32_t index) {
    if (opened_.capacity() >= info.capacity) {
        return Report(DiskLibError::InvalidDisk, "The disk has more members than its capacity needs.");
    }
    DescriptorExtent& line = descriptor_.extents.emplace_back();
    line.type = ExtentType::Sparse;
    line.length = std::min(info.capacity - opened_.capacity(), info.memberLengthLimit);
    line.rest = Str_Format(kQuotedLine, DiskLibMakeLegacyExtentFileName(descriptor_.fileName, index));

    ExtentOpenParams params;
    RETURN_IF_ERROR(opened_.NextParams(line, &params));
    std::unique_ptr<Extent> extent;
    RETURN_IF_ERROR(OpenExtentAs(line.type, params, line.rest, {}, nullptr, &extent));
    RETURN_IF_ERROR(opened_.Append(std::move(extent), &line));
    opened_.LogOpened(line);
    return kSuccess;
}

}  // namespace

DiskLibError DescriptorBuildFromExtents(DescriptorInfo& descriptor, OpenFlags flags, ExtentList* extents) {
    Builder builder(descriptor, flags);
    RETURN_IF_ERROR(builder.Build());
    *extents = builder.Release();
    return kSuccess;
}

}  // namespace morvantile
