#include "disklib/create/clone.h"

#include <algorithm>
#include <utility>

#include "base/bit_vector.h"
#include "base/log.h"
#include "base/strings.h"
#include "chain/link/link_create.h"
#include "disklib/create/builders.h"
#include "disklib/create/child.h"
#include "disklib/create/copied.h"
#include "disklib/create/create.h"
#include "disklib/features/block_track.h"
#include "disklib/features/change_tracker.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/allocation.h"
#include "disklib/handle/database.h"
#include "disklib/handle/info.h"
#include "disklib/handle/library.h"
#include "disklib/handle/objects.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/rename.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/made_record.h"
#include "extent/object.h"
#include "extent/settings.h"
#include "file/file.h"
#include "file/file_lock.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

using enum DiskLibCreateType;

constexpr const char* kLogPrefix = "DISKLIB-LIB_CLONE   ";
constexpr uint64_t kReportSlack = 5;
constexpr uint64_t kCreatingShare = 20;  // in hundredths of a report
constexpr uint64_t kCopyingExtra = 80;
constexpr uint64_t kChunksPerPass = uint64_t{1} << 25;
// Added to the destination's name for the file that holds its descriptor until the clone is done.
constexpr std::string_view kStagingSuffix = kDiskLibCloneStagingSuffix;

// A destination that the creation fills with zeros before the copy writes it again.
bool IsWrittenTwice(DiskLibCreateType type) {
    return DiskLibCreateTypeIsFlat(type) || type == Krell || type == SeSparse;
}

// What the copy of `source` into `type` counts for: the sectors that its copied links use, twice for a destination
// that is written twice.
DiskLibError CloneShare(DiskLibHandle& source, DiskLibCreateType type, bool wholeChain, uint64_t* share) {
    DiskLinkSpaceUsed used;
    RETURN_IF_ERROR(source.chain().GetSpaceUsed({0, wholeChain ? source.chain().numLinks() : 1}, &used));
    *share = (IsWrittenTwice(type) ? 2 : 1) * DivideRoundingUp(used.total, kSectorSize);
    return kSuccess;
}

// Weighs the reports of the steps of a clone into one count that only grows, of what the source uses. Each step
// reports in a unit of its own, and its part done counts as that part of its share. A destination that is written
// twice (a flat one) has two shares, a fifth of which is its creation's; the creation of any other has none.
class CloneProgress {
public:
    CloneProgress(ProgressCallback callback, uint64_t total, bool twoPass)
        : callback_(callback), total_(total), part_(total), twoPass_(twoPass) {}

    void SetCreating(bool creating) { creating_ = creating; }

    // A copy made along with the one that this count was made for (a digest's): `part` joins the total, and the
    // reports fill that part alone until `EndAddedPart`. Called before anything is reported.
    void AddPart(uint64_t part) {
        total_ += part;
        mainPart_ = std::exchange(part_, part);
        addedPartEnd_ = reported_ + part;
    }
    // The reports fill the copy's own part again. An added copy that `completed` counts in full, also for the steps
    // of it that report nothing.
    void EndAddedPart(bool completed) {
        if (completed) {
            reported_ = std::max(reported_, std::min(addedPartEnd_, total_));
        }
        last_ = 0;
        lastDone_ = 0;
        part_ = mainPart_;
    }

    // A callback for a step: it reports through this.
    ProgressCallback AsCallback() { return {&CloneProgress::Report, this}; }

    bool Update(uint64_t done, uint64_t total);

private:
    static bool Report(void* data, uint64_t done, uint64_t total);

    ProgressCallback callback_;
    uint64_t total_;
    uint64_t part_;  // of the total, which the copy that reports now fills
    uint64_t mainPart_ = 0;
    uint64_t addedPartEnd_ = 0;
    uint64_t reported_ = 0;
    uint64_t last_ = 0;      // what the report series in progress has added
    uint64_t lastDone_ = 0;  // the series' last report, in its own unit
    bool creating_ = false;
    bool twoPass_;
};

// `done` of `total` as the same part of `share`.
uint64_t ShareOf(uint64_t done, uint64_t total, uint64_t share) {
    return total == 0 ? share : static_cast<uint64_t>(static_cast<unsigned __int128>(done) * share / total);
}

// A zumf disk is cloned only into a zumf disk, and nothing else into one.
DiskLibError CheckZumfPair(DiskLibCreateType source, DiskLibCreateType destination) {
    if ((destination == Zumf) != (source == Zumf)) {
        Log("%s: %s cannot be cloned as %s\n", kLogPrefix, DiskLibCreateTypeName(source),
            DiskLibCreateTypeName(destination));
        return DiskLibError::NotSupported;
    }
    return kSuccess;
}

// The storage of this platform cannot copy a disk by itself; a clone copies the data.
DiskLibError DiskLibCreateNativeClone(const DiskLibHandle& /*source*/, const DiskLibCreateParam& /*request*/) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    Log("%s: Failed to object clone on non-TARN platform.\n", kLogPrefix);
    return DiskLibError::UnsupportedFeature;
}

class CloneJob {
public:
    // A job given `sharedProgress` reports through it rather than through a state of its own, so that a digest and
    // its disk count as one copy.
    CloneJob(DiskLibHandle& source, const DiskLibCreateParam& request, ProgressCallback progress, bool wholeChain,
             std::optional<std::string> parentPath, std::optional<UnicodeEncoding> encoding,
             CloneProgress* sharedProgress = nullptr)
        : source_(source),
          request_(request),
          callerProgress_(progress),
          wholeChain_(wholeChain),
          parentPath_(std::move(parentPath)),
          encoding_(encoding),
          progress_(sharedProgress) {}

    DiskLibError Run() {
        DiskLibError result = CheckRequest();
        // The source's filters let go of it for the copy and take it again afterwards, whatever the result.
        const bool filtersAttached = result.ok() && DiskLibJORVIsAttached(source_);
        if (filtersAttached) {
            result = DiskLib_JORVFilterDetachAll(source_, /*removeEntry=*/false);
            if (Failed(result)) {
                Log("%s: DiskLib_JORVFilterDetachAll failed: %s (0x%x).\n", kLogPrefix, DiskLib_Err2String(result),
                    result);
            }
        }
        if (result.ok()) {
            result = RunSteps();
        }
        if (Failed(result)) {
            Discard();
            Log("%s: Failed to clone : %s (%d).\n", kLogPrefix, DiskLib_Err2String(result), result);
        }
        if (filtersAttached) {
            if (const DiskLibError error = DiskLib_JORVFilterAttachAll(source_, nullptr); Failed(error)) {
                Warning("%s: DiskLib_JORVFilterAttachAll failed on the source: %s (0x%x).\n", kLogPrefix,
                        DiskLib_Err2String(error), error);
            }
        }
        return result;
    }

private:
    DiskLibError RunSteps() {
        RETURN_IF_ERROR(MeasureSource());
        RETURN_IF_ERROR(CheckAgainstSource());
        RETURN_IF_ERROR(PrepareObjectParams());
        RETURN_IF_ERROR(CreateDestination());
        RETURN_IF_ERROR(OpenDestination());
        RETURN_IF_ERROR(CopyMetadata());
        RETURN_IF_ERROR(CopyData());
        RETURN_IF_ERROR(FinishDestination());
        RETURN_IF_ERROR(FinalizeCopiedChild());
        RETURN_IF_ERROR(NameFinalFiles());
        RETURN_IF_ERROR(CloseDestination());
        return TakeFinalName();
    }

    DiskLibError CheckRequest() const;
    DiskLibError MeasureSource();
    DiskLibError CheckAgainstSource();
    DiskLibError PrepareObjectParams();
    DiskLibError CreateDestination();
    DiskLibError CreateChildDestination();
    DiskLibError OpenDestination();
    DiskLibError CopyMetadata();
    DiskLibError SetDigestKeys();
    DiskLibError CopyData();
    DiskLibError DropSourceFileEntries();
    DiskLibError FinishDestination();
    DiskLibError CarryFeatures();
    DiskLibError FinalizeCopiedChild();
    DiskLibError NameFinalFiles();
    DiskLibError CloseDestination();
    DiskLibError TakeFinalName();
    std::vector<std::string> Companions() const;
    void Discard();

    const KeySafeUserRing* ring() const { return request_.encryption ? request_.encryption->userRing : nullptr; }
    // Where the destination is until it takes its name.
    const std::string& openPath() const { return stagingPath_ ? *stagingPath_ : destinationPath_; }
    bool staysStaged() const { return !stagingPath_ || request_.flags.Has(CreateFlag::DryRun); }

    DiskLibHandle& source_;
    DiskLibCreateParam request_;
    const ProgressCallback callerProgress_;
    const bool wholeChain_;
    const std::optional<std::string> parentPath_;
    const std::optional<UnicodeEncoding> encoding_;  // of the source's descriptor, when it states one
    std::optional<CloneProgress> ownProgress_;
    CloneProgress* progress_;
    DiskLibInfo sourceInfo_;
    std::string destinationPath_;  // the name that the destination takes, and that its other files are named for
    std::optional<std::string> stagingPath_;
    bool namesFinalFile_ = false;          // the staging file's descriptor names the file by its final name
    uint32_t members_ = 1;                 // the files that take their final names, a legacy disk's members
    std::vector<std::string> companions_;  // the tracking file and sidecars, once the destination is closed
    bool created_ = false;
    bool copying_ = false;
    DiskLibHandlePtr destination_;
    std::unique_ptr<FileLockToken> claim_;  // the lock of the destination's name, while this clone makes it
};

DiskLibError CloneJob::CheckRequest() const {
    if (!source_.isOpen()) {
        Log("%s: Invalid handle\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    if (!DiskLibCreateTypeIsValid(request_.createType)) {
        Log("%s: Invalid type (%d)\n", kLogPrefix, request_.createType);
        return DiskLibError::Inval;
    }
    DiskLibDumpCreateParam(request_, /*isChild=*/!wholeChain_);
    if (request_.objParams && request_.objParams->policy) {
        if (const DiskLibError error = DiskLib_MatchFilterPolicy(*request_.objParams->policy); Failed(error)) {
            Log("%s: %s: Failed to match IO filter policy: %s (%d)\n", kLogPrefix, "DiskLibCloneGrowValidateFilters",
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    return kSuccess;
}

DiskLibError CloneJob::MeasureSource() {
    RETURN_IF_ERROR(DiskLib_GetInfo(source_, &sourceInfo_));
    if (progress_ == nullptr) {
        uint64_t share = 0;
        RETURN_IF_ERROR(CloneShare(source_, request_.createType, wholeChain_, &share));
        progress_ = &ownProgress_.emplace(callerProgress_, share, IsWrittenTwice(request_.createType));
    }
    return kSuccess;
}

DiskLibError CloneJob::CheckAgainstSource() {
    if (!wholeChain_ && sourceInfo_.linkNames.size() == 1 && !sourceInfo_.nativeParentHint && !parentPath_) {
        Log("%s: Cannot create a sibling for a child link in a single-link chain.\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    if (!source_.chain().baseHasNoParent()) {
        return DiskLibError::PartialChain;
    }
    if (request_.adapterType < DiskLibAdapterType::Ide || request_.adapterType > DiskLibAdapterType::None) {
        if (Failed(DiskLib_GetAdapterType(source_, &request_.adapterType))) {
            Log("%s: Invalid adapter type\n", kLogPrefix);
            return DiskLibError::Inval;
        }
    }
    RETURN_IF_ERROR(CheckZumfPair(sourceInfo_.createType, request_.createType));
    if (request_.createType == Custom) {
        if (request_.GetCapacity() != sourceInfo_.capacity) {
            Log("%s: The total capacity of your disk is different than the source.\n", kLogPrefix);
            return DiskLibError::Inval;
        }
    } else {
        request_.capacity = sourceInfo_.capacity;
    }
    DiskChainInfo chainInfo;
    RETURN_IF_ERROR(source_.chain().GetInfo(&chainInfo));
    if (chainInfo.leaf().changeTrackPath && !DiskLibCreateTypeSupportsChangeTracking(request_.createType)) {
        Log("%s: Change tracking not supported for disk type %d\n", kLogPrefix, request_.createType);
        return DiskLibError::Inval;
    }
    if (DiskLibCreateTypeIsKrell(request_.createType) && request_.allocateType == DiskLibAllocType::ObjectStore) {
        const bool objectStore = request_.objParams && (request_.objParams->type == ObjLibObjType::Skein ||
                                                        request_.objParams->type == ObjLibObjType::Fenlo);
        if (!objectStore) {
            request_.allocateType = DiskLibAllocType::Scrubbed;
        }
    }
    // The geometry is the source's, which a guest has seen.
    if (request_.geometry.sectors == 0) {
        const auto read = [&](std::string_view key, uint32_t* value) {
            int32_t number = 0;
            if (!Failed(DiskLibDBGetInt(source_, key, 0, &number)) && number > 0) {
                *value = static_cast<uint32_t>(number);
            }
        };
        DiskGeometry geometry{};
        read(ddb_key::kCylinders, &geometry.cylinders);
        read(ddb_key::kHeads, &geometry.heads);
        read(ddb_key::kSectors, &geometry.sectors);
        if (geometry.cylinders != 0 && geometry.heads != 0 && geometry.sectors != 0) {
            request_.geometry = geometry;
        }
    }
    return kSuccess;
}

DiskLibError CloneJob::PrepareObjectParams() {
    if (request_.objParams) {
        return kSuccess;
    }
    const std::string name = request_.GetFileName().value_or("");
    ObjLibExtParams params;
    const DiskLibError result = DiskLibCloneObjExtParams(sourceInfo_, name, request_.createType, &params);
    if (Failed(result)) {
        Log("%s: %s Failed to clone object params: %s %d.\n", kLogPrefix, "DiskLibCloneGrowInt",
            DiskLib_Err2String(result), result);
        return result;
    }
    request_.objParams = std::move(params);
    return kSuccess;
}

DiskLibError CloneJob::CreateDestination() {
    if (wholeChain_ && DiskLibCreateTypeIsKrell(request_.createType) &&
        Failed(DiskLibCreateNativeClone(source_, request_))) {
        Log("%s: Failed to clone disk using Object Cloning\n", kLogPrefix);
    }
    destinationPath_ = request_.GetFileName().value_or("");
    const bool fileBacked = !request_.objParams || request_.objParams->type == ObjLibObjType::File;
    if (DiskLibCanStage(request_.createType) && fileBacked && !destinationPath_.empty()) {
        stagingPath_ = destinationPath_ + std::string(kStagingSuffix);
        // Held until the clone has taken its name, so that a later clone may clear what a dead one left.
        RETURN_IF_ERROR(DiskLibClaimName(destinationPath_, &claim_));
    }
    progress_->SetCreating(true);
    DiskLibError result = kSuccess;
    if (wholeChain_) {
        const UnicodeEncoding encoding = encoding_.value_or(Unicode_GetCurrentEncoding());
        result = DiskLibCreateInt(
            request_,
            {.cloneTarget = true, .encoding = encoding, .stagingPath = stagingPath_, .clearsStaged = claim_ != nullptr},
            progress_->AsCallback());
    } else {
        result = CreateChildDestination();
    }
    progress_->SetCreating(false);
    RETURN_IF_ERROR(result);
    created_ = true;
    return kSuccess;
}

DiskLibError CloneJob::CreateChildDestination() {
    request_.flags.Set(CreateFlag::NoFeatures);
    const std::string parentPath =
        parentPath_.value_or(sourceInfo_.linkNames.size() > 1 ? sourceInfo_.linkNames[1] : "");
    if (parentPath.empty()) {
        return DiskLibError::Inval;
    }
    DiskLibHandlePtr parent;
    RETURN_IF_ERROR(DiskLibOpenInt(parentPath, OpenFlag::NoIO | OpenFlag::ReadOnly, ring(), &parent));
    const DiskLibError result =
        DiskLibCreateChildInt(*parent, request_, progress_->AsCallback(), stagingPath_, claim_ != nullptr);
    const DiskLibError closed = DiskLibCloseFor("DiskLibCreateSiblingInt", parentPath, std::move(parent), kLogPrefix);
    return Failed(result) ? result : closed;
}

DiskLibError CloneJob::OpenDestination() {
    OpenFlags flags = OpenFlag::Lock | OpenFlag::KeepContentId | OpenFlag::Buffered;
    flags.Set(OpenFlag::Parent, !wholeChain_);
    RETURN_IF_ERROR(DiskLibOpenInt(openPath(), flags, ring(), &destination_));
    if (destination_->chain().capacity() < sourceInfo_.capacity) {
        Log("%s: The destination disk isn't large enough: %I64u < %I64u\n", kLogPrefix,
            destination_->chain().capacity(), sourceInfo_.capacity);
        return DiskLibError::RawTooSmall;
    }
    RETURN_IF_ERROR(destination_->chain().SetPerformanceHint(PerformanceHint::Fast));
    return destination_->chain().leaf().SetPerformanceHint(PerformanceHint::CloneTarget);
}

DiskLibError CloneJob::CopyMetadata() {
    using namespace ddb_key;
    if (wholeChain_) {
        RETURN_IF_ERROR(DiskLibDBCopy(source_, *destination_, DBWrite::Deferred, request_.ddbCopyMask));
        RETURN_IF_ERROR(DropSourceFileEntries());
        RETURN_IF_ERROR(DiskLib_SetDBValue(*destination_, kDeletable, "true", DBWrite::Deferred));
        return SetDigestKeys();
    }
    for (const std::string_view key : {kGrain, kLongContentId, kToolsVersion, kKernelFilters, kIOFiltersDirty}) {
        std::optional<std::string> value;
        RETURN_IF_ERROR(source_.chain().leaf().DBGet(key, &value));
        std::optional<std::string> present;
        if (key == kGrain) {
            RETURN_IF_ERROR(destination_->chain().leaf().DBGet(key, &present));
        }
        if (value && !present) {
            RETURN_IF_ERROR(DiskLib_SetDBValue(*destination_, key, *value, DBWrite::Deferred));
        }
    }
    return SetDigestKeys();
}

DiskLibError CloneJob::SetDigestKeys() {
    const DiskLibError result = DiskLibSetDigestDDBKeys(source_, *destination_, destinationPath_, request_);
    if (Failed(result)) {
        Log("%s: Cannot create digest metadata on destination: %s (%d)\n", kLogPrefix, DiskLib_Err2String(result),
            result);
    }
    return result;
}

DiskLibError CloneJob::CopyData() {
    (void)source_.chain().SetPerformanceHint(PerformanceHint::SyncIO);
    (void)destination_->chain().SetPerformanceHint(PerformanceHint::SyncIO);
    copying_ = true;
    const DiskLibError result = source_.chain().CopyToChain(
        destination_->chain(), wholeChain_ ? CopyScope::WholeChain : CopyScope::LeafOnly, progress_->AsCallback());
    (void)source_.chain().SetPerformanceHint(PerformanceHint::AsyncIO);
    return result;
}

DiskLibError CloneJob::FinishDestination() {
    RETURN_IF_ERROR(destination_->chain().SetPerformanceHint(PerformanceHint::Safe));
    if (const DiskLibError error = DiskLib_RemoveDBValue(*destination_, ddb_key::kSidecars, DBWrite::Deferred);
        Failed(error)) {
        Log("%s: Cannot remove DDB '%s' on destination: %s (%d)\n", kLogPrefix, ddb_key::kSidecars,
            DiskLib_Err2String(error), error);
        return error;
    }
    // The content ID says that the destination holds what the source held; it must not say so before that is true.
    RETURN_IF_ERROR(destination_->Sync());
    DiskLibInfo info;
    RETURN_IF_ERROR(DiskLib_GetInfo(*destination_, &info));
    info.cid = sourceInfo_.cid;
    RETURN_IF_ERROR(DiskLib_SetInfo(*destination_, info));
    return CarryFeatures();
}

// Copied entries that name the source's own sidecars or digest would let the destination's unlink, after a failure
// or a dry run, delete the source's files. Entries that name files of the destination's own stay.
DiskLibError CloneJob::DropSourceFileEntries() {
    using namespace ddb_key;
    const std::optional<std::string> destination = File_FullPath(destinationPath_);
    if (!destination) {
        return DiskLibError::Inval;
    }
    const std::string directory = File_GetDirAndBase(*destination).directory;
    const auto lastComponent = [](std::string_view path) {
        const size_t slash = path.find_last_of("/\\");
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    };

    std::optional<std::string> sidecars;
    RETURN_IF_ERROR(DiskLib_GetDBValue(*destination_, kSidecars, &sidecars));
    if (sidecars) {
        std::vector<std::string> sourceFiles;
        RETURN_IF_ERROR(DiskLib_SidecarEnum(source_, [&](const std::string&, const std::string& path, size_t, size_t) {
            sourceFiles.push_back(File_FullPath(path).value_or(path));
        }));
        std::string kept;
        std::string_view rest = *sidecars;
        while (!rest.empty()) {
            const size_t end = std::min(rest.find(';'), rest.size());
            const std::string_view entry = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            const size_t comma = entry.find(',');
            const std::string_view file = comma == std::string_view::npos ? "" : entry.substr(comma + 1);
            const std::string resolved = File_JoinPath(directory, lastComponent(StrUtil_TrimWhitespace(file)));
            if (std::ranges::find(sourceFiles, resolved) == sourceFiles.end()) {
                kept += kept.empty() ? "" : ";";
                kept += entry;
            }
        }
        if (kept.empty()) {
            RETURN_IF_ERROR(DiskLib_RemoveDBValue(*destination_, kSidecars, DBWrite::Deferred));
        } else if (kept != *sidecars) {
            RETURN_IF_ERROR(DiskLib_SetDBValue(*destination_, kSidecars, kept, DBWrite::Deferred));
        }
    }

    std::optional<std::string> digest;
    RETURN_IF_ERROR(DiskLib_GetDBValue(*destination_, kDigestFileName, &digest));
    if (digest) {
        const std::string name = lastComponent(*digest);
        const bool sourceOwns = std::ranges::any_of(sourceInfo_.linkNames, [&](const std::string& link) {
            const std::optional<std::string> full = File_FullPath(link);
            return full && File_GetDirAndBase(*full).directory == directory;
        });
        if (sourceOwns || name.empty()) {
            RETURN_IF_ERROR(DiskLib_RemoveDBValue(*destination_, kDigestFileName, DBWrite::Deferred));
            RETURN_IF_ERROR(DiskLib_RemoveDBValue(*destination_, kDigestType, DBWrite::Deferred));
        }
    }
    return kSuccess;
}

// The destination gets copies of the source's sidecars and change tracking, under its own names.
DiskLibError CloneJob::CarryFeatures() {
    constexpr const char* kFunction = "DiskLibCloneDone";
    if (const DiskLibError error = DiskLibSidecarClone(source_, *destination_); Failed(error)) {
        Log("%s: %s: Sidecar clone failed: %s\n", kLogPrefix, kFunction, DiskLib_Err2String(error));
        return error;
    }
    RETURN_IF_ERROR(DiskLibBlockTrackCloneToChild(source_, destinationPath_, *destination_));
    return DiskLibFinishFeatureCopy(source_, *destination_, kLogPrefix, kFunction);
}

DiskLibError CloneJob::FinalizeCopiedChild() {
    if (!request_.flags.Has(CreateFlag::FinalizeCopiedChild)) {
        return kSuccess;
    }
    const DiskLibError result = DiskLib_FinalizeCopiedChild(*destination_);
    if (Failed(result)) {
        Log("%s: %s: Failed to finalize '%s': %s (%d)\n", kLogPrefix, "DiskLibCloneGrowInt",
            DiskLibPrintableName(destinationPath_), DiskLib_Err2String(result), result);
    }
    return result;
}

// The sidecars, made beside the staging file, take the names of the destination's; the one file that holds the
// descriptor names itself by its final name from now on, which it takes when it is closed.
DiskLibError CloneJob::NameFinalFiles() {
    if (staysStaged()) {
        return kSuccess;
    }
    if (destination_->sidecars() != nullptr && !Companions().empty()) {
        RETURN_IF_ERROR(DiskLibSidecarRename(*destination_, destinationPath_));
    }
    companions_ = Companions();
    if (request_.createType == LegacySparse) {
        DiskLinkInfo link;
        RETURN_IF_ERROR(destination_->chain().leaf().GetInfo(&link));
        members_ = static_cast<uint32_t>(link.extents.size());
    }
    if (!DiskLibStagesOneFile(request_.createType)) {
        return kSuccess;
    }
    namesFinalFile_ = true;
    return DiskLibNameStagedFile(*destination_, destinationPath_);
}

DiskLibError CloneJob::CloseDestination() {
    RETURN_IF_ERROR(DiskLibCloseFor("DiskLibCloneGrowInt", destinationPath_, std::move(destination_), kLogPrefix));
    if (request_.flags.Has(CreateFlag::DryRun)) {
        created_ = false;
        if (const DiskLibError error = DiskLibUnlinkMade(openPath(), ring()); Failed(error)) {
            Log("%s: Failed to delete the destination '%s' during the dry run clone : %s (%d).\n", kLogPrefix,
                destinationPath_, DiskLib_Err2String(error), error);
        }
    }
    return kSuccess;
}

// The last step, once everything else is written: one rename that never replaces a file gives the disk its name.
DiskLibError CloneJob::TakeFinalName() {
    if (!staysStaged()) {
        RETURN_IF_ERROR(DiskLibTakeStagedLegacyNames(*stagingPath_, destinationPath_, members_));
    }
    created_ = false;
    return kSuccess;
}

// The tracking file and the sidecars of the open destination, which its descriptor may not record yet.
std::vector<std::string> CloneJob::Companions() const {
    std::vector<std::string> companions;
    if (const ChangeTracker* tracker = destination_->changeTracker(); tracker != nullptr && tracker->hasFile()) {
        companions.push_back(tracker->fileName());
    }
    (void)DiskLib_SidecarEnum(*destination_, [&](const std::string&, const std::string& file, size_t, size_t) {
        companions.push_back(file);
    });
    return companions;
}

void CloneJob::Discard() {
    if (copying_) {
        (void)source_.chain().SetPerformanceHint(PerformanceHint::AsyncIO);
    }
    if (destination_) {
        companions_ = Companions();
        (void)destination_->Close();
        destination_.reset();
    }
    if (!created_) {
        return;
    }
    // What this call made is deleted without a lock or a write of its own, which a full or failing file system
    // would refuse; the digest's copy is its caller's to delete. A staging file that already names its final name
    // is deleted by its own name alone, since that name may meanwhile be another's.
    DiskLibError result = kSuccess;
    if (stagingPath_) {
        companions_.push_back(DiskLibMadeRecordPath(*stagingPath_));
    }
    if (namesFinalFile_) {
        companions_.push_back(*stagingPath_);
        for (const std::string& file : companions_) {
            if (Failed(File_UnlinkIfExists(file))) {
                result = DiskLib_LastFailure();
            }
        }
    } else {
        result = DiskLibUnlinkMade(openPath(), ring(), companions_);
    }
    if (Failed(result)) {
        Log("%s: Failed to delete the destination '%s': %s (%d).\n", kLogPrefix, destinationPath_,
            DiskLib_Err2String(result), result);
    }
}

bool CloneProgress::Update(uint64_t done, uint64_t total) {
    if (total_ == 0) {
        total_ = total;
        part_ = total;
    }
    done = std::min(done, total);
    const uint64_t share = twoPass_ ? part_ / 2 : part_;
    uint64_t d = ShareOf(done, total, share);
    if (twoPass_) {
        d = creating_ ? d * kCreatingShare / 100 : d + d * kCopyingExtra / 100;
    } else if (creating_) {
        d = 0;
    }
    if (done <= lastDone_) {
        last_ = 0;  // a new series of reports has begun
    }
    reported_ = reported_ - last_ + d;
    if (done == total) {
        last_ = 0;
        lastDone_ = 0;
        if (reported_ + kReportSlack >= total_) {
            reported_ = total_;
        }
    } else {
        last_ = d;
        lastDone_ = done;
    }
    reported_ = std::min(reported_, total_);
    return callback_.function == nullptr || callback_.function(callback_.data, reported_, total_);
}

bool CloneProgress::Report(void* data, uint64_t done, uint64_t total) {
    return static_cast<CloneProgress*>(data)->Update(done, total);
}

// The encoding that the descriptor of `disk` states, if any.
DiskLibError DiskLibGetEncoding(const DiskLibHandle& disk, std::optional<UnicodeEncoding>* encoding) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    if (!disk.isOpen() || encoding == nullptr) {
        Log("%s: Invalid handle or parameters.\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    DiskLibInfo info;
    if (const DiskLibError error = DiskLib_GetInfo(disk, &info); Failed(error)) {
        Log("%s: %s Failed to get lib info : %s (%d).\n", kLogPrefix, "DiskLibGetEncoding", DiskLib_Err2String(error),
            error);
        return error;
    }
    *encoding = info.encodingInHeader ? std::optional(info.encoding) : std::nullopt;
    return kSuccess;
}

// The source's digest is cloned first, and goes again when the disk's clone fails. The digest's copy is written in
// the current encoding, like any new digest.
DiskLibError CloneWithDigest(DiskLibHandle& source, const DiskLibCreateParam& request, ProgressCallback progress,
                             bool wholeChain) {
    std::optional<UnicodeEncoding> encoding;
    RETURN_IF_ERROR(DiskLibGetEncoding(source, &encoding));
    // One count for both copies: the digest's copy fills its own part of it, the disk's copy the rest.
    uint64_t diskShare = 0;
    RETURN_IF_ERROR(CloneShare(source, request.createType, wholeChain, &diskShare));
    CloneProgress shared(progress, diskShare, IsWrittenTwice(request.createType));
    std::string digestClone;
    RETURN_IF_ERROR(DiskLibCloneDigest(
        source, request,
        [&](DiskLibHandle& digest, const DiskLibCreateParam& digestRequest) {
            uint64_t digestShare = 0;
            if (const DiskLibError error = CloneShare(digest, digestRequest.createType, wholeChain, &digestShare);
                Failed(error)) {
                return error;
            }
            shared.AddPart(digestShare);
            const DiskLibError cloned =
                CloneJob(digest, digestRequest, progress, wholeChain, std::nullopt, std::nullopt, &shared).Run();
            shared.EndAddedPart(cloned.ok());
            return cloned;
        },
        &digestClone));
    const DiskLibError result = CloneJob(source, request, progress, wholeChain, std::nullopt, encoding, &shared).Run();
    if (digestClone.empty()) {
        return result;
    }
    if (Failed(result)) {
        (void)DiskLibUnlinkMade(digestClone, nullptr);
    } else if (request.flags.Has(CreateFlag::DryRun)) {
        // The dry run deleted the disk's copy; the digest's copy goes with it.
        if (const DiskLibError error = DiskLibUnlinkMade(digestClone, nullptr); Failed(error)) {
            Log("%s: Failed to delete the destination '%s' during the dry run clone : %s (%d).\n", kLogPrefix,
                digestClone, DiskLib_Err2String(error), error);
        }
    }
    return result;
}

}  // namespace

bool DiskLibCanStage(DiskLibCreateType type) {
    return DiskLibStagesOneFile(type) || type == MonolithicFlat || type == SplitSparse || type == SplitFlat ||
           type == LegacySparse;
}

bool DiskLibStagesOneFile(DiskLibCreateType type) {
    return type == MonolithicSparse || type == StreamOptimized;
}

DiskLibError DiskLibNameStagedFile(DiskLibHandle& disk, const std::string& finalPath) {
    DiskLink& leaf = disk.chain().leaf();
    DiskLinkInfo link;
    RETURN_IF_ERROR(leaf.GetInfo(&link));
    link.extents.front().fileName = finalPath;
    return leaf.SetInfo(link);
}

DiskLibError DiskLibTakeStagedName(const std::string& stagingPath, const std::string& finalPath) {
    return DiskLibTakeStagedLegacyNames(stagingPath, finalPath, 1);
}

DiskLibError DiskLibTakeStagedLegacyNames(const std::string& stagingPath, const std::string& finalPath,
                                          uint32_t members) {
    std::vector<RenamePair> pairs;
    for (uint32_t index = 1; index < members; ++index) {
        pairs.push_back(
            {DiskLibMakeLegacyExtentFileName(stagingPath, index), DiskLibMakeLegacyExtentFileName(finalPath, index)});
    }
    pairs.push_back({stagingPath, finalPath});
    RETURN_IF_ERROR(DiskLibRenameFileSet(pairs, /*rollBack=*/members > 1));
    // The disk's descriptor names its files now, under its own name: the record of what its creation made goes.
    DiskLibDropMadeRecord(DiskLibMadeRecordPath(stagingPath));
    const std::string directory = File_GetDirAndBase(finalPath).directory;
    if (platform::SyncDirectory(directory.empty() ? "." : directory) != SystemError::Success) {
        Warning("%s: Cannot sync the directory of '%s'.\n", kLogPrefix, DiskLibPrintableName(finalPath));
    }
    return kSuccess;
}

DiskLibError DiskLib_Clone(DiskLibHandle& source, const DiskLibCreateParam& request, ProgressCallback progress) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    return CloneWithDigest(source, request, progress, /*wholeChain=*/true);
}

DiskLibError DiskLib_CloneEx(DiskLibHandle& source, const std::optional<std::string>& parentPath,
                             const DiskLibCreateParam& request, ProgressCallback progress) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    DiskLibCreateParam single = request;
    if (single.flags.Has(CreateFlag::NativeSnapshot)) {
        single.flags.Set(CreateFlag::FinalizeCopiedChild);
    }
    if (parentPath) {
        std::optional<UnicodeEncoding> encoding;
        RETURN_IF_ERROR(DiskLibGetEncoding(source, &encoding));
        return CloneJob(source, single, progress, /*wholeChain=*/false, parentPath, encoding).Run();
    }
    return CloneWithDigest(source, single, progress, /*wholeChain=*/false);
}

DiskLibError DiskLib_CloneCreateParam(const DiskLibHandle& source, CloneMode mode, const std::string& fileName,
                                      const CloneRequestChoice& choice, DiskLibCreateParam* request) {
    if (!source.isOpen() || request == nullptr || mode < CloneMode::LikeSource || mode > CloneMode::Child) {
        return DiskLibError::Inval;
    }
    if (mode == CloneMode::Child) {
        return DiskLib_CreateChildCreateParam(source, fileName, request);
    }
    DiskLibInfo info;
    RETURN_IF_ERROR(DiskLib_GetInfo(source, &info));
    DiskLibError adapterError = kSuccess;
    DiskLibCreateParam result;
    if (mode == CloneMode::LikeSource) {
        result.createType = info.createType;
        adapterError = DiskLib_GetAdapterType(source, &result.adapterType);
        if (Failed(adapterError)) {
            Log("%s: Couldn't get adapter type of src disk while creating clone  param : %s (%d).\n", kLogPrefix,
                DiskLib_Err2String(adapterError), adapterError);
            result.adapterType = DiskLibAdapterType::Unknown;
        }
    } else {
        if (!DiskLibCreateTypeIsValid(choice.createType)) {
            Log("%s: Invalid createType for customizing clone createParam.\n", kLogPrefix);
            return DiskLibError::Inval;
        }
        RETURN_IF_ERROR(CheckZumfPair(info.createType, choice.createType));
        if (choice.adapterType < DiskLibAdapterType::Ide || choice.adapterType > DiskLibAdapterType::None) {
            Log("%s: Invalid adapterType for customizing clone createParam.\n", kLogPrefix);
            return DiskLibError::Inval;
        }
        if (choice.allocType < DiskLibAllocType::Unset || choice.allocType > DiskLibAllocType::Zero) {
            Log("%s: Invalid allocType for customizing clone createParam.\n", kLogPrefix);
            return DiskLibError::Inval;
        }
        result.createType = choice.createType;
        result.adapterType = choice.adapterType;
    }
    if (result.createType == KrellLegacy || result.createType == KrellLegacySparse ||
        result.createType == KrellLegacyRdm) {
        Log("%s: Unsupported legacy type while creating clone createParam.\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    if (result.createType == Plugin) {
        Log("%s: Unsupported plugin create type while creating clone createParam.\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    result.encryption = choice.encryption;
    result.capacity = info.capacity;
    result.fileName = fileName;
    result.grainSize = kDiskLibSettings.defaultGrainSize;
    if (result.createType == MonolithicFlat) {
        result.allocateType = mode == CloneMode::LikeSource ? DiskLibAllocType::OnDemand : choice.allocType;
    } else if (DiskLibCreateTypeIsKrell(result.createType) && result.createType != Zumf &&
               result.createType != FenloSparse) {
        if (mode == CloneMode::Custom) {
            result.allocateType = choice.allocType;
        } else {
            result.allocateType = DiskLibAllocTypeFromObjLib(static_cast<int32_t>(info.objParams.provisioning))
                                      .value_or(DiskLibAllocType::Scrubbed);
            // The new request has no object parameters of a store that could provide the space.
            if (result.allocateType == DiskLibAllocType::ObjectStore) {
                result.allocateType = DiskLibAllocType::Scrubbed;
            }
        }
    }
    *request = std::move(result);
    return adapterError;
}

DiskLibError DiskLib_NotifyClone(const DiskLibHandle& source) {
    DiskLibInfo info;
    const DiskLibError result = DiskLib_GetInfo(source, &info);
    if (Failed(result)) {
        Log("%s: %s: Failed to get disk info: %s.\n", kLogPrefix, "DiskLib_NotifyClone", DiskLib_Err2String(result));
    }
    return result;
}

DiskLibError DiskLibCloneObjExtParams(const DiskLibInfo& source, const std::string& fileName,
                                      DiskLibCreateType createType, ObjLibExtParams* params) {
    ObjLibObjType type = source.objParams.type;
    if (!ObjLib_IsValidObjType(type) || !DiskLibObjTypeAllowed(createType, type)) {
        if (const DiskLibError error = DiskLibGetDefaultObjType(fileName, createType, &type); Failed(error)) {
            Log("%s: Could not get default Object Type for %s - %s:%d.\n", kLogPrefix, fileName,
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    if (!DiskLibObjTypeAllowed(createType, type)) {
        return DiskLibError::Inval;
    }
    const ObjLibExtParams request{.type = type, .objClass = ObjLibObjClass::VDisk};
    const std::string sourcePath = source.linkNames.empty() ? std::string() : source.linkNames.front();
    if (const ObjLibError error = ObjLib_CloneExtParams(source.objParams, sourcePath, fileName, request, params);
        Failed(error)) {
        const DiskLibError result = DiskLib_MakeErrorFromObjLib(error);
        Log("%s: CloneExtParams failed %s:%d.\n", kLogPrefix, DiskLib_Err2String(result), result);
        return result;
    }
    return kSuccess;
}

DiskLibError DiskLib_SpaceNeededForClone(DiskLibHandle& source, const DiskLibCreateType* type, uint64_t* bytes) {
    if (!source.isOpen() || bytes == nullptr) {
        return DiskLibError::Inval;
    }
    // A clone takes the digest along, so its disk's need counts too; a digest that cannot say counts nothing.
    uint64_t digestBytes = 0;
    if (DiskLibHandle* digest = DiskLibGetDigestHandle(source); digest != nullptr) {
        if (const DiskLibError error = DiskLibSpaceNeededForCloneInt(*digest, type, &digestBytes); Failed(error)) {
            Log("%s: %s: failed to get space for digest clone operation: %s (%d).\n", kLogPrefix,
                "DiskLib_SpaceNeededForClone", DiskLib_Err2String(error), error);
            digestBytes = 0;
        }
    }
    uint64_t diskBytes = 0;
    const DiskLibError result = DiskLibSpaceNeededForCloneInt(source, type, &diskBytes);
    if (Failed(result)) {
        Log("%s: %s: failed to get space for clone operation: %s (%d).\n", kLogPrefix, "DiskLib_SpaceNeededForClone",
            DiskLib_Err2String(result), result);
        return result;
    }
    *bytes = diskBytes + digestBytes;
    return kSuccess;
}

DiskLibError DiskLibSpaceNeededForCloneInt(DiskLibHandle& source, const DiskLibCreateType* type, uint64_t* bytes) {
    DiskLibInfo info;
    DiskChainInfo chainInfo;
    RETURN_IF_ERROR(DiskLibGetInfoInt(source, PartitionListing::Skip, &info, &chainInfo));
    if (chainInfo.leaf().objParams.type == ObjLibObjType::Quarn) {
        *bytes = 0;
        return kSuccess;
    }
    const DiskLibCreateType base = chainInfo.base().createType;
    const uint64_t capacityBytes = info.capacity * kSectorSize;
    const bool baseSparse = DiskLibCreateTypeIsSparse(base);
    const bool thin = DiskLibCreateTypeIsKrell(base) && DiskLibLinkIsThin(chainInfo.base());
    if ((!baseSparse && !thin) || (type != nullptr && !DiskLibCreateTypeIsSparse(*type))) {
        *bytes = capacityBytes;
        return kSuccess;
    }
    uint64_t total = 0;
    if (base == SeSparse || source.flags().Has(OpenFlag::NoIO)) {
        DiskLinkSpaceUsed used;
        RETURN_IF_ERROR(DiskLibGetSpaceUsed(source, {0, source.chain().numLinks()}, &used));
        total = std::min(used.allocated, capacityBytes);
    } else {
        const uint64_t chunk = DiskLibMinGrainSize(chainInfo, 0, chainInfo.links.size() - 1);
        const uint64_t numChunks = DivideRoundingUp(info.capacity, chunk);
        BitVector chunks;
        for (uint64_t first = 0; first < numChunks; first += kChunksPerPass) {
            const AllocatedChunksRequest request{
                .chunkSize = chunk,
                .startSector = first * chunk,
                .maxChunks = static_cast<uint32_t>(std::min(kChunksPerPass, numChunks - first)),
            };
            if (const DiskLibError error = DiskLib_GetAllocatedSectorChunksInRange(source, request, &chunks);
                Failed(error)) {
                Log("%s: %s: Failed to get allocated chunks in cloned disk.\n", kLogPrefix,
                    "DiskLibSpaceNeededForCloneInt");
                return error;
            }
            total += chunks.Count() * chunk * kSectorSize;
        }
    }
    total += kDiskLibSettings.freeSpaceReserve * kSectorSize;
    if ((type != nullptr && DiskLibCreateTypeIsSparse(*type)) || baseSparse) {
        total += total / 100;
    }
    *bytes = total;
    return kSuccess;
}

}  // namespace morvantile
