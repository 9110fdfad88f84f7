/*
 * Checks a custom create request and then turns it into extent files and a descriptor, deleting
 * what it made if a step fails. The checks must come first: creation looks up the handler of each
 * extent's type without testing for an unknown one. Creation walks the extents in order, hands
 * each its start sector, and writes the descriptor only after them. The request doubles as working
 * state, since its extents receive the directory, the record's path and a corrected `create` flag,
 * which the deleting functions read again later.
 */
#include "chain/link/link_create.h"

#include <algorithm>

#include "base/log.h"
#include "base/scope_guard.h"
#include "chain/descriptor/create.h"
#include "chain/descriptor/store.h"
#include "chain/extent_kinds.h"
#include "extent/error_conversion.h"
#include "extent/made_record.h"
#include "file/file.h"
#include "file/path.h"
#include "platform/file_system.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr uint64_t kMinEmbeddedDescriptorSectors = 2;

bool IsLegacySparse(const DiskLibExtentCreateParam& extent) {
    return extent.type == ExtentType::Sparse && extent.sparseLegacyType != SparseLegacyType::New;
}

// A new sparse extent qualifies with 2 embedded sectors and not with 1. One of type `Legacy`
// qualifies whatever its `embeddedDescSize` says.
bool CanHoldDescriptor(const DiskLibExtentCreateParam& extent) {
    return extent.type == ExtentType::LegacyKrell ||
           (extent.type == ExtentType::Sparse && (extent.embeddedDescSize >= kMinEmbeddedDescriptorSectors ||
                                                  extent.sparseLegacyType == SparseLegacyType::Legacy));
}

// `holdsDescriptor` is true just for the first extent of a request without a descriptor file name.
// Elsewhere even 1 embedded sector on a sparse extent is refused, as it would claim a second place
// for the descriptor.
DiskLibError CheckDescriptorPlacement(const DiskLibExtentCreateParam& extent, bool holdsDescriptor) {
    if (holdsDescriptor && !CanHoldDescriptor(extent)) {
        Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n", extent.type, extent.sparseLegacyType);
        return DiskLibError::Inval;
    }
    if (!holdsDescriptor && extent.type == ExtentType::Sparse && extent.embeddedDescSize != 0) {
        Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d)\n", extent.type);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

// Either all extents of a link are legacy ones or none is.
DiskLibError CheckLegacyUsage(const DiskLibExtentCreateParam& extent, const DiskLibExtentCreateParam& first) {
    // Comparing with the first extent is enough: if each agrees with it, all agree with one
    // another. The first one passes against itself.
    if (IsLegacySparse(extent) == IsLegacySparse(first)) {
        return kSuccess;
    }
    if (IsLegacySparse(extent)) {
        Log("DISKLIB-LINK  : Inconsistent legacy usage\n");
    } else {
        Log("DISKLIB-LINK  : Inconsistent legacy usage (%d, %d)\n", extent.type, extent.sparseLegacyType);
    }
    return DiskLibError::Inval;
}

DiskLibError CheckAbsent(const std::string& name) {
    if (name.empty() || !ObjLib_Exists(name)) {
        return kSuccess;
    }
    Log("DISKLIB-LINK  :'%s' already exists.\n", name);
    return DiskLibError::FileExists;
}

// Runs before anything is made, so two extents that share one new file both pass. An extent that
// merely names an existing file is skipped, and an empty descriptor name counts as absent.
DiskLibError CheckFilesAbsent(const DiskLibCreateParam& request) {
    for (const DiskLibExtentCreateParam& extent : request.extents) {
        if (DiskLinkMakesFile(extent)) {
            RETURN_IF_ERROR(CheckAbsent(extent.backingFile));
        }
    }
    return CheckAbsent(request.fileName);
}

// Success without a key for a link that is not to be encrypted.
DiskLibError GenerateDataKey(const DiskLibCreateParam& request, CryptoDataKeyRef* key) {
    if (!request.encryption || !request.encryption->encrypted) {
        return kSuccess;
    }
    const CryptoCipher* cipher = request.encryption->cipher;
    // A request may ask for encryption without choosing a cipher; the default encryption settings
    // then supply it.
    if (cipher == nullptr) {
        cipher = DiskLibEncryptionInfoCreate(true).cipher;
    }
    return DiskLib_MakeErrorFromCrypto(CryptoDataKey_Generate(*cipher, key));
}

// A flat extent in a file that an earlier extent of the same request made only makes that file reach its sectors.
bool MadeByAnEarlierExtent(const DiskLibExtentCreateParam& extent, std::span<const DiskLibExtentCreateParam> earlier) {
    // With three creating flat extents on one file, the first makes it and the other two match
    // that first one, even after the second has had its `create` cleared. The names must be equal
    // as text.
    return extent.type == ExtentType::Flat && extent.create &&
           std::ranges::any_of(earlier, [&](const DiskLibExtentCreateParam& made) {
               return made.type == ExtentType::Flat && made.create && made.backingFile == extent.backingFile;
           });
}

// A device is never the creation's to delete.
bool IsDeletable(const std::string& name) {
    FileData data;
    // Names of another object type are deletable without a look at the file system. A default one
    // whose attributes cannot be read is kept, since it might be a device.
    return !ObjLib_IsDefaultObjType(name) ||
           (!Failed(FileAttributesRetry(name, 0, &data)) && data.kind == platform::FileKind::Regular);
}

}  // namespace

DiskLibError DiskLinkCheckExtentParams(const DiskLibExtentCreateParam& extent, size_t index) {
    bool needsFile = false;
    if (const ObjLibError error = ObjLib_GetBackendFlag(extent.objParams.type, &needsFile); Failed(error)) {
        Log("DISKLIB-LINK  : Cannot determine if the extent file is required: %s %I64u\n", ObjLib_Err2String(error),
            error);
        return DiskLib_MakeErrorFromObjLib(error);
    }
    if (needsFile && extent.backingFile.empty()) {
        Log("DISKLIB-LINK  : Invalid backing file for extent %d\n", index);
        return DiskLibError::Inval;
    }
    // Relies on the order of the enumerators, with `ReadOnly` lowest and `NoAccess` highest.
    if (extent.perm < ExtentAccess::ReadOnly || extent.perm > ExtentAccess::NoAccess) {
        Log("DISKLIB-LINK  : Invalid permission for extent %d (%d)\n", index, extent.perm);
        return DiskLibError::Inval;
    }
    if (extent.length == 0 || extent.length > kMaxDiskSectors) {
        Log("DISKLIB-LINK  : Invalid length for extent %d\n", index);
        return DiskLibError::Inval;
    }
    // An unknown type ends here as `Inval`. The later lookups use the result at once, so they
    // depend on this test.
    const ExtentInterface* kind = DiskLinkFindExtentInterface(extent.type);
    return kind != nullptr ? kind->CheckCreateParams(extent) : DiskLibError::Inval;
}

DiskLibError DiskLinkCheckCreateParams(const DiskLibCreateParam& request) {
    if (request.extents.empty()) {
        Log("DISKLIB-LINK  : Invalid # of custom extents\n");
        return DiskLibError::Inval;
    }
    for (size_t i = 0; i < request.extents.size(); ++i) {
        const DiskLibExtentCreateParam& extent = request.extents[i];
        RETURN_IF_ERROR(DiskLinkCheckExtentParams(extent, i));
        RETURN_IF_ERROR(CheckDescriptorPlacement(extent, i == 0 && request.fileName.empty()));
        RETURN_IF_ERROR(CheckLegacyUsage(extent, request.extents.front()));
    }
    // Extents that each pass the limit alone can still exceed it together.
    if (const std::optional<uint64_t> capacity = request.GetCapacity(); capacity && *capacity > kMaxDiskSectors) {
        Log("DISKLIB-LINK  : Invalid capacity %I64u: more than %I64u sectors\n", *capacity, kMaxDiskSectors);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

bool DiskLinkCheckCreateSpace(const DiskLibCreateParam& request, DiskLibFsNeeds* needs) {
    bool fits = true;
    for (const DiskLibExtentCreateParam& extent : request.extents) {
        // The call stands left of `&&` so that it is made after an earlier extent did not fit as
        // well. The other way round, `needs` would lack the remaining extents.
        fits = DiskLinkGetExtentInterface(extent.type).CheckCreateSpace(extent, needs) && fits;
    }
    return fits;
}

DiskLibError DiskLinkCreate(DiskLibCreateParam* request, ProgressCallback progress) {
    DescriptorCreateOptions options;
    std::string directory;
    // These three steps make no file, so they may return before the cleanup guard exists.
    RETURN_IF_ERROR(CheckFilesAbsent(*request));
    RETURN_IF_ERROR(GenerateDataKey(*request, &options.dataKey));
    RETURN_IF_ERROR(DiskLinkGetBasePath(*request, &directory));

    size_t numCreated = 0;
    bool descriptorCreated = false;
    // Every file that the request would make is absent, so an earlier record lists none that is left.
    platform::FileStatus earlier;
    if (!request->madeRecord.empty() &&
        platform::GetLinkStatus(request->madeRecord, &earlier) == SystemError::Success &&
        Failed(File_UnlinkIfExists(request->madeRecord))) {
        Log("DISKLIB-LINK  : Cannot remove the earlier record '%s'.\n", request->madeRecord);
        return DiskLibError::FileExists;
    }
    // Holds its variables by reference, so it sees how far the work had come at the return that
    // triggers it. The record is dropped last, after the files have been deleted.
    ScopeGuard discard([&] {
        if (descriptorCreated || options.fileMade) {
            (void)ObjLib_Unlink(request->fileName);
        }
        DiskLinkDeleteExtentFiles(std::span(request->extents).first(numCreated));
        DiskLibDropMadeRecord(request->madeRecord);
    });
    if (request->descriptorFirst && !request->fileName.empty()) {
        RETURN_IF_ERROR(DescriptorCreateFile(request->fileName));
        // Set only once the file exists. It also makes the guard delete the file if an extent
        // fails before the descriptor is written.
        options.fileMade = true;
    }

    DiskLibProgress work(progress, request->GetCapacity().value_or(0));
    uint64_t start = 0;
    for (DiskLibExtentCreateParam& extent : request->extents) {
        extent.directory = directory;
        extent.madeRecord = request->madeRecord;
        // `numCreated` equals the index of the current extent here, so the span holds exactly
        // those before it. Clearing `create` also keeps the cleanup from deleting the shared file
        // twice.
        if (MadeByAnEarlierExtent(extent, std::span(request->extents).first(numCreated))) {
            extent.create = false;
        }
        RETURN_IF_ERROR(DiskLinkGetExtentInterface(extent.type).Create(&extent, options.dataKey, start, work));
        // Counted after success only, so the guard's span leaves out an extent whose `Create`
        // failed.
        ++numCreated;
        // Extents of 100 and 50 sectors thus start at 0 and 100.
        start += extent.length;
        // Read after `Create`, which may have filled in the object's name. One named object is
        // enough to set the option for the whole link.
        options.extentsAreObjects = options.extentsAreObjects || !extent.objectName.empty();
    }
    RETURN_IF_ERROR(DescriptorCreate(*request, options, &descriptorCreated));
    if (const DiskLibError error = DiskLinkFinalizeObjectCreation(*request); Failed(error)) {
        Log("DISKLIB-LINK  :DiskLinkCreate: Failed to finalize creation of disk: %s (%d)\n", DiskLib_Err2String(error),
            error);
        return error;
    }
    // Stays behind the last step that can fail; until here, a failed finalization still deletes
    // everything made.
    discard.Dismiss();
    return kSuccess;
}

// Takes all extents, not a prefix, so it suits a request whose creation succeeded. Pass the
// request that `DiskLinkCreate` changed, since its directories and `create` flags steer the
// deletion.
void DiskLinkDeleteCreated(const DiskLibCreateParam& request) {
    if (!request.fileName.empty()) {
        (void)ObjLib_Unlink(request.fileName);
    }
    DiskLinkDeleteExtentFiles(request.extents);
    DiskLibDropMadeRecord(request.madeRecord);
}

bool DiskLinkMakesFile(const DiskLibExtentCreateParam& extent) {
    switch (extent.type) {
        case ExtentType::Zero:
        case ExtentType::KrellRaw: return false;
        case ExtentType::Flat:
        case ExtentType::Krell:
        case ExtentType::LegacyKrell:
        case ExtentType::KrellSparse:
        case ExtentType::SeSparse:
        case ExtentType::KrellRdm:
        case ExtentType::LegacyKrellSparse:
        case ExtentType::LegacyKrellRdm: return extent.create;
        // The remaining kinds make a file whatever `create` says.
        default: return true;
    }
}

void DiskLinkDeleteExtentFiles(std::span<const DiskLibExtentCreateParam> extents) {
    for (const DiskLibExtentCreateParam& extent : extents) {
        const std::string& name = extent.CreatedName();
        if (!DiskLinkMakesFile(extent) || !IsDeletable(name)) {
            continue;
        }
        // The directory is the one that `DiskLinkCreate` stored in the extent. A failure does not
        // end the loop, so one stuck file does not keep the others.
        if (const ObjLibError error = ObjLib_Unlink(name, {}, extent.directory); Failed(error)) {
            Log("Failed to unlink '%s': (%d)\n", name, DiskLib_MakeErrorFromObjLib(error));
        }
    }
}

DiskLibError DiskLinkGetBasePath(const DiskLibCreateParam& request, std::string* directory) {
    const std::string name = request.GetFileName().value_or("");
    const std::optional<std::string> path = name.empty() ? std::nullopt : File_FullPath(name);
    if (!path) {
        Log("DISKLIB-LINK  : DiskLinkGetBasePath: Could not get the full path for '%s'.\n", name);
        return DiskLibError::Inval;
    }
    *directory = File_GetDirAndBase(*path).directory;
    // On this failure `directory` has been overwritten with an empty text; the earlier return
    // leaves it as it was.
    if (directory->empty()) {
        Log("DISKLIB-LINK  : %s: Could not get the base path for '%s'.\n", "DiskLinkGetBasePath", name);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

DiskLibError DiskLinkFinalizeObjectCreation(const DiskLibCreateParam& request) {
    const ObjLibExtParams* params = request.objParams ? &*request.objParams : nullptr;
    for (const DiskLibExtentCreateParam& extent : request.extents) {
        if (extent.objectName.empty()) {
            // The walk ends at the first extent without an object name, so a request without
            // objects makes no call to the store.
            break;
        }
        const ObjLibError error = ObjLib_FinalizeCreation(extent.objectName, params);
        // A store that does not support this step counts as done; any other failure ends the walk.
        if (Failed(error) && error.errorClass() != ObjLibErrorClass::Unsupported) {
            return DiskLib_MakeErrorFromObjLib(error);
        }
    }
    return kSuccess;
}

}  // namespace morvantile
