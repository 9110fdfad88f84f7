/*
 * Serves disk extents whose sectors lie one after another in a plain file or on a drive, beginning
 * at a fixed offset. The format object parses an extent line, builds the extent and opens it;
 * opening checks the range, claims a drive's volumes and compares the extent with the real size.
 * After that a request is moved by adding the offset to its sector. Requests without memory are
 * first split by the holes the file system knows of, so that holes are passed on as zeros without
 * any transfer. For creation the same format object checks the parameters, adds up the space and
 * composes the line.
 */
#include "formats/flat/flat_extent.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "extent/device_facts.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/file_extent.h"
#include "file/drive.h"
#include "file/file.h"
#include "formats/flat/flat_create.h"
#include "formats/flat/flat_line.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kStyle{.tag = "DISKLIB-FLAT  ",
                                 .closeFunction = "FlatExtentClose",
                                 .fallbackIsWarning = false,
                                 .openFailureEnd = ".",
                                 .permissionFailureIsFinal = true,
                                 .onlySystemCloseFailuresCount = true};

// Empty for a file, and for a drive that has none.
std::string DeviceIdOf(const std::string& path) {
    return platform::IsDrive(path) ? platform::GetDriveUniqueId(path).value_or("") : "";
}

class FlatExtent final : public FileExtent {
public:
    FlatExtent(const ExtentOpenParams& params, const FlatLine& line, const std::string& directory, CryptoDataKeyRef key)
        : FileExtent(FlatExtentInterface(), params, ExtentFile(kStyle, line.name, directory)),
          key_(std::move(key)),
          offset_(line.offset),
          deviceId_(line.deviceId),
          isDrive_(!deviceId_.empty() || platform::IsDrive(line.name)) {}

    DiskLibError Open() {
        // The range is checked before any offset is added or turned into bytes, which the later
        // sums rely on.
        if (!RangeFits(offset_, params_.length, kMaxDiskSectors)) {
            return FailOpen(DiskLibError::InvalidDisk, kTooLarge);
        }
        // Without I/O a drive is neither claimed nor opened, and a length of zero stays zero.
        // Methods that need the open file ask file_.IsOpen() for this reason.
        if (isDrive_ && params_.flags.Has(OpenFlag::NoIO)) {
            return kSuccess;
        }
        // The volumes are claimed before the drive is opened, so a drive in use is refused without
        // having been opened.
        if (isDrive_) {
            RETURN_IF_ERROR(ClaimVolumes());
        }
        OpenFlags flags = params_.flags;
        if (params_.access == ExtentAccess::ReadOnly) {
            flags |= OpenFlag::ReadOnly;
        }
        if (const DiskLibError error = file_.Open(flags); Failed(error)) {
            return FailOpen(error, error == kManagerNotRegistered ? "aiomgr not registered" : "ObjLib_Open failed");
        }
        return FitToFile();
    }

    // Every sector is held. A piece that the link would only hand back is transferred here, a call shallower.
    void RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override {
        // Only a piece without memory can gain from knowing the holes. One with a buffer needs its
        // bytes moved in any case and is not split.
        if (piece.isLazy() && HolesReadAsZeros()) {
            ForwardByData(link, piece, token);
        } else {
            ForwardHeld(link, piece, token);
        }
    }

    // Transfers a piece that went through the link in ForwardHeld and is handed back to this
    // extent.
    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override { return TransferPiece(piece); }

    bool Locate(uint64_t sector, uint64_t count, ExtentPlace* place, bool*, bool*) override {
        // With a key the bytes in the file are not the disk's data, so no place is given for
        // reading them directly. Without one the answer covers all the sectors asked for, as they
        // lie in one run; the two flags are left untouched.
        if (key_ != nullptr || !file_.IsOpen()) {
            return false;
        }
        *place = {.sectors = count, .file = &file_, .fileSector = offset_ + sector};
        return true;
    }

    DiskLibError SetPerformanceHint(PerformanceHint hint) override {
        file_.ApplySyncHint(hint);
        // Only the destination of a clone is sized, and only if it is a file. A drive's size is
        // fixed.
        return hint == PerformanceHint::CloneTarget && !isDrive_ ? SizeEmptyFile() : kSuccess;
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        RETURN_IF_ERROR(FileExtent::GetInfo(info));
        info->type = ExtentType::Flat;
        return kSuccess;
    }

    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        *info = {file_.path(), params_.length * kSectorSize};
        return kSuccess;
    }

    std::string GetQuotedFileName() const override {
        // The line's own id comes first: without I/O the path was not looked up, and may by now be another drive's.
        return FlatExtentComposeLine({.name = ExtentLineName(file_.path(), file_.directory()),
                                      .offset = offset_,
                                      .deviceId = deviceId_.empty() ? DeviceIdOf(file_.path()) : deviceId_});
    }

    DiskLibError SetFileName(const std::string& fileName) override {
        // The id belongs to the drive at the old path. Once it is cleared, GetQuotedFileName looks
        // up the id for the new path instead of writing the old one next to it.
        if (fileName != file_.path()) {
            deviceId_.clear();
        }
        return FileExtent::SetFileName(fileName);
    }

private:
    DiskLibError TransferPiece(const IOVec& piece) const {
        const uint64_t sector = piece.startSector();
        // The extent's sector is turned into two numbers: its place in the file, and its number on
        // the disk, which goes with the key. With offset 128 and start 1000, sector 5 is file
        // sector 133 and disk sector 1005. WriteZeros in the creation pairs them the same way; if
        // the two differed, sectors written under a key there would not decrypt here.
        return file_.Transfer(piece, offset_ + sector, key_.get(), params_.start + sector);
    }

    void ForwardHeld(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) {
        // The link decides whether the piece may be transferred at once. If it may, the token is
        // completed here unless the result is Async, since such a transfer has yet to finish and
        // its bytes must not be counted now.
        if (!link.TransfersHeld(piece)) {
            link.Forward(*this, piece, token, PieceKind::Held);
        } else if (const DiskLibError result = TransferPiece(piece); result != DiskLibError::Async) {
            token.Complete(piece.numBytes(), result);
        }
    }

    // A hole of the file reads as zeros, unless the sectors are encrypted. A drive has no holes to tell of.
    bool HolesReadAsZeros() const { return key_ == nullptr && !isDrive_ && file_.IsOpen(); }

    // A piece without memory asks where the extent holds something, or writes zeros. The holes that the file system
    // tells of within the file are zeros already, so neither a survey nor a write of zeros needs to move their bytes:
    // a copy of a flat disk then costs what its data does, not what its capacity does. What lies past the end of the
    // file stays held, as the file system says nothing of it.
    void ForwardByData(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) {
        // Each pass splits at least one sector off the front of `rest`, so the loop ends. For
        // offset 0 and data in bytes 5000 to 9000, sectors 0 to 8 go on as zeroed and sectors 9 to
        // 17 as held, and the next pass asks from byte 9216.
        IOVec rest = piece;
        while (!rest.empty()) {
            const uint64_t sector = rest.startSector();
            const uint64_t at = (offset_ + sector) * kSectorSize;
            const FileIOStretch data = file_.FindData(at);
            // The start of the data is rounded down, so a sector that is part hole and part data
            // counts as data. Zero stands for no hole here, as it cannot exceed `sector`.
            const uint64_t holeEnd =
                data.start > at ? std::min(data.start / kSectorSize - offset_, rest.endSector()) : 0;
            if (holeEnd > sector) {
                link.Forward(*this, rest.Split(holeEnd - sector), token, PieceKind::Zeroed);
                continue;
            }
            // Nothing more is known of the file, or data begins here: up to the data's end, whole sectors of it.
            const uint64_t dataEnd =
                data.start == data.end || data.end == UINT64_MAX
                    ? rest.endSector()
                    : std::min(DivideRoundingUp(data.end, kSectorSize) - offset_, rest.endSector());
            // The end of the data is rounded up for the same reason. The maximum with sector + 1
            // keeps the split from being empty, which would repeat the same question for ever.
            ForwardHeld(link, rest.Split(std::max(dataEnd, sector + 1) - sector), token);
        }
    }

    static constexpr std::string_view kTooLarge = "Size of extent in descriptor file larger than real size";

    DiskLibError ClaimVolumes() {
        // The handle is kept in volumes_ for as long as the extent lives. The range is given in
        // bytes of the drive, so it starts at the extent's offset, not at zero.
        volumes_ = DismountHandle::DismountVolumes(file_.path(), offset_ * kSectorSize, params_.length * kSectorSize,
                                                   params_.diskName);
        if (volumes_ != nullptr) {
            return kSuccess;
        }
        // The drive is queried only for the number in the warning. If that fails too, its own
        // error is returned in place of RawDiskInUse.
        platform::DriveFacts drive;
        if (const SystemError error = platform::QueryDrive(file_.path(), &drive); Failed(error)) {
            return FailOpen(DiskLib_MakeErrorFromSystem(error), "Couldn't get device facts");
        }
        Warning(
            "DISKLIB-FLAT  : Open: Failed to dismount physical drive %u. Perhaps its volumes have open files on "
            "them?\n",
            drive.number);
        return FailOpen(DiskLibError::RawDiskInUse, "");
    }

    DiskLibError FitToFile() {
        uint64_t size = 0;
        if (isDrive_) {
            DiskFacts facts;
            if (const DiskLibError error = DeviceCreateHost_GetDiskFactsFromHandle(file_.object(), &facts);
                Failed(error)) {
                return FailOpen(error, "Couldn't get device facts");
            }
            // The capacity comes in sectors and is turned into bytes, so that drives and files
            // share the check below.
            size = facts.capacity * kSectorSize;
        } else if (const DiskLibError error = file_.GetSize(&size); Failed(error)) {
            return FailOpen(error, "Failed to get file size");
        }
        // Rounded down: a partial last sector does not count, so a file of 1000 bytes holds one
        // sector.
        const uint64_t sectors = size / kSectorSize;
        // An empty file is refused like any file that is short: what was written there would lie past its end, and
        // the disk would not open again. The library gives every flat file it makes its size as it makes it.
        if (!RangeFits(offset_, params_.length, sectors) && !params_.flags.Has(OpenFlag::AllowMissingExtents)) {
            return FailOpen(DiskLibError::InvalidDisk, kTooLarge);
        }
        // A length of zero means up to the end: with offset 100 and 1000 sectors in the file, the
        // extent gets 900. The comparison is still needed, since AllowMissingExtents lets a file
        // through that ends before the offset, and the subtraction would wrap.
        if (params_.length == 0 && sectors >= offset_) {
            params_.length = sectors - offset_;
        }
        return kSuccess;
    }

    DiskLibError SizeEmptyFile() const {
        // Logs a failure under the name of its step and converts the result either way, so that
        // both calls below can return it directly.
        const auto report = [](std::string_view step, ObjLibError error) {
            if (Failed(error)) {
                Log("DISKLIB-FLAT  : %s: failed to %s: %s (%I64u).\n", "FlatExtentSetPerformanceHint", step,
                    ObjLib_Err2String(error), error.value());
            }
            return DiskLib_MakeErrorFromObjLib(error);
        };
        uint64_t size = 0;
        RETURN_IF_ERROR(report("get size", ObjLib_GetSize(file_.object(), &size)));
        // Only a file without a single byte is sized; one that holds something keeps its size.
        if (size != 0) {
            return kSuccess;
        }
        // The size includes the offset: the extent's last sector has to lie within the file, and
        // the sectors before the extent become part of the hole.
        return report("truncate", ObjLib_Truncate(file_.object(), (offset_ + params_.length) * kSectorSize));
    }

    CryptoDataKeyRef key_;
    // Added to the extent's own sector numbers, which start at zero, wherever the file is
    // addressed.
    uint64_t offset_;  // in the file, in sectors
    // Empty for a file, or after the name has changed.
    std::string deviceId_;
    bool isDrive_;
    std::unique_ptr<DismountHandle> volumes_;
};

// Holds no state of its own, so one constant object serves all flat extents.
class FlatFormat final : public ExtentInterface {
public:
    constexpr FlatFormat() : ExtentInterface("flat") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view text, const std::string& directory,
                      const CryptoDataKeyRef& key, std::unique_ptr<Extent>* extent) const override {
        const std::optional<FlatLine> line = FlatExtentParseExtentLine(text, directory, params.flags);
        if (!line) {
            Log("DISKLIB-FLAT  : %s: FlatExtentParseExtentLine failed: extentLine \"%s\", descBasePath \"%s\": %s.\n",
                "FlatExtentOpen", DiskLibPrintableName(text), directory, DiskLib_Err2String(DiskLibError::InvalidDisk));
            return ReportFailedOpen(kStyle, text, "parse", DiskLibError::InvalidDisk, "");
        }
        auto flat = std::make_unique<FlatExtent>(params, *line, directory, key);
        // The caller's pointer is set only after a successful open. On failure the half-opened
        // extent is destroyed here, along with any claim on volumes.
        RETURN_IF_ERROR(flat->Open());
        *extent = std::move(flat);
        return kSuccess;
    }

    DiskLibError CheckCreateParams(const DiskLibExtentCreateParam& param) const override {
        if (!DiskLibAllocTypeIsKnown(param.allocate)) {
            Log("DISKLIB-FLAT  : Unknown allocation type %d for a flat extent.\n", param.allocate);
            return DiskLibError::Inval;
        }
        // Zeroing would write over what an existing file holds, which the creation never does, so
        // the combination is refused here.
        if (param.allocate == DiskLibAllocType::Zero && !param.create) {
            Log("DISKLIB-FLAT  : A flat extent in an existing file cannot be zeroed: '%s'.\n",
                DiskLibPrintableName(param.backingFile));
            return DiskLibError::Inval;
        }
        // FlatCommonExtentCreate compares only the length with the limit. The sum of offset and
        // length is bounded here, and the creation's byte positions depend on it.
        if (!RangeFits(param.backingFileOffset, param.length, kMaxDiskSectors)) {
            Log("DISKLIB-FLAT  : A flat extent of %I64u sectors at sector %I64u of its file lies past the largest "
                "disk.\n",
                param.length, param.backingFileOffset);
            return DiskLibError::Inval;
        }
        return kSuccess;
    }

    bool CheckCreateSpace(const DiskLibExtentCreateParam& param, DiskLibFsNeeds* needs) const override {
        // A drive takes no space in a file system and has no file size to be limited.
        if (platform::IsDrive(param.backingFile)) {
            return true;
        }
        uint64_t sectors = 1;
        if (param.allocate == DiskLibAllocType::Zero) {
            const uint64_t held = param.create ? 0 : File_GetSizeByPath(param.backingFile).value_or(0) / kSectorSize;
            sectors = param.length - std::min(held, param.length);
        }
        DiskLibFsSpaceAdd(param.backingFile, sectors, needs);
        // The file's size is what counts, including a hole below the extent: with offset 100 and
        // length 50 the volume has to allow a file of 150 sectors, or 76800 bytes.
        return DiskLibSupportsFileSize(param.backingFile, (param.backingFileOffset + param.length) * kSectorSize,
                                       /*askDirectory=*/param.create);
    }

    DiskLibError Create(DiskLibExtentCreateParam* param, const CryptoDataKeyRef& key, uint64_t start,
                        DiskLibProgress& progress) const override {
        return FlatCommonExtentCreate(param, key.get(), start, progress);
    }

    DiskLibError MakeExtentLine(const DiskLibExtentCreateParam& param, std::string_view directory,
                                std::string* line) const override {
        *line = Str_Format("FLAT %s\n", FlatExtentComposeLine({.name = NewExtentLineName(param, directory),
                                                               .offset = param.backingFileOffset,
                                                               .deviceId = DeviceIdOf(param.CreatedName())}));
        return kSuccess;
    }
};

// Extents keep a reference to this object, so it lives as long as the program.
constexpr FlatFormat kFlatFormat;

}  // namespace

const ExtentInterface& FlatExtentInterface() {
    return kFlatFormat;
}

}  // namespace morvantile
