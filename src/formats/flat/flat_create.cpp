/*
 * Creates the backing object of a flat extent, or takes an existing one, and brings it to the size
 * the extent needs. Objects on a store get their size in the request that makes them, while files
 * are made first and then opened and grown by the chosen allocation type. Two guards undo a
 * failure: one unlinks an object made here, the other cuts a file back to its former size. Name
 * and length in the caller's parameters are updated along the way, and later steps compute from
 * those updated values. Progress is counted in sectors of the extent and handed on in bytes.
 */
#include "formats/flat/flat_create.h"

#include <algorithm>

#include "base/log.h"
#include "base/scope_guard.h"
#include "extent/error_conversion.h"
#include "extent/file_extent.h"
#include "extent/made_record.h"
#include "extent/object.h"
#include "extent/settings.h"
#include "platform/drive.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kStyle{.tag = "DISKLIB-FLAT  ",
                                 .closeFunction = "FlatCommonExtentCreate",
                                 .fallbackIsWarning = false,
                                 .permissionFailureIsFinal = true};

// A digest on a Skein store takes whole units of this size.
constexpr uint64_t kSkeinDigestUnit = kMiB;

// One creation. Positions are sectors of the file.
class FlatCreation {
public:
    FlatCreation(DiskLibExtentCreateParam& param, const CryptoDataKey* key, uint64_t start, DiskLibProgress& progress)
        : param_(param), key_(key), start_(start), progress_(progress) {}

    DiskLibError Run() {
        // An existing object skips the guard below, so a failure here never unlinks a file that
        // this creation did not make.
        if (!param_.create) {
            return SizeObject();
        }
        RETURN_IF_ERROR(MakeObject());
        // Set up only after MakeObject has succeeded, so nothing is unlinked that was not made.
        // CreatedName is asked when the guard runs and thus follows a name changed by MakeObject.
        ScopeGuard discard([this] { (void)ObjLib_Unlink(param_.CreatedName(), {}, param_.directory); });
        RETURN_IF_ERROR(ObjLib_IsObjectStore(param_.objParams.type) ? FinishStoreObject() : SizeObject());
        discard.Dismiss();
        return kSuccess;
    }

private:
    DiskLibError MakeObject() {
        ObjLibCreateParams request{.path = param_.backingFile, .extParams = &param_.objParams};
        if (ObjLib_IsObjectStore(param_.objParams.type)) {
            const std::optional<int32_t> provisioning = DiskLibAllocTypeToObjLib(param_.allocate);
            if (!provisioning) {
                return DiskLibError::Inval;
            }
            request.size = param_.length * kSectorSize;
            request.provisioning = static_cast<uint32_t>(*provisioning);
            request.progress = StoreProgress();
        }
        RETURN_IF_ERROR(DiskLibCreateListedObject(&request, param_.madeRecord));
        // The making may answer with another path. This comparison has to precede the filling of
        // an empty backingFile: afterwards both would be equal and objectName would not be set.
        if (request.path != param_.backingFile) {
            param_.objectName = request.path;
        }
        if (param_.backingFile.empty()) {
            param_.backingFile = request.path;
        }
        // For Skein the length follows the size that came back in the request, so the caller sees
        // what the object really holds.
        if (param_.objParams.type == ObjLibObjType::Skein) {
            param_.length = request.size / kSectorSize;
        }
        return kSuccess;
    }

    // A store makes its objects at their full size. Only Skein reports progress while it does.
    DiskLibError FinishStoreObject() {
        // What Skein reported through StoreProgress is already counted, so only zero is added; for
        // another store the whole length is counted at once.
        return Advance(param_.objParams.type == ObjLibObjType::Skein ? 0 : param_.length);
    }

    DiskLibError SizeObject() {
        ExtentFile file(kStyle, param_.CreatedName(), param_.directory);
        // Unbuffered transfers have to match the volume's sector size, and the writes here can be
        // as small as one sector. A volume with 4096-byte sectors therefore gets a buffered open,
        // and so does one whose size is unknown, since UINT32_MAX fails the test.
        const bool unbuffered = FileIO_GetVolumeSectorSize(file.path()).value_or(UINT32_MAX) <= kSectorSize;
        if (const DiskLibError error = file.Open(unbuffered ? OpenFlags{} : OpenFlag::Buffered, ObjLibObjClass::VDisk);
            Failed(error)) {
            Log("DISKLIB-FLAT  : Failed to open '%s'\n", file.path());
            return error;
        }
        uint64_t sizeBefore = 0;
        if (const ObjLibError error = ObjLib_GetSize(file.object(), &sizeBefore); Failed(error)) {
            return Report("Unable to get extent size", error);
        }
        switch (ObjLib_ObjTypeOf(file.path())) {
            case ObjLibObjType::File: RETURN_IF_ERROR(GrowFile(file, sizeBefore)); break;
            case ObjLibObjType::Skein: RETURN_IF_ERROR(ResizeSkeinObject()); break;
            // Other stores have nothing to resize here, so the whole length counts as done.
            default: RETURN_IF_ERROR(Advance(param_.length)); break;
        }
        return file.Close();
    }

    // The extent takes the sectors [backingFileOffset, backingFileOffset + length) of its file, which reaches the end
    // of them however little it held before: sectors below the extent that the file lacks stay a hole.
    DiskLibError GrowFile(const ExtentFile& file, uint64_t sizeBefore) {
        // Armed before the first change of size. Any early return below cuts the file back to
        // sizeBefore bytes, including a partial last sector.
        ScopeGuard restore([&] {
            if (const ObjLibError error = ObjLib_Truncate(file.object(), sizeBefore); Failed(error)) {
                (void)Report("Unable to truncate extent", error);
            }
        });
        const uint64_t end = FileEnd();
        // Whole sectors that the file covers, capped at the extent's end. A file of 1000 bytes
        // gives 2, and the truncation below pads it to 1024 bytes; a file that reaches past the
        // end gives the end itself and is not shortened.
        const uint64_t held = std::min(DivideRoundingUp(sizeBefore, kSectorSize), end);
        if (held * kSectorSize > sizeBefore) {
            // A last sector that is only partly there is filled up, not written over.
            RETURN_IF_ERROR(file.Truncate(held * kSectorSize));
        }
        switch (param_.allocate) {
            case DiskLibAllocType::OnDemand: RETURN_IF_ERROR(AllocateOnDemand(file, held)); break;
            case DiskLibAllocType::Scrubbed:
            case DiskLibAllocType::ObjectStore:
            case DiskLibAllocType::Zero: RETURN_IF_ERROR(Preallocate(file, held)); break;
            default: break;
        }
        restore.Dismiss();
        return kSuccess;
    }

    // Writing the last sector gives the file its size and leaves the rest a hole. A clone's destination, which the copy
    // is about to fill, takes its size without a write.
    DiskLibError AllocateOnDemand(const ExtentFile& file, uint64_t held) {
        // A file that already reaches the end is left alone. Otherwise one zero sector is written
        // at FileEnd() - 1, which under a key is encrypted like any other.
        if (held < FileEnd()) {
            RETURN_IF_ERROR(param_.cloneTarget ? file.Truncate(FileEnd() * kSectorSize)
                                               : WriteZeros(file, FileEnd() - 1, 1));
        }
        return Advance(param_.length);
    }

    DiskLibError Preallocate(const ExtentFile& file, uint64_t held) {
        const uint64_t end = FileEnd();
        // The first sector to allocate: past what the file holds, but not below the extent. With
        // offset 100 and length 50, a file of 120 sectors gives 120, and 20 sectors count as done.
        // A file of 30 gives 100, nothing counts as done, and the truncation below makes sectors
        // 30 to 99 a hole.
        const uint64_t first = std::max(held, param_.backingFileOffset);
        RETURN_IF_ERROR(Advance(first - param_.backingFileOffset));
        if (held < first) {
            RETURN_IF_ERROR(file.Truncate(first * kSectorSize));
        }

        // Under a key, space that was merely reserved would not read as zeros.
        const DiskLibError reserved = key_ == nullptr ? Reserve(file, first) : DiskLibError::NotSupported;
        // A lack of space is final, as writing zeros would meet it too. Any other failure of the
        // reservation only means that the loop below writes the zeros itself.
        if (reserved == DiskLibError::NoSpace) {
            return reserved;
        }
        // After a successful reservation the loop writes nothing and only counts progress. If the
        // file already reaches the end, first equals end and the loop does not run.
        for (uint64_t sector = first; sector < end; sector += kDiskLibSettings.zeroFillChunk) {
            const uint64_t count = std::min(kDiskLibSettings.zeroFillChunk, end - sector);
            if (Failed(reserved)) {
                RETURN_IF_ERROR(WriteZeros(file, sector, count));
            }
            RETURN_IF_ERROR(Advance(count));
        }
        return kSuccess;
    }

    DiskLibError Reserve(const ExtentFile& file, uint64_t first) const {
        const auto allocate = [&](const platform::File& handle) {
            return handle.Allocate(first * kSectorSize, (FileEnd() - first) * kSectorSize);
        };
        return DiskLib_MakeErrorFromObjLib(ObjLib_Ioctl(file.object(), {.control = allocate}));
    }

    // The caller keeps count within the shared zero buffer, which first() does not extend.
    // `sector` counts from the start of the file, while the number passed with the key counts on
    // the disk: with start 1000 and offset 100, file sector 149 is disk sector 1049.
    DiskLibError WriteZeros(const ExtentFile& file, uint64_t sector, uint64_t count) const {
        const IOVec zeros = IOVec::ForWrite(sector, DiskLibZeroBuffer().first(count * kSectorSize));
        return file.Transfer(zeros, sector, key_, start_ + sector - param_.backingFileOffset);
    }

    DiskLibError ResizeSkeinObject() {
        const uint64_t wanted = param_.length * kSectorSize;
        const ObjLibObjClass objClass = param_.objParams.objClass;
        // A digest of 3000 sectors is 1536000 bytes and grows to 2 MiB, which is 561152 bytes of
        // padding. param_.length then becomes 4096, so that the caller records the size the object
        // is given.
        const uint64_t size = objClass == ObjLibObjClass::Digest ? RoundUp(wanted, kSkeinDigestUnit) : wanted;
        if (size != wanted) {
            Log("DISKLIB-FLAT  : %s: Adding %I64u bytes of padding to resize of digest Skein\n",
                "FlatCommonExtentCreate", size - wanted);
            param_.length = size / kSectorSize;
        }
        const ObjLibError error = ObjLib_TruncateByObjID(param_.CreatedName(), size, objClass, StoreProgress());
        // StoreProgress has counted the sectors during the resize, so nothing is added here.
        return Failed(error) ? Report("ObjLib_TruncateByObjID failed", error) : Advance(0);
    }

    // Passes on what a store reports of one operation.
    ObjLibProgress StoreProgress() {
        // The store reports running totals, whereas Advance takes steps. `reported` lives in the
        // callback, so each operation starts from zero, and the maximum keeps a total that falls
        // back from wrapping round: totals of 1000, 3000 and 2048 bytes advance by 1, 4 and 0
        // sectors. The callback answers false when Advance fails.
        return [this, reported = uint64_t{0}](uint64_t done, uint64_t /*total*/) mutable {
            const uint64_t sectors = std::max(done / kSectorSize, reported);
            return Advance(sectors - std::exchange(reported, sectors)).ok();
        };
    }

    uint64_t FileEnd() const { return param_.backingFileOffset + param_.length; }

    DiskLibError Advance(uint64_t sectors) { return progress_.Advance(sectors * kSectorSize); }

    static DiskLibError Report(std::string_view what, ObjLibError error) {
        Log("DISKLIB-FLAT  : %s: %s (%I64u)\n", what, ObjLib_Err2String(error), error.value());
        return DiskLib_MakeErrorFromObjLib(error);
    }

    DiskLibExtentCreateParam& param_;
    const CryptoDataKey* key_;
    uint64_t start_;
    DiskLibProgress& progress_;
};

}  // namespace

DiskLibError FlatCommonExtentCreate(DiskLibExtentCreateParam* param, const CryptoDataKey* key, uint64_t start,
                                    DiskLibProgress& progress) {
    if (param->length > kMaxDiskSectors) {
        return DiskLibError::Inval;
    }
    // A drive has nothing to be made or sized, so its whole length counts as done at once.
    if (platform::IsDrive(param->backingFile)) {
        return progress.Advance(param->length * kSectorSize);
    }
    return FlatCreation(*param, key, start, progress).Run();
}

}  // namespace morvantile
