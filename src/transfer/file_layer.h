// The ZEVK file layer: it opens a local file through its kind's table and moves its contents as data blocks, to a
// peer, from a peer, or from one peer to another. It never looks inside a kind's open file. Everything runs on the
// caller's thread, over the session's transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "net/zevk/callbacks.h"
#include "net/zevk/session.h"
#include "transfer/file_kind.h"

namespace morvantile {

// A data block is a Data message, this header, and the data. An empty block ends a file.
inline constexpr uint32_t kZevkDataBlockMagic = 0xABCDEFAB;

// An open file of the layer. The owner fills `params` before ZevkFile_Open; the destructor closes without a word.
struct ZevkFileHandle {
    ZevkSession* session = nullptr;
    const ZevkFileOps* ops = nullptr;
    ZevkFileType type = ZevkFileType::Raw;
    ZevkOpenParams params;  // its size and spaceUsed are the file's once it is open
    std::unique_ptr<ZevkFile> file;
    // One whose close failed, which keeps what it holds (a disk the claim on its name) until it is deleted.
    std::unique_ptr<ZevkFile> failedClose;
    std::string localName;  // what was opened or made, which may differ from the path asked for
    bool replaced = false;  // once it is closed complete: the file took the place of one that was there

    bool open() const { return file != nullptr; }
};

// One buffer for a loop, reserved against the stream budget first.
class ZevkStreamBuffer {
public:
    ZevkStreamBuffer() = default;
    ZevkStreamBuffer(const ZevkStreamBuffer&) = delete;
    ZevkStreamBuffer& operator=(const ZevkStreamBuffer&) = delete;
    ~ZevkStreamBuffer();

    // NoMemory, recorded in `session` with the reason, when the budget refuses it. 0 asks for the default size.
    ZevkError Allocate(ZevkSession& session, uint32_t size);
    MutableByteView view() { return bytes_; }

private:
    Bytes bytes_;
    uint32_t reserved_ = 0;
};

// The size of the session's transfer buffers.
uint32_t ZevkBlockSize(const ZevkSession& session);

// The local form of a path, by the host's translator.
std::string ZevkFileLocalizePath(std::string_view path);

// Opens the local file at `path` (localized here) as a file of `type`. A failure is recorded in the session; a file
// that this open created and could not finish is deleted again.
ZevkError ZevkFile_Open(ZevkSession& session, const std::string& path, const char* passPhrase, ZevkFileType type,
                        ZevkFileHandle* handle);
// The kind's result; a handle that is not open gives Success.
ZevkError ZevkFile_Close(ZevkFileHandle& handle);
// Closes a file that received all of itself, which then goes by the local name.
ZevkError ZevkFile_CloseComplete(ZevkFileHandle& handle);
// Closes, then discards what the open made under the local name, which needs no write; a failed close does not keep
// the file.
ZevkError ZevkFile_Delete(ZevkFileHandle& handle);

// Sends the whole file as data blocks, the empty one last.
ZevkError ZevkFile_Send(ZevkFileHandle& handle, const ZevkProgressCallback& progress);
// Writes the data blocks that follow into the file, up to the empty one. The file stays open; on failure the caller
// deletes it.
ZevkError ZevkFile_Receive(ZevkFileHandle& handle, const ZevkProgressCallback& progress);

// One data block, the message and its header in one send.
ZevkError ZevkFile_SendMessage(ZevkSession& session, ByteView data);
// The header and data of one block whose message was read. In: the limit; out: the data's length.
ZevkError ZevkFile_RecvMessage(ZevkSession& session, MutableByteView buffer, uint32_t* length);

// What the size that a source announced says of its stream: only how far it has come; for a file whose blocks are its
// bytes, exactly how many bytes come; for a text, the most that come, which is one byte more than the file held when
// its last line had no line end and got the "\n" that ends a block of a line.
enum class ZevkRelayTotal { Progress, Exact, Text };

// Passes data blocks from `source` to `destination` unchanged, up to the empty one. `total` is what the source
// announced; it gives the percent. With `Exact`, a stream that ends short of it fails, and the destination is not
// given the empty block that would end its file. With `Exact` and `Text`, a block past the most that may come fails the
// relay before it is passed on.
ZevkError ZevkFile_Stream(ZevkSession& source, ZevkSession& destination, const std::string& destinationName,
                          uint64_t total, ZevkRelayTotal totalKind, const ZevkOpenCallback& open,
                          const ZevkProgressCallback& progress);

// The seam for the disk kinds, which live above this layer's own kinds: until they are registered, the disk types
// have no table.
void ZevkFile_RegisterDiskKinds(const ZevkFileOps* disk, const ZevkFileOps* deltaDisk);

}  // namespace morvantile
