// Growing a link by further extents, or by a longer last one.
#include <algorithm>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "chain/descriptor/create.h"
#include "chain/link/link.h"
#include "chain/link/link_create.h"
#include "file/file.h"
#include "file/path.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

bool IsFlat(ExtentType type) {
    return type == ExtentType::Flat || type == ExtentType::Krell;
}

// Every extent line of the link has to pass this before it may grow, not just the last one.
bool AllowsGrowth(const DescriptorExtent& line) {
    return IsFlat(line.type) || line.type == ExtentType::Sparse || line.type == ExtentType::KrellSparse ||
           line.type == ExtentType::SeSparse;
}

// The sector of its file at which a flat extent begins.
uint64_t FileOffsetOf(const DescriptorExtent& line) {
    // The offset is the number behind the closing quote of the file name, so `"a" 128` gives 128.
    // Searching from the end keeps a quote inside the name from being taken for the closing one.
    // Without a quote, npos + 1 wraps to 0 and the whole text is parsed.
    return StrUtil_ParseNumber<uint64_t>(std::string_view(line.rest).substr(line.rest.rfind('"') + 1)).value;
}

// Checks the extents as if they were laid one after another from the sector `start`, before any
// file is made.
DiskLibError CheckNewExtents(const std::vector<DiskLibExtentCreateParam>& extents, uint64_t start) {
    for (size_t i = 0; i < extents.size(); ++i) {
        const DiskLibExtentCreateParam& extent = extents[i];
        RETURN_IF_ERROR(DiskLinkCheckExtentParams(extent, i));
        // Tested before the addition below, so `start` never passes the limit and the sum cannot
        // overflow.
        if (!RangeFits(start, extent.length, kMaxDiskSectors)) {
            return DiskLibError::Inval;
        }
        start += extent.length;
        if (DiskLinkMakesFile(extent) && ObjLib_Exists(extent.backingFile)) {
            Log("DISKLIB-LINK  : '%s' already exists. Aborting the process.\n", extent.backingFile);
            return DiskLibError::FileExists;
        }
    }
    return kSuccess;
}

DiskLibError CreateExtent(DiskLibExtentCreateParam* extent, const CryptoDataKeyRef& key, uint64_t start,
                          DiskLibProgress& progress) {
    const DiskLibError error = DiskLinkGetExtentInterface(extent->type).Create(extent, key, start, progress);
    if (Failed(error)) {
        Log("DISKLIB-LINK  : Failed to grow/create '%s'\n.", extent->backingFile);
    }
    return error;
}

uint64_t TotalLength(const auto& extents) {
    uint64_t sectors = 0;
    for (const auto& extent : extents) {
        sectors += extent.length;
    }
    return sectors;
}

}  // namespace

// Validates everything first, then lengthens the last extent if asked, creates the appended ones,
// and stores the descriptor last, so that it never names an extent that has not been created.
DiskLibError DiskLink::CreateExtents(DiskLinkGrowth growth, ProgressCallback progress) {
    RETURN_IF_ERROR(CheckGrowth(growth));
    for (DiskLibExtentCreateParam& extent : growth.extents) {
        extent.directory = File_GetDirAndBase(descriptor_.fileName).directory;
    }
    uint64_t lastLength = descriptor_.extents.back().length;
    uint64_t start = TotalLength(descriptor_.extents);
    // With `growLast` the first entry gives the full new length of the last extent, so its present
    // length is not work to be done. Growing 50 sectors to 80 and appending 100 makes 180 - 50 =
    // 130. `CheckGrowth` has refused a shorter length, so nothing underflows.
    DiskLibProgress work(progress, TotalLength(growth.extents) - (growth.growLast ? lastLength : 0));

    std::span appended(growth.extents);
    if (growth.growLast) {
        RETURN_IF_ERROR(LengthenLastExtent(appended.front(), work));
        start += appended.front().length - lastLength;
        lastLength = appended.front().length;
        appended = appended.subspan(1);
    }
    size_t numCreated = 0;
    // Both variables are captured by reference, so the guard sees the extents that were finished
    // by the time it runs. A lengthened last extent is not among them, because its file holds
    // existing data and must not be deleted.
    ScopeGuard discard([&] { DiskLinkDeleteExtentFiles(appended.first(numCreated)); });
    for (DiskLibExtentCreateParam& extent : appended) {
        RETURN_IF_ERROR(CreateExtent(&extent, dataKey_, start, work));
        ++numCreated;
        start += extent.length;
    }
    RETURN_IF_ERROR(StoreGrowth({appended.begin(), appended.end()}, lastLength));
    discard.Dismiss();
    return kSuccess;
}

DiskLibError DiskLink::CheckGrowth(const DiskLinkGrowth& growth) const {
    if (flags_.Has(OpenFlag::ReadOnly)) {
        return DiskLibError::ReadOnly;
    }
    // An encrypted link needs its data key, since new extents are created with it, and the caller
    // has to supply a user ring as well.
    if (descriptor_.keySafe && (!dataKey_ || growth.userRing == nullptr)) {
        return DiskLibError::NeedKey;
    }
    const std::vector<DescriptorExtent>& lines = descriptor_.extents;
    if (!descriptor_.IsNormalText() || !std::ranges::all_of(lines, AllowsGrowth)) {
        return DiskLibError::NotSupported;
    }
    if (growth.extents.empty()) {
        return DiskLibError::Inval;
    }
    if (!growth.growLast) {
        return CheckNewExtents(growth.extents, TotalLength(lines));
    }

    const DiskLibExtentCreateParam& grown = growth.extents.front();
    if (!IsFlat(lines.back().type) || !IsFlat(grown.type)) {
        return DiskLibError::NotSupported;
    }
    ExtentInfo last;
    // The last line and the last open extent must describe the same extent, because
    // `LengthenLastExtent` takes the file offset from the one and the start from the other. Hence
    // the counts have to agree and the file has to be the one in use.
    RETURN_IF_ERROR(extents_.back()->GetInfo(&last));
    if (lines.size() != extents_.size() || !File_IsSameFile(grown.backingFile, last.fileName) ||
        grown.length < lines.back().length) {
        return DiskLibError::Inval;
    }
    // The first entry replaces the last extent, so the check starts where that one begins. With
    // lines of 100 and 50 sectors and a new length of 80, it covers 100 to 180.
    return CheckNewExtents(growth.extents, TotalLength(lines) - lines.back().length);
}

// The flat format fills a file from the sector `backingFileOffset` up to the sector `length`.
DiskLibError DiskLink::LengthenLastExtent(const DiskLibExtentCreateParam& grown, DiskLibProgress& progress) {
    const DescriptorExtent& line = descriptor_.extents.back();
    DiskLibExtentCreateParam addition = grown;
    const uint64_t fileOffset = FileOffsetOf(line);
    // Both values count from the beginning of the file. With a file offset of 128, an old length
    // of 1000 and a new one of 1500, the sectors 1128 up to 1628 are filled.
    addition.backingFileOffset = fileOffset + line.length;
    addition.length = fileOffset + grown.length;
    addition.allocate = DiskLibAllocTypeOrDefault(grown.allocate);
    // The sector of the link that the file's first sector would be. It may wrap; the sums made with it come out right.
    const uint64_t start = extents_.back()->params().start - fileOffset;
    return CreateExtent(&addition, dataKey_, start, progress);
}

DiskLibError DiskLink::StoreGrowth(std::vector<DiskLibExtentCreateParam> appended, uint64_t lastLength) {
    const DiskLibCreateParam request{.extents = std::move(appended)};
    std::vector<std::string> rests;
    if (!request.extents.empty()) {
        RETURN_IF_ERROR(DescriptorComposeExtentRests(request, descriptor_.fileName, &rests));
    }
    // Copied before the first change, so the undo brings back the old last length and drops the
    // appended lines in one step.
    std::vector<DescriptorExtent> oldLines = descriptor_.extents;
    // When the last extent was not lengthened, this is the length it already has.
    descriptor_.extents.back().length = lastLength;
    for (size_t i = 0; i < rests.size(); ++i) {
        const DiskLibExtentCreateParam& extent = request.extents[i];
        descriptor_.extents.push_back({extent.type, extent.perm, extent.length, rests[i]});
    }
    return StoreChange([&] { descriptor_.extents = std::move(oldLines); });
}

}  // namespace morvantile
