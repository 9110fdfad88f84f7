#include "transfer/disk_file.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/bit_vector.h"
#include "base/hostinfo.h"
#include "chain/chain/chain.h"
#include "crypto/user_ring.h"
#include "disklib/create/builders.h"
#include "disklib/create/clone.h"
#include "disklib/create/copied.h"
#include "disklib/features/block_track.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/allocation.h"
#include "disklib/handle/database.h"
#include "disklib/handle/info.h"
#include "disklib/handle/objects.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/made_record.h"
#include "file/file.h"
#include "file/path.h"
#include "net/zevk/log.h"
#include "net/zevk/memory.h"
#include "platform/file_system.h"
#include "transfer/disk_lib.h"
#include "transfer/disk_support.h"
#include "transfer/file_layer.h"

namespace morvantile {
namespace {

constexpr uint32_t kPayloadHeader = 8;
constexpr uint32_t kEntryHeader = 12;
constexpr uint32_t kRunHeader = 8;
constexpr uint32_t kRecordHeader = 24;
// The low byte of a block's second word: zero for sectors, else metadata.
constexpr uint32_t kBlockKindMask = 0xFF;
constexpr uint32_t kUnknownCid = 0xFFFFFFFF;
constexpr uint64_t kDeadlineNs = 15'000'000'000;
constexpr uint32_t kMaxBitmapBits = 0x2000000;
constexpr uint32_t kDiskOpenFlags = 0x20A;
constexpr uint32_t kDeltaOpenFlags = 0x208;
constexpr uint32_t kOpenWithSidecars = 0x80000;
constexpr std::string_view kPassPhraseCipher = "AES-128";
// Added to a received disk's name for the file that holds its descriptor until all of it is written.
constexpr const char* kStagingSuffix = kDiskLibReceiveStagingSuffix;
// Added to the name of a disk that a received one replaces, for a second name of its descriptor while the new
// descriptor takes the first.
constexpr const char* kReplacedSuffix = kDiskLibReplacedSuffix;
// How many names a disk that replaces another tries for its files, which must differ from those of the disk it
// replaces.
constexpr int kReplacementNames = 100;

uint32_t Load32(ByteView bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

uint64_t Load64(ByteView bytes, size_t at) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

void Store32(MutableByteView bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void Store64(MutableByteView bytes, size_t at, uint64_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Reads a whole text as "%x" would, with nothing after it.
bool ParseHex(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    uint32_t result = 0;
    for (const char c : text) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        result = result << 4 | digit;
    }
    *value = result;
    return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Stops at the first word that is not zero, which for data is nearly always the first.
bool IsZeroSector(const uint8_t* sector) {
    for (size_t at = 0; at < kSectorSize; at += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, sector + at, sizeof word);
        if (word != 0) {
            return false;
        }
    }
    return true;
}

// Where a name made unique gets its counter: before the extension of the last component.
size_t ExtensionPosition(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path.size();
    }
    return dot;
}

bool NameTaken(DiskLibError error) {
    constexpr uint32_t kFileIOExists = 3;
    constexpr uint32_t kErrnoExists = 17;
    return error == DiskLibError::FileExists ||
           (error == DiskLibError::FileIO && Zevk_DiskLib_ExtractFileErr(error) == kFileIOExists) ||
           (error == DiskLibError::System && Zevk_DiskLib_ExtractSystemErr(error) == kErrnoExists);
}

// Opens with the key ring of a pass phrase, or with none.
DiskLibError OpenDisk(const std::string& path, OpenFlags flags, const char* passPhrase, DiskLibHandlePtr* disk,
                      bool* noMemory) {
    if (passPhrase == nullptr || *passPhrase == '\0') {
        return DiskLib_Open(path, flags, nullptr, disk);
    }
    KeySafeUserRing ring;
    if (ring.AddPassphrase(passPhrase, kPassPhraseCipher) != KeySafeError::Success) {
        *noMemory = true;
        return DiskLibError::NoKey;
    }
    return DiskLib_Open(path, flags, &ring, disk);
}

// The layout of a disk of `type`, by the transfer layer's numbering of create types.
ZevkDiskFormat FormatOf(DiskLibCreateType type) {
    constexpr uint32_t kSplitSparse = 8;
    constexpr uint32_t kSplitFlat = 9;
    constexpr uint32_t kMonolithicSparse = 2;
    constexpr uint32_t kMonolithicFlat = 3;
    switch (ZevkDiskLibRenumberCreateType(type)) {
        case kSplitSparse: return ZevkDiskFormat::SplitSparse;
        case kSplitFlat: return ZevkDiskFormat::SplitFlat;
        case kMonolithicSparse: return ZevkDiskFormat::MonolithicSparse;
        case kMonolithicFlat: return ZevkDiskFormat::MonolithicFlat;
        default: return ZevkDiskFormat::Other;
    }
}

// How the disk of a transfer that `params` describe is opened, over the flags of its kind.
OpenFlags DiskOpenFlags(const ZevkOpenParams& params, uint32_t kindFlags) {
    OpenFlags openFlags = OpenFlags::FromBits(kindFlags);
    if (params.sourceSide) {
        openFlags |= OpenFlag::ReadOnly;
    }
    if (params.noIO) {
        openFlags |= OpenFlag::NoIO;
    }
    if (params.flags.Has(ZevkTransferFlag::WithSidecars)) {
        openFlags |= OpenFlags::FromBits(kOpenWithSidecars);
    }
    if (params.openOverride == nullptr) {
        openFlags |= OpenFlag::Buffered;
    }
    return openFlags;
}

// Whether a disk of `type` whose descriptor is a file of its own is found through that file alone, and so stays the
// same disk under a second name of it: not an image bundle, whose descriptor beside it lists its storages, nor a disk
// that a plug-in opens.
bool DescribesItsFiles(DiskLibCreateType type) {
    return type != DiskLibCreateType::Parallels && type != DiskLibCreateType::Plugin;
}

// A disk that comes with a digest has it under the name of the old disk's own. The digest there stays when it is bound
// to `cid`, the content ID of the disk that takes the name: it came first for that disk. Any other is the old disk's,
// and goes with it, also when no digest follows; one that comes after replaces the old one itself.
ReplacedDigest ReplacedDigestOf(const ZevkOpenParams& params, const std::string& path, uint32_t cid) {
    const bool bound = params.flags.Has(ZevkTransferFlag::HasDigest) && cid != kUnknownCid &&
                       DigestLib_BelongsTo(DiskLibMakeExtentFileName(path, "digest"), cid);
    return bound ? ReplacedDigest::Keep : ReplacedDigest::Delete;
}

class DiskFile final : public ZevkFile {
public:
    explicit DiskFile(bool delta) : delta_(delta) {}

    ~DiskFile() override {
        if (reserved_ != 0) {
            ZevkUnreserveStreamMem(reserved_);
        }
    }

    ZevkError OpenCommon(const std::string& path, const char* passPhrase, const ZevkOpenParams& params,
                         uint32_t kindFlags, std::string* localName) {
        flags_ = params.flags;
        receiving_ = !params.sourceSide;
        const OpenFlags openFlags = DiskOpenFlags(params, kindFlags);
        std::string name = path;
        RETURN_IF_ERROR(CheckReceivable(params));
        RETURN_IF_ERROR(MakeOrClaim(path, params, &name));
        bool noMemory = false;
        lastError_ = OpenDisk(name, openFlags, passPhrase, &disk_, &noMemory);
        if (noMemory) {
            return Undo(name, ZevkError::NoMemory);
        }
        if (!lastError_.ok()) {
            ZevkLogError("%s: Failed to open '%s': %s (%d).", "ZevkFileDskOpenDisk", DiskLibPrintableName(name),
                         DiskLib_Err2String(lastError_), lastError_.value());
            return Undo(name, ZevkFileDskMapError(lastError_));
        }
        if (!ReadSizes(name)) {
            return Undo(name, ZevkFileDskMapError(lastError_));
        }
        if (openFlags.Has(OpenFlag::ReadOnly)) {
            // Without it the destination keeps a content ID of its own.
            ReadContentId(name);
        }
        ZevkLogDebug("%s: Succesfully opened disk %s, capacity = %I64u", "ZevkFileDskOpenDisk",
                     DiskLibPrintableName(name), capacity_);
        if (created_) {
            // A disk that replaces another is discarded by the name it was made under, never by the other's.
            *localName = replacing_ ? name : finalPath_;
        }
        path_ = name;
        return ZevkError::Success;
    }

    // The disk kind's reading of the hardware version; the delta kind's of the parent and the chunk size.
    ZevkError FinishDiskOpen() {
        int32_t version = -1;
        if (const DiskLibError error = DiskLibDBGetInt(*disk_, "virtualHWVersion", -1, &version); !error.ok()) {
            ZevkLogError("%s: Failed to get hardware version for disk '%s': %s (%d)", "ZevkFileDskOpen",
                         DiskLibPrintableName(path_), DiskLib_Err2String(error), error.value());
        } else {
            hwVersion_ = version;
        }
        // The stream moves sectors, whatever the disk's grain; the answer is only logged when it cannot be had.
        bool grained = false;
        if (const DiskLibError error = DiskLib_QueryGrainFlag(*disk_, &grained); !error.ok()) {
            ZevkLogDebug("%s: Failed to get grain size for disk '%s': %s (%d)", "ZevkFileDskOpen",
                         DiskLibPrintableName(path_), DiskLib_Err2String(error), error.value());
        }
        return ZevkError::Success;
    }

    ZevkError FinishDeltaOpen(const ZevkOpenParams& params) {
        if (params.noIO) {
            return ZevkError::Success;
        }
        DiskLibInfo info;
        lastError_ = DiskLib_GetInfo(*disk_, &info);
        if (!lastError_.ok()) {
            ZevkLogError("%s: Failed to get parent content ID for disk '%s': %s (%d)", "ZevkFileDeltaDskOpen",
                         DiskLibPrintableName(path_), DiskLib_Err2String(lastError_), lastError_.value());
            return ZevkFileDskMapError(lastError_);
        }
        parentCid_ = info.parentCid;
        lastError_ = DiskLib_GetChunkSize(*disk_, LinkRange{0, 1}, &chunkSize_);
        if (!lastError_.ok()) {
            ZevkLogDebug("%s: Failed to get chunk size for disk '%s': %s (%d)", "ZevkFileDeltaDskOpen",
                         DiskLibPrintableName(path_), DiskLib_Err2String(lastError_), lastError_.value());
            return ZevkFileDskMapError(lastError_);
        }
        ZevkLogDebug("%s: ParentCID is %x, Chunk size is %I64u", "ZevkFileDeltaDskOpen", parentCid_, chunkSize_);
        return ZevkError::Success;
    }

    ZevkError Close() override {
        if (disk_ == nullptr) {
            return ZevkError::Success;
        }
        if (created_ && cid_ != kUnknownCid) {
            DiskLibInfo info;
            DiskLibError error = DiskLib_GetInfo(*disk_, &info);
            if (error.ok()) {
                info.cid = cid_;
                error = DiskLib_SetInfo(*disk_, info);
            }
            if (!error.ok()) {
                ZevkLogError("Failed to set disk content ID");
            }
        }
        if (receiving_ && parentCid_ != kUnknownCid) {
            DiskLibInfo info;
            if (!DiskLib_GetInfo(*disk_, &info).ok()) {
                ZevkLogError("%s: Failed to get disk parent content ID", "ZevkFileDskClose");
            } else if (info.parentCid != parentCid_) {
                ZevkLogError("%s: Parent CID mismatch.", "ZevkFileDskClose");
            }
        }
        const bool takesName = complete_ && staged_;
        const bool oneFile = DiskLibStagesOneFile(ZevkDiskLibHostedRequest(params_, finalPath_).createType);
        if (takesName && oneFile) {
            if (const DiskLibError error = DiskLibNameStagedFile(*disk_, finalPath_); !error.ok()) {
                (void)disk_->Close();
                disk_.reset();
                lastError_ = error;
                return ZevkFileDskMapError(error);
            }
        }
        const DiskLibError closed = disk_->Close();
        disk_.reset();
        if (!closed.ok()) {
            lastError_ = closed;
            if (takesName && oneFile && replacing_) {
                // Its one file names the other disk's name now, so that no discard may go by its descriptor.
                (void)File_UnlinkIfExists(path_);
            }
            return Zevk_DiskLib_ErrToZevkError(closed);
        }
        if (takesName && replacing_) {
            // Whole, the disk is deleted by its descriptor from now on.
            DiskLibDropMadeRecord(DiskLibMadeRecordPath(path_));
            RETURN_IF_ERROR(Replace(oneFile));
        } else if (takesName) {
            if (const DiskLibError error = DiskLibTakeStagedName(path_, finalPath_); !error.ok()) {
                ZevkLogError("%s: Failed to name disk '%s': %s (%d).", "ZevkFileDskClose",
                             DiskLibPrintableName(finalPath_), DiskLib_Err2String(error), error.value());
                lastError_ = error;
                return ZevkFileDskMapError(error);
            }
        }
        // A disk that has its name is another's to open now; one that is not whole keeps its name until it is deleted.
        if (takesName) {
            claim_.reset();
        }
        return ZevkError::Success;
    }

    void MarkComplete() override { complete_ = true; }

    std::string FinalName() const override { return replacing_ ? finalPath_ : std::string(); }

    // Every disk stream begins with its metadata, and a whole-disk stream goes on to the capacity; one that ended
    // before left a disk that is not the source.
    ZevkError StreamEnded(std::string* reason) const override {
        if (!receiving_) {
            return ZevkError::Success;
        }
        if (!sawMetadata_) {
            *reason = "The stream ended without the disk's metadata.";
        } else if (!delta_ && !flags_.Has(ZevkTransferFlag::RawDeviceMap) && currentSector_ < capacity_) {
            *reason = Str_Format("The stream ended at sector %I64u of %I64u.", currentSector_, capacity_);
        } else {
            return ZevkError::Success;
        }
        ZevkLogError("%s: %s", "ZevkFileDskWrite", *reason);
        return ZevkError::FileError;
    }

    int32_t Read(MutableByteView buffer) override {
        if (buffer.size() < kPayloadHeader + kEntryHeader) {
            lastError_ = DiskLibError::Inval;
            return -1;
        }
        Store32(buffer, 0, kDiskStreamMagic);
        const MutableByteView content = buffer.subspan(kPayloadHeader);
        int64_t result = 0;
        if (!metadataDone_) {
            Store32(buffer, 4, kDiskStreamMetadata);
            result = ReadMetaData(content);
        } else {
            Store32(buffer, 4, kDiskStreamData);
            if (!delta_ && flags_.Has(ZevkTransferFlag::RawDeviceMap)) {
                return 0;
            }
            result = delta_ ? ReadDeltaData(content) : ReadData(content);
        }
        return result <= 0 ? static_cast<int32_t>(result) : static_cast<int32_t>(result + kPayloadHeader);
    }

    int32_t Write(ByteView data, const ZevkProgressCallback& progress) override {
        if (data.size() < kPayloadHeader) {
            return Malformed("a block shorter than its header");
        }
        if (Load32(data, 0) != kDiskStreamMagic) {
            return Malformed("a block of another magic");
        }
        const ByteView content = data.subspan(kPayloadHeader);
        int64_t result = 0;
        if ((Load32(data, 4) & kBlockKindMask) != kDiskStreamData) {
            // A second one would change the disk's entries, and the content ID to restore, midway through its data.
            if (sawMetadata_) {
                return Malformed("a second metadata block");
            }
            sawMetadata_ = true;
            result = WriteMetaData(content);
        } else {
            result = delta_ ? WriteDeltaData(content, progress) : WriteData(content, progress);
        }
        return result < 0 ? -1 : static_cast<int32_t>(result + kPayloadHeader);
    }

    ZevkError Pread(MutableByteView buffer, uint64_t offset, ZevkIOCompletion completion, void* data) override {
        return Positioned("ZevkFileDskPread", "Pread", offset, buffer, completion, data, true);
    }

    ZevkError Pwrite(ByteView buffer, uint64_t offset, ZevkIOCompletion completion, void* data) override {
        return Positioned("ZevkFileDskPwrite", "Pwrite", offset,
                          MutableByteView(const_cast<uint8_t*>(buffer.data()), buffer.size()), completion, data, false);
    }

    ZevkError Sync() override {
        if (disk_ == nullptr) {
            ZevkLogError("%s: Disk sync failed because handle was invalid.", "ZevkFileDskSync");
            return ZevkError::InvalidArgument;
        }
        if (const DiskLibError error = disk_->Sync(); !error.ok()) {
            ZevkLogError("%s: Disk sync failed: %s", "ZevkFileDskSync", DiskLib_Err2String(error));
            lastError_ = error;
            return Zevk_DiskLib_ErrToZevkError(error);
        }
        return ZevkError::Success;
    }

    ZevkError Stat(uint64_t* size, uint64_t* spaceUsed) override {
        *size = capacity_ * kSectorSize;
        *spaceUsed = spaceUsed_;
        return ZevkError::Success;
    }

    int32_t Progress() const override {
        if (capacity_ == 0) {
            return kPercentComplete;
        }
        return static_cast<int32_t>(std::min<uint64_t>(currentSector_, capacity_) * kPercentComplete / capacity_);
    }

    std::string ErrorString(uint64_t* errorNumber) const override {
        if (errorNumber != nullptr) {
            *errorNumber = lastError_.value();
        }
        if (!refusal_.empty()) {
            return refusal_;
        }
        return DiskLib_Err2String(lastError_);
    }

    ZevkError FillInfo(ZevkFileInfo* info) override {
        info->format = ZevkDiskFormat::Other;
        if (disk_ != nullptr) {
            DiskLibInfo diskInfo;
            lastError_ = DiskLib_GetInfo(*disk_, &diskInfo);
            if (!lastError_.ok()) {
                return ZevkFileDskMapError(lastError_);
            }
            info->format = FormatOf(diskInfo.createType);
        }
        info->size = capacity_ * kSectorSize;
        info->spaceUsed = spaceUsed_;
        info->hwVersion = hwVersion_;
        return ZevkError::Success;
    }

    ZevkError Clone(const std::string& destination, const ZevkOpenParams& params,
                    const ZevkProgressCallback& progress) override {
        if (disk_ == nullptr) {
            return ZevkError::InvalidArgument;
        }
        ZevkProgressCallback callback = progress;
        const ProgressCallback reporter{ZevkProgressCbWrapper, &callback};
        if (!delta_ && flags_.Has(ZevkTransferFlag::RawDeviceMap)) {
            lastError_ = RdmClone(destination, params, reporter);
            return ZevkFileDskMapError(lastError_);
        }
        if (delta_ && !params.flags.Has(ZevkTransferFlag::Cluster)) {
            lastError_ = DiskLibError::NotSupported;
            return ZevkFileDskMapError(lastError_);
        }
        if (delta_) {
            lastError_ = Zevk_DiskLib_CloneChild(*disk_, destination, params, reporter);
            return ZevkFileDskMapError(lastError_);
        }
        if (params.flags.Has(ZevkTransferFlag::Cluster)) {
            const bool thin = params.flags.Has(ZevkTransferFlag::Thin);
            const bool flat = params.flags.Has(ZevkTransferFlag::Flat);
            const DiskLibAllocType allocType = thin   ? DiskLibAllocType::OnDemand
                                               : flat ? DiskLibAllocType::ObjectStore
                                                      : DiskLibAllocType::Scrubbed;
            lastError_ = Zevk_DiskLib_CloneKrellEx(*disk_, destination, allocType, params, reporter);
            return ZevkFileDskMapError(lastError_);
        }
        lastError_ = DiskLib_Clone(*disk_, ZevkDiskLibHostedCloneRequest(params, destination, capacity_), reporter);
        return ZevkFileDskMapError(lastError_);
    }

    // A delta disk finishes a copied child; a whole disk has nothing to finish.
    ZevkError Finalize(const ZevkProgressCallback& progress) override {
        if (!delta_) {
            return ZevkError::Success;
        }
        if (disk_ == nullptr) {
            return ZevkError::InvalidArgument;
        }
        ZevkProgressCallback callback = progress;
        lastError_ = DiskLib_FinalizeCopiedChild(*disk_, ProgressCallback{ZevkProgressCbWrapper, &callback});
        return ZevkFileDskMapError(lastError_);
    }

    void* GetNativeHandle() override { return disk_.get(); }
    ZevkError MapError() const override { return ZevkFileDskMapError(lastError_); }

    ZevkError Create(const std::string& path, const ZevkOpenParams& params, std::string* name);

private:
    ZevkError PrepareReplacement(const std::string& path, const ZevkOpenParams& params);
    ZevkError ClearEarlierReplaced(const std::string& path, ReplacedDigest digest);
    DiskLibError ReadOldDisk(const std::string& path, DiskLibInfo* info);
    ZevkError Replace(bool oneFile);
    // The steps of OpenCommon.
    ZevkError CheckReceivable(const ZevkOpenParams& params);
    ZevkError MakeOrClaim(const std::string& path, const ZevkOpenParams& params, std::string* name);
    bool ReadSizes(const std::string& name);
    void ReadContentId(const std::string& name);
    // The steps of Create.
    ZevkError CheckDestination(const std::string& path, const ZevkOpenParams& params);
    ZevkError MakeWay(const std::string& path, const ZevkOpenParams& params);
    ZevkError CreateUnderFreeName(const std::string& path, const ZevkOpenParams& params, std::string* candidate);

    // Whether the destination that `params` describe is a mapping of a device: only on the cluster file system, and
    // with the device named.
    static bool MapsDevice(const ZevkOpenParams& params) {
        return params.flags.Has(ZevkTransferFlag::Cluster) && params.devicePath && !params.devicePath->empty();
    }

    // A mapping of a device: only its description, its content ID, its change tracking and its entries are copied.
    // The source is closed afterwards.
    DiskLibError RdmClone(const std::string& destination, const ZevkOpenParams& params, ProgressCallback progress) {
        uint32_t cid = 0;
        if (const DiskLibError error = DiskLib_GetContentID(*disk_, &cid); !error.ok()) {
            ZevkLogError("Failed to get CID for source disk.");
            (void)disk_->Close();
            disk_.reset();
            return error;
        }
        DiskLibInfo info;
        if (const DiskLibError error = DiskLib_GetInfo(*disk_, &info); !error.ok() || info.linkNames.empty()) {
            ZevkLogError("%s: Could not get diskLib info.", "ZevkFileDskRdmClone");
            return error.ok() ? DiskLibError::Inval : error;
        }
        const std::string descriptor = info.linkNames.front();
        const std::optional<std::string> tracking = OwnTrackingFile(descriptor, "ZevkFileDskRdmClone");
        if (const DiskLibError error = Zevk_DiskLib_Create(params, destination); !error.ok()) {
            ZevkLogError("Failed to create Destination Disk %s.", DiskLibPrintableName(destination));
            return error;
        }
        DiskLibHandlePtr copy;
        if (const DiskLibError error = DiskLib_Open(destination, OpenFlag::NoIO | OpenFlag::Lock, nullptr, &copy);
            !error.ok()) {
            ZevkLogError("Failed to open Destination Disk %s.", DiskLibPrintableName(destination));
            return error;
        }
        DiskLibInfo copyInfo;
        DiskLibError result = DiskLib_GetInfo(*copy, &copyInfo);
        if (result.ok()) {
            copyInfo.cid = cid;
            result = DiskLib_SetInfo(*copy, copyInfo);
        }
        if (!result.ok()) {
            ZevkLogError("Failed to set disk content ID");
        }
        if (result.ok() && tracking) {
            result = DiskLib_BlockTrackRdmClone(*tracking, *copy);
            if (!result.ok()) {
                ZevkLogError("Failed to clone block tracker for disk %s.", DiskLibPrintableName(destination));
            }
        }
        const DiskLibError closed = copy->Close();
        const DiskLibError sourceClosed = disk_->Close();
        disk_.reset();
        // The entries and sidecars are copied between the two descriptors once both are closed.
        if (result.ok() && closed.ok() && sourceClosed.ok()) {
            result = DiskLib_PostCloneRDM(descriptor, destination, progress);
            if (!result.ok()) {
                ZevkLogError("Failed to clone sidecars and copy DDBs for RDM disk %s.",
                             DiskLibPrintableName(destination));
            }
        }
        if (!result.ok()) {
            return result;
        }
        return closed.ok() ? sourceClosed : closed;
    }

    // Deletes what this open made, and gives `error`.
    ZevkError Undo(const std::string& name, ZevkError error) {
        if (disk_ != nullptr) {
            (void)disk_->Close();
            disk_.reset();
        }
        if (created_) {
            if (const DiskLibError removed = DiskLibUnlinkMade(name, nullptr); !removed.ok()) {
                ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(name),
                             DiskLib_Err2String(removed), removed.value());
            }
            created_ = false;
        }
        return error;
    }

    int32_t Malformed(const char* what) {
        ZevkLogError("%s: Refusing a malformed block: %s.", delta_ ? "ZevkFileDeltaDskWrite" : "ZevkFileDskWrite",
                     what);
        lastError_ = DiskLibError::Inval;
        return -1;
    }

    bool AllocateBuffer() {
        if (!buffer_.empty()) {
            return true;
        }
        constexpr uint32_t size = kDiskBufferSectors * kSectorSize;
        if (Failed(ZevkReserveStreamMem(size, &refusal_))) {
            lastError_ = DiskLibError::NotSupported;
            return false;
        }
        reserved_ = size;
        buffer_.resize(size);
        return true;
    }

    // Appends one entry when it fits, and says whether it did.
    static bool PutEntry(MutableByteView out, size_t* used, std::string_view key, std::string_view value) {
        const size_t size = kEntryHeader + key.size() + 1 + value.size() + 1;
        if (*used + size + kEntryHeader > out.size()) {
            return false;
        }
        MutableByteView entry = out.subspan(*used, size);
        Store32(entry, 0, kDiskEntryMagic);
        Store32(entry, 4, static_cast<uint32_t>(key.size() + 1));
        Store32(entry, 8, static_cast<uint32_t>(value.size() + 1));
        std::memcpy(entry.data() + kEntryHeader, key.data(), key.size());
        entry[kEntryHeader + key.size()] = 0;
        std::memcpy(entry.data() + kEntryHeader + key.size() + 1, value.data(), value.size());
        entry[size - 1] = 0;
        *used += size;
        return true;
    }

    int64_t ReadMetaData(MutableByteView out) {
        metadataDone_ = true;
        size_t used = 0;
        const auto tooBig = [&]() -> int64_t {
            ZevkLogError("%s: The disk's entries do not fit in one block of %Iu bytes.", "ZevkFileDskReadMetaData",
                         out.size());
            lastError_ = DiskLibError::NotSupported;
            return -1;
        };
        const std::vector<std::string> keys = disk_->chain().GetDBIds();
        if (keys.empty()) {
            // Without entries the block holds only the end, and none of the transfer's own keys.
            ZevkLogDebug("%s: Failed to get and DD entries", "ZevkFileDskReadMetaData");
            std::memset(out.data(), 0, kEntryHeader);
            return kEntryHeader;
        }
        const bool keepFilters = flags_.Has(ZevkTransferFlag::WithSidecars);
        for (const std::string& key : keys) {
            if (key == "zevkSourceCID") {
                continue;
            }
            if (key == "grain") {
                ZevkLogDebug("%s: skipping over DDB grain entry", "ZevkFileDskReadMetaData");
                continue;
            }
            if (!keepFilters) {
                const char* skipped = key == "KMFilters"         ? "%s: skipping over DDB KMFilters entry"
                                      : key == "iofilters.copy"  ? "%s: skipping over DDB iofilters entry"
                                      : key == "iofilters.dirty" ? "%s: skipping over DDB iofilters dirty entry"
                                      : key == "sidecars"        ? "%s: skipping over DDB sidecars entry"
                                                                 : nullptr;
                if (skipped != nullptr) {
                    ZevkLogDebug(skipped, "ZevkFileDskReadMetaData");
                    continue;
                }
            }
            std::optional<std::string> value;
            if (const DiskLibError error = DiskLib_GetDBValue(*disk_, key, &value); !error.ok()) {
                if (error == DiskLibError::PartialChain) {
                    continue;
                }
                ZevkLogDebug("%s: Failed to get DB entry", "ZevkFileDskReadMetaData");
                lastError_ = error;
                return -1;
            }
            if (value && key == "sidecars") {
                value = OwnSidecarList();
            }
            if (!value) {
                continue;
            }
            if (!PutEntry(out, &used, key, *value)) {
                return tooBig();
            }
        }
        if (cid_ != kUnknownCid && !PutEntry(out, &used, "zevkSourceCID", Hex(cid_))) {
            return tooBig();
        }
        if (parentCid_ != kUnknownCid && !PutEntry(out, &used, "zevkSourceParentCID", Hex(parentCid_))) {
            return tooBig();
        }
        if (SendsOwnTrackingFile() && !PutEntry(out, &used, "zevkBlockTrack", "true")) {
            return tooBig();
        }
        std::memset(out.data() + used, 0, kEntryHeader);
        used += kEntryHeader;
        ZevkLogDebug("Read %Id bytes of metaData", used);
        return static_cast<int64_t>(used);
    }

    // The open disk's tracking file, which is read only when it is the disk's own and there: one that the disk names
    // otherwise, or a link at its name, is not, and a disk tracked since its last write has none yet.
    std::optional<std::string> OwnTrackingFile(const std::string& diskPath, const char* caller) {
        const std::optional<std::string> named = DiskLib_BlockTrackFileName(*disk_);
        if (!named || named->empty()) {
            return std::nullopt;
        }
        std::string file = DiskLib_CompanionPathOf(diskPath, *named);
        if (!File_Exists(file) ||
            !ZevkFile_IsOwnCompanion(file, DiskLib_BlockTrackMakeFileName(diskPath), ZevkCompanionUse::Read, caller)) {
            return std::nullopt;
        }
        return file;
    }

    // Whether the disk's tracking file goes with it, which the peer is told: only its own does, and the peer
    // expects none otherwise.
    bool SendsOwnTrackingFile() { return OwnTrackingFile(path_, "ZevkFileDskReadMetaData").has_value(); }

    // The disk's list of sidecars, of those alone that it owns: a file that the list names otherwise is not sent,
    // and the peer is not told of it. None when no sidecar is left.
    std::optional<std::string> OwnSidecarList() {
        std::string list;
        (void)DiskLib_SidecarEnum(*disk_, [&](const std::string& key, const std::string& file, size_t, size_t) {
            if (ZevkFile_IsOwnCompanion(file, DiskLibSidecarMakeFileName(path_, key), ZevkCompanionUse::Read,
                                        "ZevkFileDskReadMetaData")) {
                list += Str_Format("%s%s,%s", list.empty() ? "" : ";", key, File_GetDirAndBase(file).base);
            }
        });
        return list.empty() ? std::nullopt : std::optional(list);
    }

    // Whether a peer's key may reach the descriptor: no line ends anywhere, no "=" in the key and no blank at its end.
    static bool SafeEntry(const std::string& key, const std::string& value) {
        const auto hasLineEnd = [](const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; };
        if (key.empty() || hasLineEnd(key) || hasLineEnd(value) || key.find('=') != std::string::npos) {
            return false;
        }
        return key.back() != ' ' && key.back() != '\t';
    }

    bool SkippedKey(const std::string& key, const std::string& value) const {
        static constexpr std::string_view kAlways[] = {"deletable",          "thinProvisioned",  "nativeParentHint",
                                                       "nativeParentCID",    "nativeDeltaBytes", "objectParentUri",
                                                       "isNativeLinkedClone"};
        // These name files or say what the disk is; only this side decides them.
        static constexpr std::string_view kOwn[] = {"nativeCopyPrepareID", "parentFileName", "createType"};
        if (std::find(std::begin(kAlways), std::end(kAlways), key) != std::end(kAlways) ||
            std::any_of(std::begin(kOwn), std::end(kOwn),
                        [&](std::string_view own) { return EqualsIgnoringCase(own, key); })) {
            return true;
        }
        if (EqualsIgnoringCase(key, "digestFilename")) {
            return !NamesOwnDigest(value);
        }
        // The files that the list names arrive only with the sidecars flag; without them it would name none here.
        if (key == "sidecars" && !flags_.Has(ZevkTransferFlag::WithSidecars)) {
            return true;
        }
        return (key == "adapterType" && flags_.Has(ZevkTransferFlag::LsiLogic) && flags_.Has(ZevkTransferFlag::Ide)) ||
               (key == "virtualHWVersion" && flags_.Has(ZevkTransferFlag::NoHwVersion)) ||
               (key == "grain" && flags_.Has(ZevkTransferFlag::SeSparse));
    }

    // The peer's digest name stays only when it is the one this disk derives for its digest and the digest beside it
    // is bound to the content ID that this disk carries: any other would name a file that is not this disk's, such as
    // the digest of the disk that this one replaces.
    bool NamesOwnDigest(const std::string& value) const {
        const std::string digest = DiskLibMakeExtentFileName(finalPath_.empty() ? path_ : finalPath_, "digest");
        return value == File_GetDirAndBase(digest).base && File_Exists(digest) && cid_ != kUnknownCid &&
               DigestLib_BelongsTo(digest, cid_);
    }

    int64_t WriteMetaData(ByteView content) {
        size_t at = 0;
        ZevkLogDebug("%s: starting: first idLen = %d", "ZevkFileDskWriteMetaData",
                     content.size() >= kEntryHeader ? Load32(content, 4) : 0);
        for (;;) {
            if (content.size() - at < kEntryHeader) {
                return Malformed("metadata without its end");
            }
            const uint32_t keyLength = Load32(content, at + 4);
            const uint32_t valueLength = Load32(content, at + 8);
            if (keyLength == 0) {
                break;
            }
            if (Load32(content, at) != kDiskEntryMagic) {
                return Malformed("an entry of another magic");
            }
            const size_t left = content.size() - at - kEntryHeader;
            if (valueLength == 0 || keyLength > left || valueLength > left - keyLength) {
                return Malformed("an entry beyond the block");
            }
            const char* text = reinterpret_cast<const char*>(content.data() + at + kEntryHeader);
            const std::string key(text, keyLength - 1);
            const std::string value(text + keyLength, valueLength - 1);
            if (text[keyLength - 1] != 0 || text[keyLength + valueLength - 1] != 0 ||
                std::strlen(key.c_str()) != key.size() || std::strlen(value.c_str()) != value.size()) {
                return Malformed("lengths that disagree with the texts");
            }
            at += kEntryHeader + keyLength + valueLength;
            if (ApplyEntry(key, value) < 0) {
                return -1;
            }
        }
        // The content ID that decides the digest's name comes after the disk's own entries.
        entriesDone_ = true;
        if (peerDigest_ && ApplyEntry(peerDigest_->first, peerDigest_->second) < 0) {
            return -1;
        }
        DiskLibError error = DiskLib_SidecarUpdateDDB(*disk_);
        // A staged disk records the names that go with the name it takes at its close.
        if (error.ok() && staged_) {
            error = DiskLibSidecarRecordNewNames(*disk_, finalPath_);
        }
        if (!error.ok()) {
            ZevkLogError("%s: Failed to update sidecar DDB: %s (%d)", "ZevkFileDskWriteMetaData",
                         DiskLib_Err2String(error), error.value());
            lastError_ = error;
            return -1;
        }
        ZevkLogDebug("Wrote %Id bytes of metaData", at + kEntryHeader);
        return static_cast<int64_t>(content.size());
    }

    // Whether the companion `path` of a disk that arrives may take its name. Without the overwrite flag a file there
    // is no companion of this disk: it could not take that file's place, and a discard of the disk by its names
    // would delete that file.
    bool ClaimsFreeName(const std::string& path) {
        platform::FileStatus status;
        if (flags_.Has(ZevkTransferFlag::Overwrite) || Failed(platform::GetLinkStatus(path, &status))) {
            return true;
        }
        ZevkLogError("%s: '%s' is there already, and is no file of this disk.", "ZevkFileDskWriteMetaData",
                     DiskLibPrintableName(path));
        lastError_ = DiskLibError::FileExists;
        return false;
    }

    // The peer's list names the peer's files. Only its keys are kept, each with the name that this disk derives for
    // it, so that the list names no other file here at any moment, also when the disk is discarded by it.
    int64_t ApplySidecarList(const std::string& value) {
        static constexpr const char* kFunction = "ZevkFileDskWriteMetaData";
        // A staged disk records the names that its sidecars take at its close once its list is refreshed.
        std::vector<std::string> files;
        const std::optional<std::string> list = DiskLibSidecarListFor(value, path_);
        if (!list || !DiskLibSidecarListFor(value, finalPath_.empty() ? path_ : finalPath_, &files)) {
            ZevkLogError("%s: Refusing the sidecar list '%s' from the peer.", kFunction, value);
            lastError_ = DiskLibError::Inval;
            return -1;
        }
        if (!std::ranges::all_of(files, [this](const std::string& file) { return ClaimsFreeName(file); })) {
            return -1;
        }
        ZevkLogDebug("%s: DBSet('%s', '%s')", kFunction, "sidecars", *list);
        if (const DiskLibError error = DiskLib_SetDBValue(*disk_, "sidecars", *list);
            !error.ok() && error != DiskLibError::PartialChain) {
            ZevkLogError("%s: Failed to set '%s': %s (%d)", kFunction, "sidecars", DiskLib_Err2String(error),
                         error.value());
            lastError_ = error;
            return -1;
        }
        return 0;
    }

    int64_t ApplyEntry(const std::string& key, const std::string& value) {
        static constexpr const char* kFunction = "ZevkFileDskWriteMetaData";
        if (!SafeEntry(key, value)) {
            ZevkLogError("%s: Refusing the entry '%s' from the peer.", kFunction, key);
            lastError_ = DiskLibError::Inval;
            return -1;
        }
        if (!entriesDone_ && EqualsIgnoringCase(key, "digestFilename")) {
            peerDigest_.emplace(key, value);
            return 0;
        }
        if (SkippedKey(key, value)) {
            ZevkLogDebug("%s: Skipping DBSet('%s', '%s')", kFunction, key, value);
            return 0;
        }
        if (key == "zevkSourceCID") {
            if (!ParseHex(value, &cid_)) {
                ZevkLogError("%s: Failed to decode source CID ('%s')", kFunction, value);
                cid_ = kUnknownCid;
            }
            return 0;
        }
        if (key == "zevkSourceParentCID") {
            if (!ParseHex(value, &parentCid_)) {
                ZevkLogError("%s: Failed to decode source parentCID ('%s')", kFunction, value);
                parentCid_ = kUnknownCid;
            }
            ZevkLogDebug("%s: Skipping DDSet('%s', '%s')", kFunction, key, value);
            return 0;
        }
        if (key == "zevkBlockTrack") {
            // Named for the disk's own name, which a staged disk takes at its close.
            const std::string& named = finalPath_.empty() ? path_ : finalPath_;
            if (!ClaimsFreeName(DiskLib_BlockTrackMakeFileName(named))) {
                return -1;
            }
            if (const DiskLibError error = DiskLib_BlockTrackSetFileName(*disk_, named); !error.ok()) {
                ZevkLogError("%s: Failed to set tracker file: %s.", kFunction, DiskLib_Err2String(error));
            }
            return 0;
        }
        if (key == "sidecars") {
            return ApplySidecarList(value);
        }
        const std::string stored = key == "iofilters" ? "iofilters.copy" : key;
        if (key == "iofilters") {
            ZevkLogDebug("%s: DBSet('DDB_IO_FILTERS_COPY', '%s')", kFunction, value);
        } else {
            ZevkLogDebug("%s: DBSet('%s', '%s')", kFunction, key, value);
        }
        if (const DiskLibError error = DiskLib_SetDBValue(*disk_, stored, value);
            !error.ok() && error != DiskLibError::PartialChain) {
            ZevkLogError("%s: Failed to set '%s': %s (%d)", kFunction, stored, DiskLib_Err2String(error),
                         error.value());
            lastError_ = error;
            return -1;
        }
        return 0;
    }

    // How many sectors from `sector` on lie in chunks that no link holds; 0 where that cannot be told.
    uint64_t UnallocatedFrom(uint64_t sector) {
        if (allocationUnknown_) {
            return 0;
        }
        if (allocationChunk_ == 0) {
            if (!DiskLib_GetChunkSize(*disk_, LinkRange{}, &allocationChunk_).ok() || allocationChunk_ == 0) {
                allocationUnknown_ = true;
                return 0;
            }
        }
        const uint64_t chunk = sector / allocationChunk_;
        if (!allocation_ || chunk < allocationFirst_ || chunk - allocationFirst_ >= allocation_->numBits()) {
            allocation_.reset();
            const uint64_t chunksLeft =
                (capacity_ - chunk * allocationChunk_ + allocationChunk_ - 1) / allocationChunk_;
            AllocatedChunksRequest request;
            request.chunkSize = allocationChunk_;
            request.startSector = chunk * allocationChunk_;
            request.maxChunks = static_cast<uint32_t>(std::min<uint64_t>(kMaxBitmapBits, chunksLeft));
            BitVector chunks;
            if (!DiskLib_GetAllocatedSectorChunksInRange(*disk_, request, &chunks).ok() || chunks.numBits() == 0) {
                allocationUnknown_ = true;
                return 0;
            }
            allocation_ = std::move(chunks);
            allocationFirst_ = chunk;
        }
        const auto bit = static_cast<uint32_t>(chunk - allocationFirst_);
        if (allocation_->Test(bit)) {
            return 0;
        }
        const std::optional<uint32_t> next = allocation_->NextBit(bit, true);
        const uint64_t endChunk = allocationFirst_ + (next ? *next : allocation_->numBits());
        return endChunk * allocationChunk_ - sector;
    }

    // Run coding of the sectors from the current one.
    int64_t ReadData(MutableByteView out) {
        const uint64_t deadline = Hostinfo_SystemTimerNS() + kDeadlineNs;
        if (!AllocateBuffer()) {
            return -1;
        }
        const auto fitting = [](size_t room) { return (room - kRunHeader * (room / kSectorSize)) / kSectorSize; };
        size_t used = 0;
        size_t fit = fitting(out.size());
        while (fit != 0 && currentSector_ < capacity_ && Hostinfo_SystemTimerNS() < deadline) {
            if (fill_ == 0 && CodeUnallocated(out, &used)) {
                fit = fitting(out.size() - used);
                continue;
            }
            uint64_t count = 0;
            if (!FillBuffer(&count)) {
                return -1;
            }
            count = std::min<uint64_t>(count, fit);
            ZevkLogDebug(
                "\nEncoding %Id sectors. dbOffset=%Iu, freeSpace = %Id, freeEncodedSectors = %d curSector = %I64d",
                count, used, out.size() - used, fit, currentSector_);
            CodeBuffered(count, out, &used);
            currentSector_ += count;
            fill_ = static_cast<uint32_t>((fill_ + count) % kDiskBufferSectors);
            if (fill_ != 0 && currentSector_ == capacity_) {
                fill_ = 0;
            }
            fit = fitting(out.size() - used);
        }
        ZevkLogDebug("returning %Id bytes of data, leftover = %d", used, fill_);
        return static_cast<int64_t>(used);
    }

    // Sectors that no link holds are zero: they go as zero runs, unread. False when there are none here, or no room.
    bool CodeUnallocated(MutableByteView out, size_t* used) {
        const uint64_t empty = std::min<uint64_t>(UnallocatedFrom(currentSector_), capacity_ - currentSector_);
        const uint64_t runs =
            std::min<uint64_t>((empty + kDiskMaxZeroRun - 1) / kDiskMaxZeroRun, (out.size() - *used) / kRunHeader);
        if (runs == 0) {
            return false;
        }
        const uint64_t sectors = std::min(empty, runs * kDiskMaxZeroRun);
        for (uint64_t done = 0; done < sectors; done += kDiskMaxZeroRun) {
            Store32(out, *used, kDiskRunMagic);
            Store32(out, *used + 4, static_cast<uint32_t>(std::min<uint64_t>(kDiskMaxZeroRun, sectors - done)));
            *used += kRunHeader;
        }
        currentSector_ += sectors;
        return true;
    }

    // The sectors from the current one that the buffer holds, reading them first when it holds none.
    bool FillBuffer(uint64_t* count) {
        if (fill_ > 0) {
            *count = std::min<uint64_t>(kDiskBufferSectors - fill_, capacity_ - currentSector_);
            return true;
        }
        *count = std::min<uint64_t>(kDiskBufferSectors, capacity_ - currentSector_);
        ZevkLogDebug("Reading %Id sectors, @ %I64d", *count, currentSector_);
        lastError_ = disk_->Read(currentSector_, MutableByteView(buffer_).first(*count * kSectorSize));
        if (!lastError_.ok()) {
            ZevkLogError("Read failed curSector = %I64d, nSectors = %Id :%s (%d).", currentSector_, *count,
                         DiskLib_Err2String(lastError_), lastError_.value());
            return false;
        }
        return true;
    }

    // Codes `count` buffered sectors as runs: one of data goes on to the first zero sector, one of zeros to the first
    // data or its longest.
    void CodeBuffered(uint64_t count, MutableByteView out, size_t* used) const {
        for (uint64_t i = 0; i < count;) {
            const uint8_t* first = buffer_.data() + (fill_ + i) * kSectorSize;
            const bool data = !IsZeroSector(first);
            const uint64_t limit = data ? count - i : std::min<uint64_t>(count - i, kDiskMaxZeroRun);
            uint64_t length = 1;
            while (length < limit && IsZeroSector(first + length * kSectorSize) != data) {
                ++length;
            }
            Store32(out, *used, kDiskRunMagic);
            Store32(out, *used + 4, static_cast<uint32_t>(length) | (data ? kDiskRunData : 0));
            *used += kRunHeader;
            if (data) {
                std::memcpy(out.data() + *used, first, length * kSectorSize);
                *used += length * kSectorSize;
            }
            i += length;
        }
    }

    // Writes the buffered sectors but a skipped piece at their end, and empties the buffer.
    bool Flush(uint32_t skipped) {
        const uint32_t written = fill_ - skipped;
        if (skipped != 0) {
            ZevkLogDebug("Skipping zero write of %d sectors @%I64d (%d nz remaining)", skipped,
                         currentSector_ + written, written);
        }
        if (written != 0) {
            lastError_ = disk_->Write(currentSector_, ByteView(buffer_).first(uint64_t{written} * kSectorSize));
            if (!lastError_.ok()) {
                ZevkLogError("Write failed curSector = %I64d, numSectors = %d :%s (%d)", currentSector_, written,
                             DiskLib_Err2String(lastError_), lastError_.value());
                return false;
            }
        }
        currentSector_ += fill_;
        fill_ = 0;
        return true;
    }

    bool ReportProgress(uint64_t* deadline, const ZevkProgressCallback& progress) {
        if (Hostinfo_SystemTimerNS() < *deadline) {
            return true;
        }
        *deadline = Hostinfo_SystemTimerNS() + kDeadlineNs;
        return progress(Progress());
    }

    // Run decoding into the buffer, which is written whenever it fills or reaches the capacity.
    int64_t WriteData(ByteView content, const ZevkProgressCallback& progress) {
        uint64_t deadline = Hostinfo_SystemTimerNS() + kDeadlineNs;
        if (!AllocateBuffer()) {
            return -1;
        }
        size_t at = 0;
        while (at < content.size()) {
            if (content.size() - at < kRunHeader) {
                return Malformed("a run header beyond the block");
            }
            const uint32_t word = Load32(content, at + 4);
            const bool data = (word & kDiskRunData) != 0;
            uint32_t left = word & kDiskRunCountMask;
            if (Load32(content, at) != kDiskRunMagic) {
                return Malformed("a run of another magic");
            }
            // A sender never makes an empty run, nor sets the word's upper half: such a run is not of this stream.
            if ((word & ~(kDiskRunData | kDiskRunCountMask)) != 0 || left == 0) {
                return Malformed(left == 0 ? "an empty run" : "a run whose count word has its upper half set");
            }
            at += kRunHeader;
            if (data && (left > kDiskBufferSectors || uint64_t{left} * kSectorSize > content.size() - at)) {
                return Malformed("a data run beyond the block");
            }
            if (left > capacity_ - currentSector_ - fill_) {
                return Malformed("a run beyond the disk's end");
            }
            while (left > 0) {
                const uint32_t free = kDiskBufferSectors - fill_;
                const uint32_t piece = std::min(free, left);
                uint8_t* target = buffer_.data() + uint64_t{fill_} * kSectorSize;
                const bool wasEmpty = fill_ == 0;
                if (data) {
                    std::memcpy(target, content.data() + at, uint64_t{piece} * kSectorSize);
                    at += uint64_t{piece} * kSectorSize;
                } else {
                    std::memset(target, 0, uint64_t{piece} * kSectorSize);
                }
                fill_ += piece;
                left -= piece;
                const bool skip = !data && zeroSkip_ && (piece >= kDiskMaxZeroRun || wasEmpty);
                if (skip || fill_ == kDiskBufferSectors || currentSector_ + fill_ == capacity_) {
                    if (!Flush(skip ? piece : 0)) {
                        return -1;
                    }
                }
                if (!ReportProgress(&deadline, progress)) {
                    return -1;
                }
            }
        }
        ZevkLogDebug("returning %Id bytes of data, leftover = %d", content.size(), fill_);
        return static_cast<int64_t>(content.size());
    }

    // How a pass over the allocation bitmap ended.
    enum class DeltaFill { More, Full, TimedOut };

    static constexpr const char* kDeltaRead = "ZevkFileDeltaDskReadData";

    static void StoreDeltaRecord(MutableByteView out, size_t at, uint64_t start, uint64_t sectors) {
        Store32(out, at, kDiskRecordMagic);
        Store32(out, at + 4, 0);
        Store64(out, at + 8, start);
        Store64(out, at + 16, sectors);
    }

    // The largest chunk, at most the one asked for, of which a record fits `bufferSize`.
    uint64_t FitDeltaChunk(size_t bufferSize) {
        uint64_t chunk = std::max<uint64_t>(chunkSize_, 1);
        while (chunk > 1 && chunk * kSectorSize + kRecordHeader > bufferSize) {
            chunk /= 2;
        }
        if (chunk != chunkSize_) {
            // The bitmap was asked for in chunks of another size.
            bitmap_.reset();
            chunkSize_ = chunk;
        }
        return chunk;
    }

    // Asks the disk which chunks from the current sector hold data.
    bool FetchAllocationBitmap(uint64_t chunk) {
        bitmap_.reset();
        const uint64_t chunksLeft = (capacity_ - currentSector_ + chunk - 1) / chunk;
        const auto bits = static_cast<uint32_t>(std::min<uint64_t>(kMaxBitmapBits, chunksLeft));
        ZevkLogDebug("%s: Getting new allocation bitmap, sector offset 0x%I64x, max bitmap size 0x%I64x", kDeltaRead,
                     currentSector_, bits);
        BitVector chunks;
        AllocatedChunksRequest request;
        request.chunkSize = chunk;
        request.startSector = currentSector_;
        request.maxChunks = bits;
        lastError_ = DiskLib_GetAllocatedSectorChunksInRange(*disk_, request, &chunks);
        if (!lastError_.ok()) {
            ZevkLogError("%s: Failed to get allocated sector chunks at sector offset 0x%I64x, bvSize 0x%I64x",
                         kDeltaRead, currentSector_, bits);
            return false;
        }
        bitmap_ = std::move(chunks);
        bitmapPosition_ = 0;
        return true;
    }

    // Appends a record for each run of allocated chunks left in the bitmap, while they fit and time remains.
    bool FillFromBitmap(MutableByteView out, uint64_t chunk, uint64_t deadline, size_t* used, DeltaFill* fill) {
        while (bitmapPosition_ < bitmap_->numBits()) {
            if (Hostinfo_SystemTimerNS() >= deadline) {
                ZevkLogDebug("%s: (2) exceeded timeout of %I64u while reading data", kDeltaRead, kDeadlineNs);
                *fill = DeltaFill::TimedOut;
                return true;
            }
            const std::optional<BitRun> run = bitmap_->NextRun(bitmapPosition_, true);
            if (!run) {
                currentSector_ = std::min(capacity_, currentSector_ + (bitmap_->numBits() - bitmapPosition_) * chunk);
                bitmapPosition_ = bitmap_->numBits();
                return true;
            }
            const size_t room = out.size() - *used;
            if (room < kRecordHeader + chunk * kSectorSize) {
                *fill = DeltaFill::Full;
                return true;
            }
            uint64_t take = run->length;
            const uint64_t fits = (room - kRecordHeader) / (chunk * kSectorSize);
            if (take > fits) {
                take = fits;
                *fill = DeltaFill::Full;
            }
            currentSector_ += (run->start - bitmapPosition_) * chunk;
            // The last chunk may reach past a capacity that is no multiple of the chunk.
            const uint64_t sectors = std::min(take * chunk, capacity_ - currentSector_);
            StoreDeltaRecord(out, *used, currentSector_, sectors);
            ZevkLogDebug("%s: Read with sector offset = 0x%I64x, length = 0x%I64x", kDeltaRead, currentSector_,
                         sectors);
            lastError_ = disk_->Read(currentSector_, out.subspan(*used + kRecordHeader, sectors * kSectorSize));
            if (!lastError_.ok()) {
                ZevkLogError("%s: Read failed offset = 0x%I64x, length = 0x%I64x : %s (%d).", kDeltaRead,
                             currentSector_, sectors, DiskLib_Err2String(lastError_), lastError_.value());
                return false;
            }
            *used += kRecordHeader + sectors * kSectorSize;
            currentSector_ += sectors;
            bitmapPosition_ = run->start + static_cast<uint32_t>(take);
            if (*fill == DeltaFill::Full) {
                return true;
            }
        }
        return true;
    }

    // Records of the allocated chunks from the current sector. One that runs out of time before it finds any
    // sends an empty record, which tells the peer where it stands.
    int64_t ReadDeltaData(MutableByteView out) {
        if (out.size() < kRecordHeader + kSectorSize) {
            ZevkLogError("%s: Buf size of %Iu is too small", kDeltaRead, out.size());
            lastError_ = DiskLibError::Inval;
            return -1;
        }
        const uint64_t chunk = FitDeltaChunk(out.size());
        const uint64_t deadline = Hostinfo_SystemTimerNS() + kDeadlineNs;
        size_t used = 0;
        DeltaFill fill = DeltaFill::More;
        while (fill == DeltaFill::More && currentSector_ < capacity_) {
            if (Hostinfo_SystemTimerNS() >= deadline) {
                ZevkLogDebug("%s: (1) exceeded timeout of %I64u while reading data", kDeltaRead, kDeadlineNs);
                fill = DeltaFill::TimedOut;
                break;
            }
            if (!bitmap_ || bitmapPosition_ >= bitmap_->numBits()) {
                if (!FetchAllocationBitmap(chunk)) {
                    return -1;
                }
                if (bitmap_->numBits() == 0) {
                    currentSector_ = capacity_;
                    break;
                }
            } else {
                ZevkLogDebug("%s: Using cached allocation bitmap.", kDeltaRead);
            }
            if (!FillFromBitmap(out, chunk, deadline, &used, &fill)) {
                return -1;
            }
        }
        if (fill == DeltaFill::TimedOut && used == 0) {
            StoreDeltaRecord(out, 0, currentSector_, 0);
            used = kRecordHeader;
        }
        ZevkLogDebug("%s: Exiting, ret is 0x%Ix, curSector is 0x%I64x", kDeltaRead, used, currentSector_);
        return static_cast<int64_t>(used);
    }

    int64_t WriteDeltaData(ByteView content, const ZevkProgressCallback& progress) {
        static constexpr const char* kFunction = "ZevkFileDeltaDskWriteData";
        uint64_t deadline = Hostinfo_SystemTimerNS() + kDeadlineNs;
        size_t at = 0;
        while (at < content.size()) {
            if (content.size() - at < kRecordHeader) {
                return Malformed("a record header beyond the block");
            }
            const uint64_t start = Load64(content, at + 8);
            const uint64_t count = Load64(content, at + 16);
            at += kRecordHeader;
            if (count > (content.size() - at) / kSectorSize) {
                return Malformed("a record beyond the block");
            }
            if (start > capacity_ || count > capacity_ - start) {
                return Malformed("a record beyond the disk's end");
            }
            currentSector_ = start;
            if (count == 0) {
                ZevkLogDebug("%s: Getting a ZevkFileDeltaDiskHdr with 0 sectors. Skipping.", kFunction);
                continue;
            }
            ZevkLogDebug("Writing %I64u sectors, @ %I64u", count, start);
            lastError_ = disk_->Write(start, content.subspan(at, count * kSectorSize));
            if (!lastError_.ok()) {
                ZevkLogError("Write failed curSector = %I64u, numSectors = %I64u : %s (%d)", start, count,
                             DiskLib_Err2String(lastError_), lastError_.value());
                return -1;
            }
            at += count * kSectorSize;
            currentSector_ = start + count;
            if (!ReportProgress(&deadline, progress)) {
                return -1;
            }
        }
        return static_cast<int64_t>(content.size());
    }

    ZevkError Positioned(const char* function, const char* name, uint64_t offset, MutableByteView buffer,
                         ZevkIOCompletion completion, void* data, bool read) {
        if (offset % kSectorSize != 0 || buffer.size() % kSectorSize != 0) {
            ZevkLogError(offset % kSectorSize != 0 ? "%s: offset %I64d is not sector aligned"
                                                   : "%s: size %d is not sector aligned",
                         function, offset % kSectorSize != 0 ? offset : buffer.size());
            completion(data, ZevkError::InvalidArgument, 1);
            return ZevkError::InvalidArgument;
        }
        if (disk_ == nullptr) {
            completion(data, ZevkError::InvalidArgument, 1);
            return ZevkError::InvalidArgument;
        }
        const uint64_t sector = offset / kSectorSize;
        const DiskLibError error = read ? disk_->Read(sector, buffer) : disk_->Write(sector, buffer);
        if (!error.ok()) {
            ZevkLogDebug("%s: %s failed curSector = %I64d, nSectors = %I64d :%s (%d)", function, name, sector,
                         buffer.size() / kSectorSize, DiskLib_Err2String(error), error.value());
            lastError_ = error;
        }
        completion(data, error.ok() ? ZevkError::Success : ZevkError::DiskLib, error.value());
        return error.ok() ? ZevkError::Success : ZevkError::DiskLib;
    }

public:
    bool delta_;
    bool receiving_ = false;
    bool created_ = false;
    bool staged_ = false;  // made under the staging name, which it leaves at its close once it is complete
    // Held on the name it is made under from before the leftovers there are cleared until the disk has taken its
    // name or is deleted: another receive of that name then neither clears what this one makes nor makes it too.
    std::unique_ptr<FileLockToken> claim_;
    // It replaces the disk at its final name at its close, once it is complete; that disk's files then go by the
    // second name of its descriptor.
    bool replacing_ = false;
    std::vector<std::string> oldFiles_;  // the extent files of the disk that it replaces
    bool complete_ = false;              // all of it is written
    bool zeroSkip_ = false;
    bool metadataDone_ = false;
    bool sawMetadata_ = false;
    bool entriesDone_ = false;                                       // all of the peer's entries have come
    std::optional<std::pair<std::string, std::string>> peerDigest_;  // its digest entry, kept until then
    ZevkTransferFlags flags_;
    DiskLibHandlePtr disk_;
    DiskLibError lastError_ = kSuccess;
    std::string path_;
    std::string finalPath_;  // of a disk that this open made
    ZevkOpenParams params_;
    uint64_t capacity_ = 0;
    uint64_t spaceUsed_ = 0;
    int32_t hwVersion_ = -1;
    uint32_t cid_ = kUnknownCid;
    uint32_t parentCid_ = kUnknownCid;
    uint64_t currentSector_ = 0;
    Bytes buffer_;
    uint32_t reserved_ = 0;
    std::string refusal_;  // why the file was refused: the memory budget, a mapping, an old disk kept
    uint32_t fill_ = 0;
    uint64_t chunkSize_ = 0;
    std::optional<BitVector> bitmap_;
    uint32_t bitmapPosition_ = 0;
    // What the disk kind knows of the allocation, to skip what no link holds.
    bool allocationUnknown_ = false;
    uint64_t allocationChunk_ = 0;
    uint64_t allocationFirst_ = 0;
    std::optional<BitVector> allocation_;
};

bool IsLink(const std::string& path) {
    platform::FileStatus status;
    return !Failed(platform::GetLinkStatus(path, &status)) && status.kind == platform::FileKind::Link;
}

DiskLibError UnlinkFile(const std::string& path) {
    return Failed(File_UnlinkIfExists(path)) ? DiskLib_LastFailure() : kSuccess;
}

// Whether the disk at the staging name `staging`, open as `disk`, names only files that a receive under that name
// makes: extents beside it whose names begin with the name of the disk that it was to become, a tracking file and
// sidecars under the names that derive from one of the two. Its descriptor may have been written by anyone.
bool NamesOnlyStagedFiles(DiskLibHandle& disk, const DiskChainInfo& chain, const std::string& staging) {
    const std::string target = staging.substr(0, staging.size() - std::strlen(kStagingSuffix));
    const DiskLinkInfo& leaf = chain.leaf();
    const bool extentsOwn = std::ranges::all_of(
        leaf.extents, [&](const ExtentInfo& extent) { return DiskLib_OwnsExtent(staging, extent.fileName); });
    const bool trackingOwn =
        !leaf.changeTrackPath || leaf.changeTrackPath->empty() ||
        DiskLibMakePathRelativeToDisk(staging, *leaf.changeTrackPath) == DiskLib_BlockTrackMakeFileName(target);
    bool sidecarsOwn = DiskLibSidecarReinit(disk, true).ok();
    const DiskLibError listed =
        DiskLib_SidecarEnum(disk, [&](const std::string& key, const std::string& file, size_t, size_t) {
            sidecarsOwn = sidecarsOwn && (file == DiskLibSidecarMakeFileName(staging, key) ||
                                          file == DiskLibSidecarMakeFileName(target, key));
        });
    sidecarsOwn = sidecarsOwn && listed.ok();
    return extentsOwn && trackingOwn && sidecarsOwn;
}

// Clears what an earlier receive of a disk at `candidate` that failed or was killed left at its staging name, unless a
// live process holds it. A disk in one file is that file alone, which may already name the disk's final name; any
// other is deleted with the files that its descriptor names, which took their names from the staging disk's own. A
// receive killed before its descriptor was whole leaves extents that no descriptor names, and perhaps the temporary
// file of that descriptor; while no disk has the candidate's name they are the receive's own where they look as a
// receive leaves them, except for the files of `kept`: a disk that replaces another is made under a name that an
// earlier replacement may have given to that disk's extents. Another's file at one of those names keeps them all, and
// the receive then finds the name taken. A descriptor there that names other files is deleted alone.
void ClearLeftover(const std::string& candidate, const ZevkOpenParams& params, std::span<const std::string> kept) {
    const std::string staging = candidate + kStagingSuffix;
    const auto clearUnnamed = [&] {
        if (!File_Exists(candidate)) {
            (void)File_UnlinkIfExists(staging + "~");
            (void)Zevk_DiskLib_DeleteUnnamedExtents(params, candidate, staging, kept);
        }
    };
    if (!File_Exists(staging)) {
        clearUnnamed();
        return;
    }
    // Read only, so that the open itself rewrites no file that the descriptor names.
    DiskLibHandlePtr disk;
    const DiskLibError opened =
        DiskLib_Open(staging, OpenFlag::Lock | OpenFlag::NoIO | OpenFlag::ReadOnly, nullptr, &disk);
    if (opened == DiskLib_MakeErrorFromFileIO(FileIOResult::Lock)) {
        ZevkLogError("%s: '%s' is in use.", "ZevkFileDskCreate", DiskLibPrintableName(staging));
        return;
    }
    DiskLibInfo info;
    DiskChainInfo chain;
    bool known = opened.ok() && DiskLibGetInfoInt(*disk, PartitionListing::Skip, &info, &chain).ok();
    if (known && !DiskLibStagesOneFile(info.leafCreateType) && !NamesOnlyStagedFiles(*disk, chain, staging)) {
        ZevkLogError("%s: '%s' names files that no receive under its name makes; it goes alone.", "ZevkFileDskCreate",
                     DiskLibPrintableName(staging));
        known = false;
    }
    if (disk != nullptr) {
        (void)disk->Close();
    }
    ZevkLogDebug("%s: Clearing what an earlier receive left at '%s'.", "ZevkFileDskCreate",
                 DiskLibPrintableName(staging));
    const DiskLibError removed =
        known && !DiskLibStagesOneFile(info.leafCreateType) ? DiskLibUnlinkMade(staging, nullptr) : UnlinkFile(staging);
    if (!removed.ok()) {
        ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(staging), DiskLib_Err2String(removed),
                     removed.value());
    }
    // A descriptor that was written before its create type owns no extents in the eyes of the removal.
    clearUnnamed();
}

// An earlier receive that was killed may have left the second name of the old disk's descriptor or one file: a name of
// the disk at `path` still, or of a disk that was replaced already, whose files go now, its digest as `digest` says.
ZevkError DiskFile::ClearEarlierReplaced(const std::string& path, ReplacedDigest digest) {
    // A replacement under way holds the disk's name while the old descriptor has its second name, which then is
    // that replacement's to clear.
    std::unique_ptr<FileLockToken> held;
    if (File_Exists(path + kReplacedSuffix)) {
        lastError_ = DiskLibClaimName(path, &held);
        if (!lastError_.ok()) {
            return ZevkFileDskMapError(lastError_);
        }
    }
    if (const DiskLibError removed = DiskLibClearReplaced(path, digest); !removed.ok()) {
        ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(path + kReplacedSuffix),
                     DiskLib_Err2String(removed), removed.value());
        lastError_ = removed;
        return ZevkFileDskMapError(removed);
    }
    return ZevkError::Success;
}

// Reads what the disk at `path` is made of, to replace it: its kind and its files.
DiskLibError DiskFile::ReadOldDisk(const std::string& path, DiskLibInfo* info) {
    DiskLibHandlePtr old;
    DiskLibError error = DiskLib_Open(path, OpenFlag::Lock | OpenFlag::NoIO, nullptr, &old);
    if (!error.ok()) {
        return error;
    }
    error = DiskLib_GetInfo(*old, info);
    DiskLinkInfo link;
    if (error.ok()) {
        error = old->chain().leaf().GetInfo(&link);
    }
    for (const ExtentInfo& extent : link.extents) {
        oldFiles_.push_back(DiskLibMakePathRelativeToDisk(path, extent.fileName));
    }
    const DiskLibError closed = old->Close();
    return error.ok() ? closed : error;
}

// The disk at `path` that a received disk is to replace: it must be one that could be deleted now, and the layout it
// has says whether a second name keeps it until the new disk has its name.
ZevkError DiskFile::PrepareReplacement(const std::string& path, const ZevkOpenParams& params) {
    DiskLibInfo info;
    DiskLibError error = ReadOldDisk(path, &info);
    // The disk at `path` may be the one that an earlier receive made: a digest that came first for it is bound to it.
    const uint32_t cid = error.ok() ? info.cid : kUnknownCid;
    if (const ZevkError cleared = ClearEarlierReplaced(path, ReplacedDigestOf(params, path, cid)); Failed(cleared)) {
        return cleared;
    }
    if (error.ok() && !info.deletable) {
        error = DiskLibError::MarkedAsNoDelete;
    }
    if (!error.ok()) {
        ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(path), DiskLib_Err2String(error),
                     error.value());
        ZevkLogError("Failed to delete the existing file %s", DiskLibPrintableName(path));
        lastError_ = error;
        return ZevkFileDskMapError(error);
    }
    const DiskLibCreateType type = info.leafCreateType;
    // A disk in one file, whose name is its data's, is replaced by the rename alone.
    const bool oneFile =
        DiskLibStagesOneFile(type) || (type == DiskLibCreateType::LegacySparse && oldFiles_.size() == 1) ||
        type == DiskLibCreateType::VpcSparse || type == DiskLibCreateType::VpcFlat || type == DiskLibCreateType::Vhdx;
    // A descriptor that is a file of its own, whatever its extents, its devices or its mappings, keeps the old disk
    // by a second name; the old disk's own files go by that name once the new disk has taken the first.
    const bool ownDescriptor = std::none_of(oldFiles_.begin(), oldFiles_.end(), [&](const std::string& file) {
        return file == path || File_IsSameFile(file, path);
    });
    replacing_ = oneFile || (ownDescriptor && DescribesItsFiles(type));
    if (type == DiskLibCreateType::LegacySparse && !oneFile) {
        // Its later members are found through the name of its first one alone, which the new disk takes: a second
        // name of the first would lead to none of them, and they would outlive the disk.
        refusal_ = Str_Format(
            "The disk '%s' cannot be replaced safely: a legacy sparse disk of %u members finds its later members "
            "through its name alone. It is kept",
            DiskLibPrintableName(path), static_cast<uint32_t>(oldFiles_.size()));
        ZevkLogError("%s: %s.", "ZevkFileDskCreate", refusal_);
        oldFiles_.clear();
        lastError_ = DiskLibError::NotSupported;
        return ZevkFileDskMapError(lastError_);
    }
    if (!replacing_) {
        // The disk's files are found through more than its own name (an image bundle's descriptor, or a plug-in),
        // which a second name would not give; deleted first, it would be lost if the new disk never came.
        refusal_ = Str_Format(
            "The disk '%s' cannot be replaced safely: a disk of type '%s' is found through more "
            "than its own name. It is kept",
            DiskLibPrintableName(path), DiskLibCreateTypeName(type));
        ZevkLogError("%s: %s.", "ZevkFileDskCreate", refusal_);
        oldFiles_.clear();
        lastError_ = DiskLibError::NotSupported;
        return ZevkFileDskMapError(lastError_);
    }
    return ZevkError::Success;
}

// The new disk's descriptor takes the old one's name in one rename, so that one of the two disks is there at every
// moment. The old descriptor, or the one file of the old disk, keeps a second name until then, by which the old disk's
// companions, digest and other files are deleted after: before the new disk's own companions arrive under the same
// names, where, left, they would pass as the new disk's. A kill on the way leaves that name to the next attempt.
ZevkError DiskFile::Replace(bool oneFile) {
    const std::string replaced = finalPath_ + kReplacedSuffix;
    // Held until the old disk is cleared, so that no other replacement of the disk gives the second name to the disk
    // or clears it meanwhile.
    std::unique_ptr<FileLockToken> held;
    DiskLibError error = DiskLibClaimName(finalPath_, &held);
    if (error.ok() && Failed(platform::Link(finalPath_, replaced))) {
        error = DiskLib_LastFailure();
    }
    if (error.ok() && Failed(File_Rename(path_, finalPath_))) {
        error = DiskLib_LastFailure();
        (void)File_UnlinkIfExists(replaced);
    }
    if (!error.ok()) {
        ZevkLogError("%s: Failed to name disk '%s': %s (%d).", "ZevkFileDskClose", DiskLibPrintableName(finalPath_),
                     DiskLib_Err2String(error), error.value());
        if (oneFile) {
            // Its one file names the other disk's name, so that no discard may go by its descriptor.
            (void)File_UnlinkIfExists(path_);
        }
        lastError_ = error;
        return ZevkFileDskMapError(error);
    }
    const std::string directory = File_GetDirAndBase(finalPath_).directory;
    (void)platform::SyncDirectory(directory.empty() ? "." : directory);
    ZevkLogDebug("Overwrite flag is set, deleting existing file %s", DiskLibPrintableName(finalPath_));
    if (const DiskLibError removed = DiskLibClearReplaced(finalPath_, ReplacedDigestOf(params_, finalPath_, cid_));
        !removed.ok()) {
        // The new disk is whole at its name; the old one's files are only left over.
        ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(replaced),
                     DiskLib_Err2String(removed), removed.value());
    }
    return ZevkError::Success;
}

// A stream that no disk can be made of here: a size of part of a sector, or a mapping without a device to map.
ZevkError DiskFile::CheckReceivable(const ZevkOpenParams& params) {
    if (receiving_ && params.size % kSectorSize != 0) {
        // A disk's size is whole sectors; one made from less would lose the end of the peer's last sector.
        ZevkLogError("%s: The announced size %I64u is not a whole number of sectors.", "ZevkFileDskOpenDisk",
                     params.size);
        lastError_ = DiskLibError::Inval;
        return ZevkError::InvalidRequest;
    }
    if (receiving_ && !delta_ && flags_.Has(ZevkTransferFlag::RawDeviceMap) && !MapsDevice(params)) {
        // The stream of a mapping brings its metadata alone; without a device to map the disk would be zeros.
        refusal_ = "The disk is a mapping of a raw device, and no device is given to map here";
        ZevkLogError("%s: %s.", "ZevkFileDskOpenDisk", refusal_);
        lastError_ = DiskLibError::NotSupported;
        return ZevkError::NotSupported;
    }
    return ZevkError::Success;
}

// A received disk of a size is made, and `name` gets the name it was made under; one without a size is written
// into the disk at `path`, only when the caller allows it.
ZevkError DiskFile::MakeOrClaim(const std::string& path, const ZevkOpenParams& params, std::string* name) {
    if (receiving_ && params.size != 0) {
        return Create(path, params, name);
    }
    if (receiving_ && !flags_.Has(ZevkTransferFlag::Overwrite) && File_Exists(path)) {
        // Without a size nothing is made, and an existing disk is written only when the caller allows it.
        ZevkLogError("%s: Disk '%s' exists and the overwrite flag is not set.", "ZevkFileDskOpenDisk",
                     DiskLibPrintableName(path));
        return ZevkError::WouldOverwrite;
    }
    return ZevkError::Success;
}

// The open disk's capacity and the space that its bottom link uses; false, with the reason logged, when either
// cannot be had.
bool DiskFile::ReadSizes(const std::string& name) {
    DiskLibInfo info;
    lastError_ = DiskLib_GetInfo(*disk_, &info);
    if (lastError_.ok()) {
        capacity_ = info.capacity;
        lastError_ = DiskLib_BottomLinkSpaceUsed(*disk_, DigestSpace::Include, &spaceUsed_);
    }
    if (!lastError_.ok()) {
        ZevkLogError("%s: Failed to get size info for disk '%s': %s (%d).", "ZevkFileDskOpenDisk",
                     DiskLibPrintableName(name), DiskLib_Err2String(lastError_), lastError_.value());
        return false;
    }
    return true;
}

// The open disk's content ID, which a sent disk gives its destination; unknown when it cannot be read.
void DiskFile::ReadContentId(const std::string& name) {
    if (const DiskLibError error = DiskLib_GetContentID(*disk_, &cid_); !error.ok()) {
        ZevkLogError("%s: Failed to get content ID for disk '%s': %s (%d)", "ZevkFileDskOpenDisk",
                     DiskLibPrintableName(name), DiskLib_Err2String(error), error.value());
        cid_ = kUnknownCid;
    }
}

// A destination that no received disk may take: a remote disk, or, to be replaced, a link.
ZevkError DiskFile::CheckDestination(const std::string& path, const ZevkOpenParams& params) {
    // A remote disk lives with its server: made here, its connection string would name local files, password and
    // all, and the disk library's lines about them would log it.
    if (DiskLibIsConnectionString(path)) {
        ZevkLogError("%s: Cannot make the remote disk %s here.", "ZevkFileDskCreate", DiskLibPrintableName(path));
        lastError_ = DiskLibError::NotSupported;
        return ZevkFileDskMapError(lastError_);
    }
    // A link at the destination leads to some other disk, whose files a received disk never replaces.
    if (params.flags.Has(ZevkTransferFlag::Overwrite) && IsLink(path)) {
        ZevkLogError("%s: Cannot replace %s, a link to another file.", "ZevkFileDskCreate", DiskLibPrintableName(path));
        lastError_ = DiskLibError::FileExists;
        return ZevkFileDskMapError(lastError_);
    }
    return ZevkError::Success;
}

// With the overwrite flag, the disk at `path` is kept for the received one to replace once it is whole, or the
// overwrite is refused, changing nothing.
ZevkError DiskFile::MakeWay(const std::string& path, const ZevkOpenParams& params) {
    if (!params.flags.Has(ZevkTransferFlag::Overwrite) || !File_Exists(path)) {
        return ZevkError::Success;
    }
    if (!ZevkDiskLibStages(params)) {
        // A disk of the cluster file system is made at its name at once: the disk there would have to go before
        // anything arrived, and would be lost with a receive that failed.
        refusal_ = Str_Format(
            "The disk '%s' cannot be replaced safely: a disk of the cluster file system is made "
            "at its name at once. It is kept",
            DiskLibPrintableName(path));
        ZevkLogError("%s: %s.", "ZevkFileDskCreate", refusal_);
        lastError_ = DiskLibError::NotSupported;
        return ZevkFileDskMapError(lastError_);
    }
    return PrepareReplacement(path, params);
}

// Makes the disk at `path`, or at the first free name of its replacement or, with the unique-name flag, of the
// numbered names after it; `candidate` gets the name made.
ZevkError DiskFile::CreateUnderFreeName(const std::string& path, const ZevkOpenParams& params, std::string* candidate) {
    const size_t extensionAt = ExtensionPosition(path);
    const std::string extension = path.substr(extensionAt);
    // A disk that replaces another is made under a name of its own, which gives its files names that the other's
    // do not have; only its descriptor takes the other's name.
    const auto replacementName = [&](int counter) {
        return path.substr(0, extensionAt) + "-r" + std::to_string(counter + 1) + extension;
    };
    *candidate = replacing_ ? replacementName(0) : path;
    bool renamed = false;
    staged_ = ZevkDiskLibStages(params);
    for (int counter = 0;; ++counter) {
        claim_.reset();
        lastError_ = staged_ ? DiskLibClaimName(*candidate, &claim_) : kSuccess;
        if (lastError_.ok() && staged_ && (replacing_ || !File_Exists(*candidate))) {
            ClearLeftover(*candidate, params, oldFiles_);
        }
        if (lastError_.ok()) {
            lastError_ = staged_ ? Zevk_DiskLib_CreateStaged(params, *candidate, *candidate + kStagingSuffix)
                                 : Zevk_DiskLib_Create(params, *candidate);
        }
        if (lastError_.ok() || !NameTaken(lastError_)) {
            break;
        }
        if (replacing_ && counter + 1 < kReplacementNames) {
            *candidate = replacementName(counter + 1);
            continue;
        }
        if (!params.flags.Has(ZevkTransferFlag::UniqueName)) {
            if (params.flags.Has(ZevkTransferFlag::Overwrite)) {
                ZevkLogError("Failed to create the file with overwrite flag set.");
            }
            break;
        }
        *candidate = path.substr(0, extensionAt) + "_" + std::to_string(counter) + extension;
        renamed = true;
    }
    if (!lastError_.ok()) {
        claim_.reset();
        ZevkLogError("Failed to create disk %s: %s (%d).", DiskLibPrintableName(*candidate),
                     DiskLib_Err2String(lastError_), lastError_.value());
        return renamed ? ZevkError::WouldOverwrite : ZevkFileDskMapError(lastError_);
    }
    return ZevkError::Success;
}

ZevkError DiskFile::Create(const std::string& path, const ZevkOpenParams& params, std::string* name) {
    created_ = false;
    RETURN_IF_ERROR(CheckDestination(path, params));
    RETURN_IF_ERROR(MakeWay(path, params));
    std::string candidate;
    RETURN_IF_ERROR(CreateUnderFreeName(path, params, &candidate));
    created_ = true;
    params_ = params;
    finalPath_ = replacing_ ? path : candidate;
    const bool thickFlat = params.flags.Has(ZevkTransferFlag::Flat) && !params.flags.Has(ZevkTransferFlag::Thin);
    zeroSkip_ = !thickFlat;
    *name = staged_ ? candidate + kStagingSuffix : candidate;
    return ZevkError::Success;
}

class DiskFileOps final : public ZevkFileOps {
public:
    constexpr DiskFileOps(std::string_view name, bool delta) : ZevkFileOps(name), delta_(delta) {}

    ZevkError Open(const std::string& path, const char* passPhrase, const ZevkOpenParams& params,
                   std::unique_ptr<ZevkFile>* file, std::string* localName) const override {
        auto disk = std::make_unique<DiskFile>(delta_);
        uint32_t kindFlags = 0;
        if (delta_) {
            kindFlags = params.wholeDiskAsDelta ? kDiskOpenFlags : kDeltaOpenFlags;
        } else {
            kindFlags = params.openOverride != nullptr ? params.openOverride->access : kDiskOpenFlags;
        }
        ZevkError error = disk->OpenCommon(path, passPhrase, params, kindFlags, localName);
        if (!Failed(error)) {
            error = delta_ ? disk->FinishDeltaOpen(params) : disk->FinishDiskOpen();
        }
        *file = std::move(disk);
        return error;
    }

    ZevkError Delete(const std::string& path) const override {
        if (const DiskLibError error = DiskLib_Unlink(path, nullptr); !error.ok()) {
            ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(path), DiskLib_Err2String(error),
                         error.value());
            return ZevkFileDskMapError(error);
        }
        return ZevkError::Success;
    }

    // The ordinary delete would take the lock, whose member file a full or failing file system refuses, and leave
    // the half-made disk. A disk that never took its name is deleted at its staging name.
    ZevkError Discard(const std::string& path) const override {
        const std::string staging = path + kStagingSuffix;
        if (!File_Exists(staging)) {
            return DiscardMade(path);
        }
        // A staged descriptor may already name the disk's own name, which is another's when it is taken: then the
        // staging file alone goes, by its own name, as it does when its descriptor cannot be read.
        if (!File_Exists(path) && !Failed(DiscardMade(staging))) {
            DiskLibDropMadeRecord(DiskLibMadeRecordPath(staging));
            return ZevkError::Success;
        }
        if (Failed(File_UnlinkIfExists(staging))) {
            const DiskLibError error = DiskLib_LastFailure();
            ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(staging),
                         DiskLib_Err2String(error), error.value());
            return ZevkFileDskMapError(error);
        }
        DiskLibDropMadeRecord(DiskLibMadeRecordPath(staging));
        return ZevkError::Success;
    }

    std::string ErrToString(uint64_t errorNumber) const override {
        return DiskLib_Err2String(DiskLibError::FromValue(static_cast<MorvantileDiskLibError>(errorNumber)));
    }

    ZevkError PrepareForBindingChange(const std::string& path, void* hint,
                                      const ZevkProgressCallback& progress) const override {
        ZevkObjProgress record{0, kPercentComplete, progress};
        const std::string_view hintText = hint != nullptr ? static_cast<const char*>(hint) : "";
        if (const DiskLibError error = DiskLib_WendryHintBegin(path, hintText,
                                                               [&record](uint64_t done, uint64_t total) {
                                                                   record.done = total == 0
                                                                                     ? kPercentComplete
                                                                                     : std::min<uint64_t>(done, total) *
                                                                                           kPercentComplete / total;
                                                                   return ZevkObjProgressCbWrapper(&record);
                                                               });
            !error.ok()) {
            ZevkLogError("%s: Failed to send begin hint on file '%s'. Error: %s", "ZevkFileDskPrepare",
                         DiskLibPrintableName(path), DiskLib_Err2String(error));
            return ZevkFileDskMapError(error);
        }
        if (const DiskLibError error = DiskLib_WendryHintComplete(path); !error.ok()) {
            ZevkLogError("%s: Failed to send complete hint on file '%s'. Error: %s", "ZevkFileDskPrepare",
                         DiskLibPrintableName(path), DiskLib_Err2String(error));
            return ZevkFileDskMapError(error);
        }
        return ZevkError::Success;
    }

private:
    static ZevkError DiscardMade(const std::string& path) {
        if (const DiskLibError error = DiskLibUnlinkMade(path, nullptr); !error.ok()) {
            ZevkLogError("Failed to delete disk '%s': %s (%d).", DiskLibPrintableName(path), DiskLib_Err2String(error),
                         error.value());
            return ZevkFileDskMapError(error);
        }
        return ZevkError::Success;
    }

    bool delta_;
};

constinit const DiskFileOps diskFileOps("disk", false);
constinit const DiskFileOps deltaDiskFileOps("delta disk", true);

}  // namespace

const ZevkFileOps& ZevkDiskFileOps() {
    return diskFileOps;
}

const ZevkFileOps& ZevkDeltaDiskFileOps() {
    return deltaDiskFileOps;
}

void ZevkRegisterDiskKinds() {
    ZevkFile_RegisterDiskKinds(&diskFileOps, &deltaDiskFileOps);
    ZevkFile_RegisterDiskSupport(&ZevkDiskLibSupport());
}

}  // namespace morvantile
