// What the formats that keep an extent in one file do alike: finding the file, opening it, and moving its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io_vec.h"
#include "extent/encryption.h"
#include "extent/error_conversion.h"
#include "extent/extent.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// The text between the first and the last double quote of an extent line; nothing when it has fewer than two.
std::optional<std::string_view> ExtentLineQuotedName(std::string_view line);

// That name as a path, for a descriptor in `directory`.
std::optional<std::string> ExtentLineQuotedPath(std::string_view line, std::string_view directory);

// The name under which a descriptor in `directory` stores `path`: its last component when it lies there, else all.
std::string ExtentLineName(std::string_view path, std::string_view directory);

// The same for an extent that was just created, whose path may be relative to the working directory.
std::string NewExtentLineName(const DiskLibExtentCreateParam& param, std::string_view directory);

// What an open answers for a URL, unless a manager for URLs has been registered.
inline constexpr DiskLibError kManagerNotRegistered{DiskLibError::IOMgr,
                                                    static_cast<uint32_t>(AIOMgrErrorKind::InvalidManager)};

// How a format opens its files and speaks of them in the log. Each has one, `constexpr`.
struct ExtentFileStyle {
    std::string_view tag;  // the start of its log lines, up to the colon: "DISKLIB-FLAT  "
    std::string_view closeFunction;
    std::string_view fallbackMessage = "Opening unbuffered failed; trying Simple";
    bool fallbackIsWarning = true;
    std::string_view openFailureEnd;  // what follows the reason in the report of a failed open
    FileIOOpenFlags extraFlags;
    // Whether a refused permission ends the open, where other kinds try the page cache after any failure.
    bool permissionFailureIsFinal = false;
    // Whether a failed close counts only when the system refused it, and then not for an invalid block; other failures
    // of the close are ignored.
    bool onlySystemCloseFailuresCount = false;
};

// Logs that the extent `name` failed to `step` ("open", "parse"), and returns `error`.
DiskLibError ReportFailedOpen(const ExtentFileStyle& style, std::string_view name, std::string_view step,
                              DiskLibError error, std::string_view reason);

// The file, drive or object of an extent. It starts out closed, and closes itself.
class ExtentFile {
public:
    ExtentFile(const ExtentFileStyle& style, std::string path, std::string directory)
        : style_(&style), path_(std::move(path)), directory_(std::move(directory)) {}

    const ExtentFileStyle& style() const { return *style_; }
    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }  // of the descriptor
    const ObjLibHandle& object() const { return object_; }
    bool IsOpen() const { return static_cast<bool>(object_); }

    // Opens it for reading even under `NoIO`, since headers must be read, and for writing unless `ReadOnly`. It is
    // opened past the page cache unless `flags` ask otherwise or that fails.
    DiskLibError Open(OpenFlags flags, ObjLibObjClass objClass = ObjLibObjClass::Invalid);

    // Logs a failure that counts. Closing a closed file succeeds.
    DiskLibError Close();

    // Takes note of a rename.
    void SetPath(std::string path) { path_ = std::move(path); }

    // Bytes as they are stored, at a byte offset. A read fails unless all of it lies in the file.
    DiskLibError Read(uint64_t offset, MutableByteView buffer) const;
    DiskLibError Write(uint64_t offset, ByteView data) const;

    // Transfers the piece's memory from or to `fileSector` on; its own start sector is not looked at. With a key it
    // is encrypted as the sectors of the disk from `diskSector` on.
    // In the header, since every transfer of a file extent passes here.
    DiskLibError Transfer(const IOVec& piece, uint64_t fileSector, const CryptoDataKey* key = nullptr,
                          uint64_t diskSector = 0) const {
        if (key == nullptr) {
            // What DiskLibEncryptedRWv does without a key, in no frame of its own.
            const ObjLibError error =
                ObjLib_TransferExact(object_, piece.entries(), !piece.isRead(), fileSector * kSectorSize);
            return error.ok() ? kSuccess : DiskLib_MakeErrorFromObjLib(error);
        }
        return DiskLibEncryptedRWv(key, object_,
                                   {.entries = piece.entries(),
                                    .write = !piece.isRead(),
                                    .offset = fileSector * kSectorSize,
                                    .firstSector = diskSector});
    }

    DiskLibError GetSize(uint64_t* bytes) const;
    DiskLibError Truncate(uint64_t bytes) const;
    DiskLibError Sync() const;
    // Starts writing the range to stable storage without waiting: only a hint, for a file that will be synced.
    void StartWriteback(uint64_t offset, uint64_t length) const;
    // The first stretch of bytes at or after `offset` that may hold something other than zeros; all from `offset` on
    // where the file cannot tell.
    FileIOStretch FindData(uint64_t offset) const { return ObjLib_FindData(object_, offset); }

    // Follows the hints about asynchronous I/O, and ignores the others.
    void ApplySyncHint(PerformanceHint hint) const;

private:
    const ExtentFileStyle* style_;
    std::string path_;
    std::string directory_;
    ObjLibHandle object_;
};

// An extent in one file, with the operations that follow from that. A format overrides those in which it differs.
class FileExtent : public Extent {
public:
    DiskLibError Close() override;
    bool PollIO() override;
    DiskLibError Sync() override;

    // The path, the object's parameters, and the length and type that the extent was opened with.
    DiskLibError GetInfo(ExtentInfo* info) const override;

    // These two go by the size of the file.
    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override;
    DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* total) const override;

    std::string GetQuotedFileName() const override;
    DiskLibError SetFileName(const std::string& fileName) override;

protected:
    FileExtent(const ExtentInterface& kind, const ExtentOpenParams& params, ExtentFile file)
        : Extent(kind, params), file_(std::move(file)) {}

    // `ReportFailedOpen` for this extent's file, so that a step of an open can end with `return FailOpen(...)`.
    DiskLibError FailOpen(DiskLibError error, std::string_view reason) const;

    ExtentFile file_;
};

}  // namespace morvantile
