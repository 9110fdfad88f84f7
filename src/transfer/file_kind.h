// The kinds of file that ZEVK moves. A kind is a table of operations: it opens a file of its kind, and the open file
// turns its contents into the bytes of data blocks and back. The file layer (`transfer/file_layer.h`) never looks
// inside an open file; it calls these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "net/zevk/callbacks.h"
#include "net/zevk/error.h"
#include "net/zevk/file_type.h"

namespace morvantile {

// Kind-specific open parameters that replace the usual ones: for the raw kind FileIO's access and action words, for
// the text kind a mode for fopen.
struct ZevkFileOpenOverride {
    uint32_t access = 0;
    uint32_t action = 0;
    std::string mode;
};

// Whether a seSparse disk can be made with `grain` sectors; any other grain counts as none.
constexpr bool ZevkGrainInRange(uint32_t grain) {
    constexpr uint32_t kMinGrainSize = 8;
    constexpr uint32_t kMaxGrainSize = 2048;
    return grain >= kMinGrainSize && grain <= kMaxGrainSize;
}

// What a kind's Open and Clone read.
struct ZevkOpenParams {
    bool sourceSide = false;  // the file is read; else it is written, and made when it does not exist
    bool noIO = false;        // disks: for their information only
    bool wholeDiskAsDelta = false;
    uint64_t size = 0;  // of a destination: what the peer announced
    uint64_t spaceUsed = 0;
    ZevkTransferFlags flags;
    std::shared_ptr<const ZevkFileOpenOverride> openOverride;
    std::optional<std::string> parentPath;
    bool passthrough = false;
    std::optional<std::string> devicePath;
    uint32_t grainSize = 0;  // sectors
    std::optional<std::string> policy;
    bool createAsDigest = false;
};

// How a disk kind describes the disk's layout.
enum class ZevkDiskFormat : uint32_t {
    SplitSparse = 0,
    SplitFlat = 1,
    MonolithicSparse = 2,
    MonolithicFlat = 3,
    Other = 4
};

struct ZevkFileInfo {
    uint64_t size = 0;
    uint64_t spaceUsed = 0;
    // Disks alone: the layout, and the virtual hardware version that the disk names (-1 when it names none).
    ZevkDiskFormat format = ZevkDiskFormat::Other;
    int32_t hwVersion = -1;
};

// The end of a positioned transfer: its ZEVK code and the kind's own error number.
using ZevkIOCompletion = void (*)(void* data, ZevkError error, uint64_t kindError);

// One open file of a kind. Read and Write move the next bytes; a failure answers -1 and keeps its reason, which
// MapError and ErrorString then give. The destructor closes without a word; Close says whether that worked.
class ZevkFile {
public:
    ZevkFile() = default;
    ZevkFile(const ZevkFile&) = delete;
    ZevkFile& operator=(const ZevkFile&) = delete;
    virtual ~ZevkFile() = default;

    virtual ZevkError Close() = 0;
    // Fills at most `buffer`; 0 at the end.
    virtual int32_t Read(MutableByteView buffer) = 0;
    // Takes one block as the peer sent it.
    virtual int32_t Write(ByteView data, const ZevkProgressCallback& progress) = 0;
    // These finish before they return; the result is that of `completion`'s start, which has run.
    virtual ZevkError Pread(MutableByteView buffer, uint64_t offset, ZevkIOCompletion completion, void* data) = 0;
    virtual ZevkError Pwrite(ByteView data, uint64_t offset, ZevkIOCompletion completion, void* completionData) = 0;
    virtual ZevkError Sync() = 0;
    // The size, and the space that it takes up.
    virtual ZevkError Stat(uint64_t* size, uint64_t* spaceUsed) = 0;
    // How far Read or Write have come, 0 to 100.
    virtual int32_t Progress() const = 0;
    // The last failure's text, and its number in the kind's own numbering.
    virtual std::string ErrorString(uint64_t* errorNumber = nullptr) const = 0;
    virtual ZevkError FillInfo(ZevkFileInfo* info) = 0;
    // Copies the whole file to a new one at `destination`.
    virtual ZevkError Clone(const std::string& destination, const ZevkOpenParams& params,
                            const ZevkProgressCallback& progress) = 0;
    // What the file is underneath: a stream, a disk handle, an object, or this.
    virtual void* GetNativeHandle() = 0;
    // The ZEVK code of the last failure.
    virtual ZevkError MapError() const = 0;
    virtual ZevkError Finalize(const ZevkProgressCallback& /*progress*/) { return ZevkError::Success; }
    // On the receiving side, once the peer's empty block ended the stream: whether the stream brought all that the
    // peer announced. A stream that stopped short fails with FileError and says in `reason` what was missing; the
    // file is not the peer's.
    virtual ZevkError StreamEnded(std::string* /*reason*/) const { return ZevkError::Success; }
    // On the receiving side, before the close: all of the file is written. A kind that makes the file under another
    // name gives it its own name at that close; one closed without it stays where it was made, for the discard.
    virtual void MarkComplete() {}
    // The name that the file goes by once it is closed complete, where that is not the local name of its open.
    virtual std::string FinalName() const { return {}; }
};

// A kind of file. One instance of each exists.
class ZevkFileOps {
public:
    explicit constexpr ZevkFileOps(std::string_view name) : name_(name) {}
    ZevkFileOps(const ZevkFileOps&) = delete;
    ZevkFileOps& operator=(const ZevkFileOps&) = delete;

    std::string_view name() const { return name_; }

    // A failed open may leave a file behind in `file`, for its error; the caller closes it. `localName` is what was
    // opened or made, which may differ from `path`.
    virtual ZevkError Open(const std::string& path, const char* passPhrase, const ZevkOpenParams& params,
                           std::unique_ptr<ZevkFile>* file, std::string* localName) const = 0;
    virtual ZevkError Delete(const std::string& path) const = 0;
    // Deletes what an open of this kind has just made at `path`, as a failed get or copy discards it. It needs no
    // write, so it also works on a file system that has filled up or fails.
    virtual ZevkError Discard(const std::string& path) const { return Delete(path); }
    virtual std::string ErrToString(uint64_t errorNumber) const = 0;
    virtual ZevkError PrepareForBindingChange(const std::string& /*path*/, void* /*hint*/,
                                              const ZevkProgressCallback& /*progress*/) const {
        return ZevkError::Success;
    }

protected:
    ~ZevkFileOps() = default;

private:
    std::string_view name_;
};

// The table of a kind, for a file at `path`; null, logged, for a kind that does not exist or is not built.
const ZevkFileOps* ZevkFileGetOps(ZevkFileType type, const std::string& path);

// Whether the object kind serves this kind and path.
bool ZevkFileUseObjOps(ZevkFileType type, const std::string& path);

}  // namespace morvantile
