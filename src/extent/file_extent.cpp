/*
 * Turns the quoted name in a descriptor line into a path and back, and runs the file behind an
 * extent from open to close. ExtentFile owns the object handle and turns object library errors
 * into DiskLibError, while FileExtent answers the extent operations through the ExtentFile it
 * holds. The handle is filled by a successful Open; closing, polling and FileExtent::Sync check
 * for that first, but reads, writes and size calls go straight to the handle. The style given at
 * construction supplies the log wording and decides which open failures are retried and which
 * close failures count.
 */
#include "extent/file_extent.h"

#include "base/format.h"
#include "base/log.h"
#include "extent/disk_name.h"
#include "extent/encryption.h"
#include "extent/error_conversion.h"
#include "extent/object.h"
#include "extent/settings.h"
#include "file/path.h"

namespace morvantile {
namespace {

// A URL is tested first, so the Buffered flag makes no difference to it.
std::string_view ManagerFor(std::string_view path, OpenFlags flags) {
    if (DiskLibIsHttpUrl(path)) {
        return kDiskLibSettings.httpManager;
    }
    return flags.Has(OpenFlag::Buffered) ? kDiskLibSettings.bufferedManager : kDiskLibSettings.unbufferedManager;
}

}  // namespace

std::optional<std::string_view> ExtentLineQuotedName(std::string_view line) {
    const size_t opening = line.find('"');
    const size_t closing = line.rfind('"');
    // In `RW 8 FLAT "a.bin" 0` the quotes are at 10 and 16, so this takes 5 characters from 11.
    // With one quote both searches find the same place, and with none both give npos, so equality
    // covers both cases. An empty pair of quotes yields an empty name, not nullopt. The result
    // points into `line`, which must outlive it.
    return opening != closing ? std::optional(line.substr(opening + 1, closing - opening - 1)) : std::nullopt;
}

std::optional<std::string> ExtentLineQuotedPath(std::string_view line, std::string_view directory) {
    const std::optional<std::string_view> name = ExtentLineQuotedName(line);
    return name ? std::optional(DiskLibResolveStoredName(directory, *name)) : std::nullopt;
}

std::string ExtentLineName(std::string_view path, std::string_view directory) {
    PathParts parts = File_GetDirAndBase(path);
    // The comparison is textual and ignores only trailing separators of `directory`. With
    // directory "/vm/", "/vm/a.bin" becomes "a.bin", while "/vm/sub/a.bin" is kept whole.
    return parts.directory == File_StripTrailingSeparators(directory) ? std::move(parts.base) : std::string(path);
}

std::string NewExtentLineName(const DiskLibExtentCreateParam& param, std::string_view directory) {
    const std::string& name = param.CreatedName();
    if (DiskLibIsHttpUrl(name) || !ObjLib_IsDefaultObjType(name)) {
        return name;
    }
    // The file was made relative to the working directory, but its line will be read relative to the descriptor's.
    return ExtentLineName(File_FullPath(name).value_or(name), File_FullPath(directory).value_or(""));
}

DiskLibError ReportFailedOpen(const ExtentFileStyle& style, std::string_view name, std::string_view step,
                              DiskLibError error, std::string_view reason) {
    Log("%s: \"%s\" : failed to %s (%d): %s%s\n", style.tag, DiskLibPrintableName(name), step, error.value(), reason,
        style.openFailureEnd);
    return error;
}

// Makes at most two attempts, and the caller gets the result of the last one. The second happens
// only when the first used the unbuffered manager.
DiskLibError ExtentFile::Open(OpenFlags flags, ObjLibObjClass objClass) {
    ObjLibOpenParams params{
        .path = path_,
        .flags = DiskLibOpenFlagsToObjLib(flags.Without(OpenFlag::NoIO)) | FileIOOpenFlag::Read | style_->extraFlags,
        .retries = flags.Has(OpenFlag::NoLockRetries) ? 0 : kDiskLibSettings.lockRetries,
        .manager = ManagerFor(path_, flags),
        .directory = directory_,
        .objClass = objClass,
    };
    ObjLibError error = ObjLib_Open(params, &object_);
    // Tested before the fallback, so an unregistered manager is logged and returned at once, even
    // if it was the unbuffered one.
    if (DiskLib_MakeErrorFromObjLib(error) == kManagerNotRegistered) {
        Log("%s: aiomgr '%s' not registered\n", style_->tag, params.manager);
    } else if (Failed(error) && params.manager == kDiskLibSettings.unbufferedManager &&
               !(style_->permissionFailureIsFinal && error.Is(FileIOResult::NoPermission))) {
        LogV(style_->fallbackIsWarning ? LogLevel::Warning : LogLevel::Info, "%s: %s\n",
             {FormatArg(style_->tag), FormatArg(style_->fallbackMessage)});
        params.manager = kDiskLibSettings.bufferedManager;
        // Everything but the manager is as in the first attempt, including flags and lock retries.
        error = ObjLib_Open(params, &object_);
    }
    return DiskLib_MakeErrorFromObjLib(error);
}

DiskLibError ExtentFile::Close() {
    if (!IsOpen()) {
        return kSuccess;
    }
    // Read before the close, which is handed the handle itself and may clear it; the log line
    // below still needs the id.
    const uint32_t id = object_.id();
    const ObjLibError error = ObjLib_Close(&object_);
    // Under onlySystemCloseFailuresCount, a System error other than InvalidBlock is reported and
    // the rest becomes kSuccess. A close that went well ends as kSuccess either way.
    const bool counts =
        !style_->onlySystemCloseFailuresCount || (error.errorClass() == ObjLibErrorClass::System &&
                                                  error.code() != static_cast<uint64_t>(SystemError::InvalidBlock));
    if (!counts) {
        return kSuccess;
    }
    if (Failed(error)) {
        Log("%s:%s: Failed to close objhandle %d: %s (%I64u)\n", style_->tag, style_->closeFunction, id,
            ObjLib_Err2String(error), error.value());
    }
    return DiskLib_MakeErrorFromObjLib(error);
}

DiskLibError ExtentFile::Read(uint64_t offset, MutableByteView buffer) const {
    return DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object_, buffer, offset));
}

DiskLibError ExtentFile::Write(uint64_t offset, ByteView data) const {
    return DiskLib_MakeErrorFromObjLib(ObjLib_Write(object_, data, offset));
}

DiskLibError ExtentFile::GetSize(uint64_t* bytes) const {
    return DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object_, bytes));
}

DiskLibError ExtentFile::Truncate(uint64_t bytes) const {
    return DiskLib_MakeErrorFromObjLib(ObjLib_Truncate(object_, bytes));
}

DiskLibError ExtentFile::Sync() const {
    return DiskLib_MakeErrorFromObjLib(ObjLib_Sync(object_));
}

void ExtentFile::StartWriteback(uint64_t offset, uint64_t length) const {
    ObjLib_StartWriteback(object_, offset, length);
}

void ExtentFile::ApplySyncHint(PerformanceHint hint) const {
    if (hint == PerformanceHint::AsyncIO || hint == PerformanceHint::SyncIO) {
        // Only a hint: an object that cannot follow it works as before.
        (void)ObjLib_ForceSyncMode(object_, hint == PerformanceHint::SyncIO);
    }
}

DiskLibError FileExtent::Close() {
    return file_.Close();
}

bool FileExtent::PollIO() {
    return file_.IsOpen() && ObjLib_Wait(file_.object());
}

// ExtentFile::Sync does not look whether the file is open, so the check is made here; a closed
// extent has nothing to flush and succeeds.
DiskLibError FileExtent::Sync() {
    return file_.IsOpen() ? file_.Sync() : kSuccess;
}

DiskLibError FileExtent::GetInfo(ExtentInfo* info) const {
    *info = {.fileName = file_.path(), .length = params_.length, .access = params_.access, .type = params_.type};
    // Asks by path and directory, not through the open handle. If it fails, the other fields of
    // `info` are already filled in.
    return DiskLib_MakeErrorFromObjLib(ObjLib_GetExtParams(file_.path(), file_.directory(), &info->objParams));
}

DiskLibError FileExtent::GetBackingInfo(ExtentBackingInfo* info) const {
    info->fileName = file_.path();
    return file_.GetSize(&info->size);
}

// Adds to `total` instead of setting it, so one total can be carried through several extents. When
// the size can't be read, `total` is left as it was.
DiskLibError FileExtent::GetSpaceUsed(DiskLinkSpaceUsed* total) const {
    ExtentBackingInfo backing;
    RETURN_IF_ERROR(GetBackingInfo(&backing));
    total->AddFile(backing.size);
    return kSuccess;
}

std::string FileExtent::GetQuotedFileName() const {
    return Str_Format("\"%s\"", ExtentLineName(file_.path(), file_.directory()));
}

// Changes only the remembered path. An open handle stays as it is, and the descriptor's directory
// is kept, so GetQuotedFileName judges the new path against the old directory.
DiskLibError FileExtent::SetFileName(const std::string& fileName) {
    file_.SetPath(fileName);
    return kSuccess;
}

DiskLibError FileExtent::FailOpen(DiskLibError error, std::string_view reason) const {
    return ReportFailedOpen(file_.style(), file_.path(), "open", error, reason);
}

}  // namespace morvantile
