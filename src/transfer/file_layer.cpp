/*
 * Moves whole files between a local file kind and a peer, or from one peer to another, as a run of
 * data blocks that ends with an empty block. A handle is opened, sent or received, then closed or
 * deleted; its `localName` is what a later delete removes, so it is set only once the open has
 * succeeded. Each block is a Data message followed by a small header and the bytes. When a
 * transfer stops while the peer still expects or sends blocks, the session is marked `outOfStep`,
 * because what comes next on the connection can no longer be read as a new message.
 */
#include "transfer/file_layer.h"

#include "base/strings.h"
#include "extent/disk_name.h"
#include "net/zevk/log.h"
#include "net/zevk/memory.h"
#include "net/zevk/settings.h"
#include "net/zevk/transport.h"

namespace morvantile {
namespace {

// The header goes out and comes in as raw bytes, so the order, width and byte order of its fields
// are the wire format and must stay the same on both ends.
struct ZevkDataBlockHeader {
    LittleEndian<uint32_t> magic{};
    LittleEndian<uint32_t> length{};
};
static_assert(sizeof(ZevkDataBlockHeader) == 8);

// The message and the header of a block, which leave in one send.
struct ZevkDataBlockLead {
    ZevkMessage message;
    ZevkDataBlockHeader header;
};
// With 8 bytes for the header, the message takes the first 264. ZevkFile_SendMessage also uses
// this size to tell which part of a send failed.
static_assert(sizeof(ZevkDataBlockLead) == 272);

// The relay passes on whatever the source sends, so it must take the largest block a sender makes.
constexpr uint32_t kRelayBlockLimit = kZevkDefaultBlockSize;

// A message other than Data where a block should come: the peer cancelled, or broke the protocol.
ZevkError UnexpectedMessage(ZevkSession& session, const ZevkMessage& message, const char* operation) {
    // Whatever the type, the rest of what the peer sends cannot be matched to blocks any more, so
    // the session is marked before the two cases part: an EndSession is a cancel, anything else a
    // breach of the protocol.
    session.outOfStep = true;
    if (message.type == ZevkMessageType::EndSession) {
        return ZevkSetSessionError(session, ZevkError::Cancelled, Str_Format("%s: Server canceled receive", operation));
    }
    return ZevkSetSessionError(session, ZevkError::InvalidRequest, Str_Format("%s: canceling file receive", operation),
                               "Unexpected message");
}

// Why the transport failed; nothing for a time-out.
std::string TransportText(const ZevkSession& session) {
    return session.transport != nullptr ? session.transport->ErrorString() : "";
}

// Records a failure of `file`'s kind with the kind's text. A disk kind's own numbers are disk-library errors, which
// give the text of the code DiskLib.
ZevkError RecordKindError(ZevkSession& session, ZevkError code, std::string_view detail, const ZevkFile* file) {
    // `file` may be null, when an open failed before it made one, and the reason is then empty.
    // `number` is turned into a disk-library error only for the code DiskLib; under any other code
    // it is in another numbering and would give a wrong text, so kSuccess goes along instead.
    uint64_t number = 0;
    const std::string reason = file != nullptr ? file->ErrorString(&number) : std::string();
    const DiskLibError diskLibError = code == ZevkError::DiskLib && file != nullptr
                                          ? DiskLibError::FromValue(static_cast<MorvantileDiskLibError>(number))
                                          : kSuccess;
    return ZevkSetSessionError(session, code, detail, reason, diskLibError);
}

// Whether `block`, after `done` bytes of a stream whose source announced `total`, stays within what may come.
bool WithinAnnouncement(ZevkRelayTotal totalKind, uint64_t total, uint64_t done, ByteView block) {
    // The empty block adds nothing and passes here; whether the stream may end at that point is
    // for CheckRelayedBlock to say. The return also keeps `block.back()` below from reading an
    // empty view.
    if (block.empty()) {
        return true;
    }
    const uint64_t reached = done + block.size();
    switch (totalKind) {
        case ZevkRelayTotal::Exact: return reached <= total;
        // Text may run one byte over, if that byte is a newline. With a total of 100 and 96 done,
        // 5 bytes that end in a newline reach 101 and pass; 5 bytes with another ending, or 6
        // bytes of any kind, do not.
        case ZevkRelayTotal::Text: return reached <= total || (reached == total + 1 && block.back() == '\n');
        case ZevkRelayTotal::Progress: return true;
    }
    return true;
}

void LogSessionError(ZevkSession& session) {
    ZevkLogError("%s\n", Zevk_GetLastError(session));
}

constexpr const char* kStream = "ZevkFile_Stream";

// The next data block that the source of a relay sends, into `buffer`; a `length` of 0 is the block that ends the
// stream.
ZevkError RecvRelayedBlock(ZevkSession& source, MutableByteView buffer, uint32_t* length) {
    // A relayed block takes two reads: the message that says Data, then the block header and bytes
    // through ZevkFile_RecvMessage. `length` is set only on success.
    ZevkMessage message;
    if (const ZevkError error = ZevkGetMessage(source, &message); Failed(error)) {
        ZevkLogError("%s: Failed to get message from source", kStream);
        return error;
    }
    if (message.type != ZevkMessageType::Data) {
        ZevkLogDebug("%s: Unexpected message type %d", kStream, static_cast<uint32_t>(ZevkMessageType(message.type)));
        source.outOfStep = true;
        if (message.type == ZevkMessageType::EndSession) {
            return ZevkSetSessionError(source, ZevkError::Cancelled, "ZevkFile_Stream: Server cancelled receive");
        }
        return ZevkSetSessionError(source, ZevkError::InvalidRequest, "ZevkFile_Stream: Cancelling file receive",
                                   "Unexpected message");
    }
    return ZevkFile_RecvMessage(source, buffer, length);
}

// Whether `block`, after `done` bytes, may be passed on: a stream of `Exact` size may not end short of it, and no
// block may go past what the announcement allows, since the destination would keep bytes that are not the
// announced file's.
ZevkError CheckRelayedBlock(ZevkSession& source, ZevkRelayTotal totalKind, uint64_t total, uint64_t done,
                            ByteView block) {
    // With a total of 100 and 96 done, an empty block is an error for Exact, while the other kinds
    // may end there. The source has sent its whole stream by then, so it stays in step, unlike
    // after a block that goes too far, which others may follow.
    if (block.empty() && totalKind == ZevkRelayTotal::Exact && done < total) {
        ZevkLogError("%s: the source's stream ended at %I64u of %I64u bytes", kStream, done, total);
        return ZevkSetSessionError(source, ZevkError::FileError,
                                   "ZevkFile_Stream: The source's stream ended short of its size");
    }
    if (!WithinAnnouncement(totalKind, total, done, block)) {
        ZevkLogError("%s: the source sent more than the %I64u bytes that it announced", kStream, total);
        source.outOfStep = true;
        return ZevkSetSessionError(source, ZevkError::FileError,
                                   "ZevkFile_Stream: The source's stream is longer than its size");
    }
    return ZevkError::Success;
}

}  // namespace

ZevkStreamBuffer::~ZevkStreamBuffer() {
    // Gives back exactly what Allocate reserved; zero means that the reservation failed or was
    // never made.
    if (reserved_ != 0) {
        ZevkUnreserveStreamMem(reserved_);
    }
}

// Call it once for each buffer: a second call would overwrite `reserved_`, and the destructor
// would give back only the later amount. A size of 0 stands for the default block size.
ZevkError ZevkStreamBuffer::Allocate(ZevkSession& session, uint32_t size) {
    size = size != 0 ? size : kZevkDefaultBlockSize;
    std::string reason;
    if (const ZevkError error = ZevkReserveStreamMem(size, &reason); Failed(error)) {
        return ZevkSetSessionError(session, error, "Failed to allocate a transfer buffer", reason);
    }
    // Recorded before the bytes are made, so that the destructor returns the reservation even if
    // making them throws.
    reserved_ = size;
    bytes_.assign(size, 0);
    return ZevkError::Success;
}

// A block size of 0 means that the session has none of its own. Senders and receivers both size
// their buffers by this, and a receiver refuses a block larger than its buffer.
uint32_t ZevkBlockSize(const ZevkSession& session) {
    return session.blockSize != 0 ? session.blockSize : kZevkDefaultBlockSize;
}

std::string ZevkFileLocalizePath(std::string_view path) {
    std::string local = ZevkGetSettings().pathTranslators.toLocal(path);
    if (local != path) {
        ZevkLogDebug("%s: Translated %s -> %s", __func__, DiskLibPrintableName(path), DiskLibPrintableName(local));
    }
    return local;
}

// The caller fills `handle->params` first, since the kind's open reads them. On failure the handle
// holds no open file, and the reason is in the session's error once a kind was found.
ZevkError ZevkFile_Open(ZevkSession& session, const std::string& path, const char* passPhrase, ZevkFileType type,
                        ZevkFileHandle* handle) {
    const std::string local = ZevkFileLocalizePath(path);
    ZevkLogDebug("%s: Local filename = '%s'", __func__, DiskLibPrintableName(local));
    handle->session = &session;
    handle->type = type;
    handle->ops = ZevkFileGetOps(type, local);
    if (handle->ops == nullptr) {
        return ZevkError::InvalidArgument;
    }
    if (handle->params.policy) {
        ZevkLogDebug("%s Policy is set: %s", __func__, *handle->params.policy);
    }
    std::string localName;
    const ZevkError error = handle->ops->Open(local, passPhrase, handle->params, &handle->file, &localName);
    // The error text comes from the file that the failed open left behind, so it is recorded
    // before that file is closed and dropped. `localName` is not stored on this path, so a later
    // ZevkFile_Delete on a fresh handle deletes nothing.
    if (Failed(error)) {
        ZevkLogError("%s: Open failed:", __func__);
        (void)RecordKindError(session, error, "File open failed", handle->file.get());
        if (handle->file != nullptr) {
            (void)handle->file->Close();
            handle->file.reset();
        }
        return error;
    }
    // Stored before the Stat, because the delete on the failure path below needs the name of what
    // the open made.
    handle->localName = std::move(localName);
    // From here on `params.size` and `params.spaceUsed` are the open file's own numbers; for a
    // destination they take the place of what the peer announced, which the open has already used.
    if (const ZevkError statError = handle->file->Stat(&handle->params.size, &handle->params.spaceUsed);
        Failed(statError)) {
        ZevkLogError("%s: stat failed:", __func__);
        (void)RecordKindError(session, statError, "Failed to get file size / disk usage", handle->file.get());
        if (handle->params.sourceSide) {
            (void)ZevkFile_Close(*handle);
        } else {
            // The open made this file; it goes with the failure.
            (void)ZevkFile_Delete(*handle);
        }
        return statError;
    }
    return ZevkError::Success;
}

// Can be called again, since a handle without a file gives Success. The handle's `file` is null
// afterwards, whatever the result.
ZevkError ZevkFile_Close(ZevkFileHandle& handle) {
    if (handle.file == nullptr) {
        return ZevkError::Success;
    }
    const ZevkError error = handle.file->Close();
    if (Failed(error)) {
        // A file whose close failed is kept, not destroyed, so that ZevkFile_Delete can hold it
        // until what it made is deleted.
        handle.failedClose = std::move(handle.file);
    }
    handle.file.reset();
    return error;
}

// For a destination that has been written in full; ZevkFile_Close alone leaves a file that was
// made under another name where it is. The mark and the final name both need the open file, so
// they come before the close.
ZevkError ZevkFile_CloseComplete(ZevkFileHandle& handle) {
    std::string finalName;
    if (handle.file != nullptr) {
        handle.file->MarkComplete();
        finalName = handle.file->FinalName();
    }
    const ZevkError error = ZevkFile_Close(handle);
    // Only a close that worked has given the file its final name. After a failure `localName`
    // still names what the open made, so that a delete removes that and not a file at the final
    // name.
    if (!Failed(error) && !finalName.empty()) {
        handle.localName = std::move(finalName);
        handle.replaced = true;
    }
    return error;
}

ZevkError ZevkFile_Delete(ZevkFileHandle& handle) {
    // The closed file lives until what it made is deleted: a disk holds its name until then, so that no other
    // receive takes the name and has its own files deleted.
    std::unique_ptr<ZevkFile> closed = std::move(handle.file);
    if (closed != nullptr && Failed(closed->Close())) {
        ZevkLogError("%s: Failed to close", __func__);
        // The kind's close gave up on the file, so it is gone from the handle either way; it is still deleted.
    }
    // No open file here, so take the one that an earlier failed close set aside, for the same
    // reason.
    if (closed == nullptr) {
        closed = std::move(handle.failedClose);
    }
    // An empty name means that nothing was made or that it is already deleted, which makes a
    // second call harmless.
    if (handle.localName.empty() || handle.ops == nullptr) {
        return ZevkError::Success;
    }
    ZevkLogDebug("%s: Deleting file '%s'", __func__, handle.localName);
    // Discard, not Delete: a kind may have its own way to drop a file it has just made, and
    // otherwise Discard falls back to Delete. On failure the name stays in the handle, so the
    // delete can be tried again.
    if (const ZevkError error = handle.ops->Discard(handle.localName); Failed(error)) {
        if (handle.session != nullptr) {
            (void)ZevkSetSessionError(*handle.session, error, "Failed to delete file");
        }
        return error;
    }
    handle.localName.clear();
    return ZevkError::Success;
}

// An empty `data` is the block that ends a stream. The size must fit the header's 32 bits, as it
// does for blocks cut to the session's buffer.
ZevkError ZevkFile_SendMessage(ZevkSession& session, ByteView data) {
    ZevkDataBlockLead lead{ZevkInitMessage(ZevkMessageType::Data),
                           {kZevkDataBlockMagic, static_cast<uint32_t>(data.size())}};
    size_t sent = 0;
    if (const ZevkError error = ZevkNet_Send(session, BytesOf(lead), data, &sent); Failed(error)) {
        // `sent` counts from the start of the lead, so a failure after 100 bytes was in the header
        // part and one after 300 was in the data, 28 bytes in.
        const bool inHeader = sent < sizeof lead;
        ZevkLogError(inHeader ? "%s: hdr send failed: " : "%s: data send failed: ", __func__);
        return ZevkSetSessionError(session, error,
                                   inHeader ? "Failed to send header message" : "Failed to send data message",
                                   TransportText(session));
    }
    return ZevkError::Success;
}

// The caller has already read the Data message with ZevkGetMessage; this reads only the header and
// the bytes. `length` is written once the header has passed its checks, and 0 means the end of the
// stream.
ZevkError ZevkFile_RecvMessage(ZevkSession& session, MutableByteView buffer, uint32_t* length) {
    ZevkDataBlockHeader header;
    if (const ZevkError error = ZevkNet_Recv(session, MutableBytesOf(header)); Failed(error)) {
        ZevkLogError("%s: hdr recv failed: ", __func__);
        return ZevkSetSessionError(session, error, "Failed to receive header message", TransportText(session));
    }
    if (header.magic != kZevkDataBlockMagic) {
        ZevkLogError("%s: hdr magic mismatch: magic = 0x%x", __func__, static_cast<uint32_t>(header.magic));
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::InvalidRequest, "File header magic mismatch");
    }
    // A block that just fills the buffer is accepted. This check must stand before the read below,
    // which takes the first `length` bytes of the buffer and relies on there being that many.
    if (header.length > buffer.size()) {
        ZevkLogError("%s: data length too big. len = %d, max = %d", __func__, static_cast<uint32_t>(header.length),
                     buffer.size());
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::InvalidRequest, "file data block too big");
    }
    *length = header.length;
    if (*length == 0) {
        return ZevkError::Success;
    }
    if (const ZevkError error = ZevkNet_Recv(session, buffer.first(*length)); Failed(error)) {
        ZevkLogError("%s: data recv failed. retval = %d, expected %d", __func__, error, *length);
        return ZevkSetSessionError(session, error, "Failed to receive data", TransportText(session));
    }
    return ZevkError::Success;
}

// Sends from where the file stands to its end and leaves it open. On Success the peer has been
// sent the empty block.
ZevkError ZevkFile_Send(ZevkFileHandle& handle, const ZevkProgressCallback& progress) {
    ZevkSession& session = *handle.session;
    ZevkLogDebug("%s: start", __func__);
    ZevkStreamBuffer buffer;
    if (const ZevkError error = buffer.Allocate(session, ZevkBlockSize(session)); Failed(error)) {
        // The file was announced, and the peer waits for its blocks or sends them.
        session.outOfStep = true;
        return error;
    }
    for (;;) {
        const int32_t count = handle.file->Read(buffer.view());
        if (count < 0) {
            ZevkLogError("%s: read failed", __func__);
            (void)ZevkSetSessionError(session, ZevkError::FileError, "Failed to read the file",
                                      handle.file->ErrorString());
            LogSessionError(session);
            // The peer waits for the rest of the file, which does not come.
            session.outOfStep = true;
            return ZevkError::FileError;
        }
        // The send comes before the test for the end, because the read that gives 0 makes the
        // empty block that the peer waits for. ZevkFile_SendMessage has already recorded its own
        // failure in the session.
        RETURN_IF_ERROR(ZevkFile_SendMessage(session, buffer.view().first(static_cast<size_t>(count))));
        if (count == 0) {
            ZevkLogDebug("%s: got eof", __func__);
            ZevkLogDebug("%s: apparently file was succesfully sent", __func__);
            (void)progress(kPercentComplete);
            return ZevkError::Success;
        }
        if (!progress(handle.file->Progress())) {
            LogSessionError(session);
            // The peer waits for the rest of the file, which does not come.
            session.outOfStep = true;
            return ZevkError::Cancelled;
        }
    }
}

// Writes blocks to the open file until the empty one arrives. The file stays open whatever the
// result: the caller ends it with ZevkFile_CloseComplete after Success, or drops it with
// ZevkFile_Delete.
ZevkError ZevkFile_Receive(ZevkFileHandle& handle, const ZevkProgressCallback& progress) {
    ZevkSession& session = *handle.session;
    ZevkStreamBuffer buffer;
    if (const ZevkError error = buffer.Allocate(session, ZevkBlockSize(session)); Failed(error)) {
        // The file was announced, and the peer waits for its blocks or sends them.
        session.outOfStep = true;
        return error;
    }
    ZevkError result = ZevkError::Success;
    for (;;) {
        ZevkMessage message;
        if (result = ZevkGetMessage(session, &message); Failed(result)) {
            ZevkLogError("%s: Failed to get message", __func__);
            (void)ZevkSetSessionError(session, result, "ZevkFile_Receive: Failed to get message",
                                      TransportText(session));
            break;
        }
        if (message.type != ZevkMessageType::Data) {
            ZevkLogDebug("ZevkFile_Receive: Unexpecetd message type %d",
                         static_cast<uint32_t>(ZevkMessageType(message.type)));
            result = UnexpectedMessage(session, message, "ZevkFile_Receive");
            break;
        }
        uint32_t length = 0;
        result = ZevkFile_RecvMessage(session, buffer.view(), &length);
        if (Failed(result) || length == 0) {
            ZevkLogDebug("%s returned: retval = %d, len = %d", "ZevkFile_RecvMessage", result, length);
            std::string reason;
            // The file is asked only when the empty block really came; after a transport failure
            // the first error stands. A stream that ended short was still read to its end, so the
            // session stays in step.
            if (!Failed(result) && Failed(result = handle.file->StreamEnded(&reason))) {
                ZevkLogError("%s: the stream ended short of the announced size", __func__);
                (void)ZevkSetSessionError(session, result, "ZevkFile_Receive: The stream ended short of its size",
                                          reason);
            }
            break;
        }
        const int32_t written = handle.file->Write(buffer.view().first(length), progress);
        // A short write is a failure just like -1, since the loop never offers the rest of a block
        // again.
        if (written != static_cast<int32_t>(length)) {
            ZevkLogError("%s: write failed. expected %d, got  %d", __func__, length, written);
            (void)ZevkSetSessionError(session, ZevkError::FileError, "Failed to write to the target file",
                                      handle.file->ErrorString());
            session.outOfStep = true;
            result = ZevkError::FileError;
            break;
        }
        if (!progress(handle.file->Progress())) {
            (void)ZevkSetSessionError(session, ZevkError::Cancelled, "ZevkFile_Receive", "Request cancelled by caller");
            session.outOfStep = true;
            result = ZevkError::Cancelled;
            break;
        }
    }
    if (Failed(result)) {
        LogSessionError(session);
    } else {
        ZevkLogDebug("%s: Apparently, file was succesfully received", __func__);
    }
    return result;
}

// Passes each block on as it comes and keeps no local file. `open` is asked first and may refuse.
// Success means that the empty block has reached the destination's connection too; failures are
// for the most part recorded in the source's session.
ZevkError ZevkFile_Stream(ZevkSession& source, ZevkSession& destination, const std::string& destinationName,
                          uint64_t total, ZevkRelayTotal totalKind, const ZevkOpenCallback& open,
                          const ZevkProgressCallback& progress) {
    // Both ends were told of the file, which one sends and the other waits for.
    const auto abandon = [&](ZevkError error) {
        source.outOfStep = true;
        destination.outOfStep = true;
        return error;
    };
    if (!open(destinationName)) {
        return abandon(ZevkError::Cancelled);
    }
    ZevkStreamBuffer buffer;
    // The loop receives into the first kRelayBlockLimit bytes of the buffer, so a smaller buffer
    // would not hold that view.
    if (ZevkBlockSize(source) < kRelayBlockLimit) {
        return abandon(ZevkError::Cancelled);
    }
    if (const ZevkError error = buffer.Allocate(source, ZevkBlockSize(source)); Failed(error)) {
        return abandon(error);
    }
    uint64_t done = 0;
    // An empty file counts as complete from the start, and a total of 0 is never divided by.
    int32_t percent = total == 0 ? kPercentComplete : 0;
    ZevkError result = ZevkError::Success;
    for (;;) {
        uint32_t length = 0;
        if (result = RecvRelayedBlock(source, buffer.view().first(kRelayBlockLimit), &length); Failed(result)) {
            break;
        }
        const ByteView block = buffer.view().first(length);
        // Checked before it is passed on, since the destination cannot take back a block. The
        // empty block goes through the same check, so a stream that is too short never reaches the
        // destination as a finished one.
        if (result = CheckRelayedBlock(source, totalKind, total, done, block); Failed(result)) {
            break;
        }
        if (result = ZevkFile_SendMessage(destination, block); Failed(result)) {
            break;
        }
        if (length == 0) {
            (void)progress(percent);
            ZevkLogDebug("%s: Apparently, file was successfully received", kStream);
            return ZevkError::Success;
        }
        // Raised only after the check and the send, so that the next check measures from the bytes
        // that have really gone out.
        done += length;
        percent = total == 0 ? kPercentComplete : ZevkPercent(done, total);
        if (!progress(percent)) {
            source.outOfStep = true;
            destination.outOfStep = true;
            result =
                ZevkSetSessionError(source, ZevkError::Cancelled, "ZevkFile_Stream", "Request cancelled by caller");
            break;
        }
    }
    // The destination waits for blocks that will not come.
    destination.outOfStep = true;
    LogSessionError(source);
    return result;
}

}  // namespace morvantile
