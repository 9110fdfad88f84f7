/*
 * Moves files between this client and a server session, and relays a file from one server to
 * another, by exchanging typed messages, NUL-ended path texts and file streams. A put announces a
 * file, streams it and waits for the server's answer; a get asks for a file, reads its
 * announcement and streams it into a local file. For disks, both then move the tracking file and
 * the sidecars as further transfers on the same session, one after the other. All steps share the
 * session's byte stream, so each side must send and read what was announced, in the agreed order.
 * Where bytes may be left unread, the code sets the session's `outOfStep`, and the relay does so
 * for its source when the destination's side fails.
 */
#include "transfer/transfer.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "extent/disk_name.h"
#include "file/file.h"
#include "net/zevk/log.h"
#include "transfer/disk_file.h"
#include "transfer/disk_support.h"
#include "transfer/file_layer.h"

namespace morvantile {
namespace {

// PrepareSourceHandle puts the record's device name straight after this, so the slash at the end
// is needed: a device "x" becomes "/krell/devices/disks/x".
constexpr const char* kDeviceDirectory = "/krell/devices/disks/";
// What a get and a put tell when the server answers them with another message than the one they wait for.
constexpr const char* kNoPutFile = "Did not receive PUT_FILE message";
constexpr const char* kNoPutFileDone = "Did not receive PUTFILE_DONE message";

// The empty disk that replaces a server's disk before it is overwritten.
constexpr uint64_t kEmptyDiskSize = 1 * kMiB;
// Must agree with kEmptyDiskSize: 1 MiB over 0x800 (2048) units is 512 bytes a unit, so a change
// of one needs a change of the other.
constexpr uint32_t kEmptyDiskZeroRun = 0x800;
// A reply's text length from which on its length and NUL no longer fit 32 bits.
constexpr uint32_t kReplyLengthOverflow = 0xFFFFFFFE;

// Create types of disks whose layout a delta would not preserve, or that live where a clone's space is not known.
constexpr uint32_t kCreateMonolithicSparse = 2;
constexpr uint32_t kCreateTwoGbMaxExtentSparse = 7;
constexpr uint32_t kCreateVhdx = 20;
constexpr uint32_t kCreateVpcFlat = 21;
constexpr uint32_t kCreateVpcSparse = 22;
constexpr uint32_t kProvisioningOnNfs = 3;
constexpr uint64_t kCapacityShareForDelta = 5;

// Decides after a put or a get whether companions are to follow. ZevkSendFile asks it before the
// put, since the put may change the record's type.
bool IsDiskType(ZevkFileType type) {
    return HasCompanions(type);
}

// Counts the NUL that WithNul sends, so that the announced length and the bytes on the wire agree:
// "/a" gives 3. Using size() alone would leave the peer one byte short, and it would take the NUL
// for the start of what follows.
uint32_t TextLength(const std::string& text) {
    return static_cast<uint32_t>(text.size() + 1);
}

// The view points into `text` itself and holds no copy, so the string must outlive the send and
// stay unchanged until then. The byte past the last character may be read because c_str()
// guarantees a NUL there.
ByteView WithNul(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1};
}

// `format` must take a string and then an error, in that order, as both are passed to the log. The
// string is the put's name, so a failure in a helper is logged as one of the put.
ZevkError SendLogged(ZevkSession& session, ByteView bytes, const char* format) {
    const ZevkError error = ZevkNet_Send(session, bytes);
    if (Failed(error)) {
        ZevkLogError(format, "ZevkSendFileInt", error);
    }
    return error;
}

// Sends the grain as decimal digits in a field of fixed size that starts out all zero, so the
// bytes after the digits are NULs: 8 goes out as the character '8' and then zeros. RecvGrainField
// depends on that padding to find the end. A 32-bit number may need ten digits, so the field must
// have room for at least ten.
ZevkError SendGrainField(ZevkSession& session, uint32_t grain) {
    ZevkGrainField field{};
    const std::string text = std::to_string(grain);
    std::memcpy(field.data(), text.data(), text.size());
    ZevkLogDebug("%s: Sending seSparse grainSize %d\n", __func__, grain);
    return ZevkNet_Send(session, BytesOf(field));
}

// The grain that a PUT_FILE announces in the field after it.
ZevkError RecvGrainField(ZevkSession& session, uint32_t* grain) {
    // The field has a fixed size and is read whole, whatever the number's length, which leaves the
    // session at the first byte after it.
    ZevkGrainField field{};
    RETURN_IF_ERROR(ZevkNet_Recv(session, MutableBytesOf(field)));
    const std::string_view text = UpToNul(std::string_view(field.data(), field.size()));
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *grain);
    // The digits must fill the text up to its NUL. "8x" stops before the end, an empty text has no
    // digit and "4294967296" does not fit 32 bits, so all three are refused. After a refusal
    // `*grain` is not to be used: "8x" has already stored 8 in it.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        ZevkLogError("%s: invalid grainSize\n", __func__);
        // The blocks of the file follow, unread.
        session.outOfStep = true;
        return ZevkError::InvalidArgument;
    }
    ZevkLogDebug("%s: Recvd seSparse grainSize %d\n", __func__, *grain);
    return ZevkError::Success;
}

// Anything but PUTFILE_DONE is a failure; an error's text is kept in the session.
ZevkError AwaitPutFileDone(ZevkSession& session) {
    // Ends a put and the emptying of a disk. Call it once the whole stream has gone out, because
    // the server answers only what it has received in full or refused.
    ZevkLogDebug("%s: Waiting for file put to complete on peer", __func__);
    ZevkMessage reply;
    if (Failed(ZevkGetMessage(session, &reply))) {
        // No message came, so there is no type to log, and -1 stands in its place.
        ZevkLogError("%s: Did not receive PUTFILE_DONE message: got %d", __func__, -1);
        return ZevkError::NetworkError;
    }
    if (reply.type == ZevkMessageType::PutFileDone) {
        return ZevkError::Success;
    }
    ZevkLogError("%s: Did not receive PUTFILE_DONE message: got %d", __func__,
                 static_cast<uint32_t>(ZevkMessageType(reply.type)));
    // An error message is followed by its text. Reading that text leaves the session ready for the
    // next message, which is why ZevkSendFileInt can go on after a server refused the empty disk.
    // If the text cannot be read, ZevkRecvErrorText's own failure stands.
    if (reply.type == ZevkMessageType::Error) {
        std::string text;
        if (!Failed(ZevkRecvErrorText(session, reply, &text))) {
            (void)ZevkSetSessionError(session, ZevkError::NetworkError, kNoPutFileDone, text);
        }
    } else {
        // What follows a message of an unexpected type is not read here, so the place of the next
        // message in the stream is unknown.
        session.outOfStep = true;
        (void)ZevkSetSessionError(session, ZevkError::NetworkError, kNoPutFileDone);
    }
    return ZevkError::NetworkError;
}

ZevkError SendPutFile(ZevkSession& session, const ZevkPutFileFields& fields) {
    const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::PutFile, fields));
    if (Failed(error)) {
        ZevkLogError("%s: SENDING_FILE msg failed. err: %d\n", "ZevkSendFileInt", error);
    }
    return error;
}

// Puts an empty disk of 1 MiB under `serverPath`, so that the disk that follows replaces it.
ZevkError ZevkTruncateRemoteDisk(ZevkSession& session, const std::string& serverPath) {
    // Writes by hand the stream of a tiny disk: one message of metadata, one of data and an empty
    // one as the end. It opens no local file. The caller may go on after a failure if the session
    // is still in step.
    ZevkPutFileFields fields;
    fields.type = ZevkFileType::Disk;
    // Overwrite is what lets the empty disk take the place of the server's existing one.
    fields.flags = (ZevkTransferFlags(ZevkTransferFlag::Overwrite) | ZevkTransferFlag::Cluster).bits();
    fields.pathLength = TextLength(serverPath);
    fields.size = kEmptyDiskSize;
    fields.spaceUsed = kEmptyDiskSize;
    if (Failed(ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::PutFile, fields)))) {
        ZevkLogError("%s: SENDING_FILE msg failed\n", __func__);
        return ZevkError::NetworkError;
    }
    if (const ZevkError error = ZevkNet_Send(session, WithNul(serverPath)); Failed(error)) {
        ZevkLogError("%s: Error when sending dst path\n", __func__);
        return error;
    }
    Bytes metadata;
    // Low byte first, whatever the byte order of this machine: 0x800 becomes 00 08 00 00.
    const auto put32 = [&metadata](uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            metadata.push_back(static_cast<uint8_t>(value >> shift));
        }
    };
    // Appends the NUL that sizeof counts in the lengths put before the texts.
    const auto putText = [&metadata](std::string_view text) {
        metadata.insert(metadata.end(), text.begin(), text.end());
        metadata.push_back(0);
    };
    put32(kDiskStreamMagic);
    put32(kDiskStreamMetadata);
    put32(kDiskEntryMagic);
    // sizeof of a literal includes its NUL, so the two lengths are 12 and 9, and exactly 21 bytes
    // of text must follow them. Both lengths come before both texts.
    put32(sizeof "adapterType");
    put32(sizeof "lsilogic");
    putText("adapterType");
    putText("lsilogic");
    // An entry with two zero lengths and no text comes after the last real one, at the end of the
    // metadata.
    put32(kDiskEntryMagic);
    put32(0);
    put32(0);
    if (const ZevkError error = ZevkFile_SendMessage(session, metadata); Failed(error)) {
        ZevkLogError("%s: Error when sending ddb\n", __func__);
        return error;
    }
    // The lambdas hold this buffer by reference and append to it. Without the clear, the second
    // message would begin with the metadata again.
    metadata.clear();
    put32(kDiskStreamMagic);
    put32(kDiskStreamData);
    // One run of zeros covers the whole disk, so no sector contents are sent.
    put32(kDiskRunMagic);
    put32(kEmptyDiskZeroRun);
    if (const ZevkError error = ZevkFile_SendMessage(session, metadata); Failed(error)) {
        ZevkLogError("%s: Error when sending data\n", __func__);
        return error;
    }
    // The empty message ends the stream. It has to go out before the wait below, or the server
    // would still expect data while this side expects its answer.
    if (const ZevkError error = ZevkFile_SendMessage(session, {}); Failed(error)) {
        ZevkLogError("%s: Error when sending EOF\n", __func__);
        return error;
    }
    return AwaitPutFileDone(session);
}

// Whether so little of a whole disk is allocated that its allocated sectors are the better thing to send.
bool ZevkShouldUseBitmapCopying(const ZevkDiskSupport& disks, const std::string& path) {
    // A disk whose facts cannot be had is sent whole: each failure here is logged and gives false,
    // and does not fail the put.
    ZevkDiskFacts facts;
    ZevkDiskStep step = ZevkDiskStep::Open;
    if (const DiskLibError error = disks.GetDiskFacts(path, &facts, &step); Failed(error)) {
        // Indexed by the step at which GetDiskFacts failed, so the order must be that of
        // ZevkDiskStep, and a new step needs a format here. The first one also takes the path,
        // which is why it has a call of its own.
        const char* const formats[] = {"%s: Zevk_DiskLib_Open failed for '%s': %s (%d)",
                                       "%s: Zevk_DiskLib_GetInfo failed: %s (%d)",
                                       "%s: Zevk_DiskLib_SpaceNeededForClone failed: %s (%d)"};
        if (step == ZevkDiskStep::Open) {
            ZevkLogError(formats[0], __func__, DiskLibPrintableName(path), DiskLib_Err2String(error), error.value());
        } else {
            ZevkLogError(formats[static_cast<size_t>(step)], __func__, DiskLib_Err2String(error), error.value());
        }
        return false;
    }
    // The create types listed here leave the switch and give false however little of the disk is
    // allocated. Other types go on to the comparison unless their provisioning excludes them.
    switch (facts.createType) {
        case kCreateMonolithicSparse:
        case kCreateTwoGbMaxExtentSparse:
        case kCreateVhdx:
        case kCreateVpcFlat:
        case kCreateVpcSparse: break;
        default:
            if (facts.objectProvisioning != kProvisioningOnNfs) {
                // Bytes rounded down to whole sectors, the unit of the capacity it is compared
                // with.
                const uint64_t needed = facts.cloneBytes / kSectorSize;
                ZevkLogDebug("%s: On \"%s\": capacity is 0x%I64x, sectors needed is 0x%I64x\n", __func__,
                             DiskLibPrintableName(path), facts.capacitySectors, needed);
                // True when less than a fifth of the disk is needed. With 1000 sectors the limit
                // is 200: 199 needed gives true, 200 gives false. The division rounds down, so a
                // disk of fewer than five sectors has a limit of 0 and is sent whole.
                if (facts.capacitySectors / kCapacityShareForDelta > needed) {
                    ZevkLogDebug(
                        "%s: \"%s\" would probably benefit from bitmap copying, so overriding file type to "
                        "ZEVK_DELTA_DISK (capacity is 0x%I64x, sectors needed is 0x%I64x)\n",
                        __func__, DiskLibPrintableName(path), facts.capacitySectors, needed);
                    return true;
                }
                return false;
            }
    }
    ZevkLogDebug("%s: \"%s\" is on NFS, skipping delta-disk optimization", __func__, DiskLibPrintableName(path));
    return false;
}

// The source side of a put: what the record asks for, and whether a whole disk goes better as its allocated sectors.
ZevkError PrepareSourceHandle(ZevkSession& session, const std::string& localPath, ZevkPutRecord& record,
                              ZevkFileHandle* handle) {
    // Fills the handle and corrects the record together, because ZevkFile_Open works from the
    // handle while AnnouncePut reads both. It must therefore run before either of them, and a
    // change made to one must be made to the other.
    ZevkOpenParams& params = handle->params;
    params.sourceSide = true;
    params.flags = record.flags;
    if (record.flags.Has(ZevkTransferFlag::SeSparse)) {
        // A grain out of range becomes 0 and does not fail the put. ReceiveAnnounced treats the
        // grain of a get in the same way.
        params.grainSize = ZevkGrainInRange(record.grainSize) ? record.grainSize : 0;
    }
    // A delta needs a parent that is set and not empty. This check has to stay ahead of the switch
    // to DeltaDisk further down, which sets an empty parent on purpose and would be refused here.
    if (IsDeltaType(record.type)) {
        if (!record.parentPath || record.parentPath->empty()) {
            ZevkLogError("%s: Dest parent path is not set. err: %d\n", "ZevkSendFileInt", ZevkError::InvalidArgument);
            return ZevkError::InvalidArgument;
        }
        params.parentPath = record.parentPath;
    }
    if (record.type == ZevkFileType::RdmDisk) {
        if (!record.deviceName || record.deviceName->empty()) {
            ZevkLogError("%s: Raw Device Name is not set. err: %d\n", "ZevkSendFileInt", ZevkError::InvalidArgument);
            return ZevkError::InvalidArgument;
        }
        // The device path takes the place that the parent path has for a delta: AnnouncePut sends
        // one or the other as its second text.
        params.devicePath = kDeviceDirectory + *record.deviceName;
        params.passthrough = record.passthrough;
    }
    const ZevkDiskSupport* disks = ZevkGetDiskSupport();
    // Without disk support a disk keeps its type and is sent whole.
    if (record.type == ZevkFileType::Disk && disks != nullptr && ZevkShouldUseBitmapCopying(*disks, localPath)) {
        // The change reaches beyond this function: the record is the caller's, so the announcement
        // and the later completion message both carry DeltaDisk. ZevkSendFile works out what
        // depends on the original type before it gets here.
        record.type = ZevkFileType::DeltaDisk;
        // Empty but set, which is not the same as absent: AnnouncePut then announces a parent path
        // of length 1 and sends a lone NUL. Left unset, no parent text would be sent at all.
        record.parentPath = "";
        params.parentPath = "";
        params.wholeDiskAsDelta = true;
    }
    // Asked only where a parent path is set, which includes a whole disk that was just turned into
    // a delta. The flag goes into the record and the handle alike, so that the server is told of
    // what the local file is opened with.
    if (params.parentPath && ZevkFile_IsDigestEnabled(session, localPath, nullptr, record.type)) {
        record.flags |= ZevkTransferFlag::HasDigest;
        params.flags = record.flags;
    }
    // Either the caller's wish or the kind itself is enough.
    params.createAsDigest = record.digest || IsDigestType(record.type);
    params.policy = record.policy;
    return ZevkError::Success;
}

// The PUT_FILE message and the texts after it: the server's path, the parent or device path, the storage policy and
// the grain of a seSparse disk.
ZevkError AnnouncePut(ZevkSession& session, const std::string& serverPath, const ZevkPutRecord& record,
                      const ZevkOpenParams& params) {
    // `params` must come from a handle already opened, since the size and the space used are taken
    // from it. Each length set here promises a text that has to follow the message, in the same
    // fixed order.
    ZevkPutFileFields fields;
    fields.type = record.type;
    fields.flags = record.flags.bits();
    fields.pathLength = TextLength(serverPath);
    fields.size = params.size;
    fields.spaceUsed = params.spaceUsed;
    // One text at most goes out here, the parent's if both are set. A handle must not have both,
    // because both lengths would be announced while a single text followed. The reference avoids a
    // copy and is valid as long as `params` is.
    const std::optional<std::string>& second = params.parentPath ? params.parentPath : params.devicePath;
    if (params.parentPath) {
        fields.parentPathLength = TextLength(*params.parentPath);
    }
    if (params.devicePath) {
        fields.devicePathLength = TextLength(*params.devicePath);
        fields.passthrough = params.passthrough ? 1 : 0;
    }
    if (record.policy) {
        fields.policyLength = TextLength(*record.policy);
    }
    RETURN_IF_ERROR(SendPutFile(session, fields));
    RETURN_IF_ERROR(SendLogged(session, WithNul(serverPath), "%s: Error when sending dst path. err: %d\n"));
    // A path that is set but empty is still sent, as its NUL, because its length was announced as
    // 1.
    if (second) {
        RETURN_IF_ERROR(SendLogged(session, WithNul(*second),
                                   params.parentPath ? "%s: Error when sending dst parent path. err: %d\n"
                                                     : "%s: Error when sending dst RDM devicePath. err: %d\n"));
    }
    if (record.policy) {
        RETURN_IF_ERROR(
            SendLogged(session, WithNul(*record.policy), "%s: Error when sending storage policy. err: %d\n"));
    }
    // The grain has no length in the message: the SeSparse flag alone tells the peer to read it.
    // It goes last, after all the texts, just before the file's stream.
    if (record.flags.Has(ZevkTransferFlag::SeSparse)) {
        if (const ZevkError error = SendGrainField(session, params.grainSize); Failed(error)) {
            ZevkLogError("%s: Error when sending grainSize. err: %d\n", "ZevkSendFileInt", error);
            return error;
        }
    }
    return ZevkError::Success;
}

// The put of one file. `truncateFirst` empties the server's disk once the local file is known to open.
ZevkError ZevkSendFileInt(ZevkSession& session, const std::string& localPath, const char* passPhrase,
                          const std::string& serverPath, ZevkPutRecord& record, bool truncateFirst,
                          const ZevkProgressCallback& progress) {
    // The order is what keeps the server's disk: prepare, open the local file, empty the server's
    // disk, announce, stream, wait for the answer and close. `record` may come back changed by
    // PrepareSourceHandle.
    ZevkFileHandle handle;
    RETURN_IF_ERROR(PrepareSourceHandle(session, localPath, record, &handle));
    // Comes before anything is sent, so a local file that is missing or cannot be opened leaves
    // both the session and the server's disk as they were. It also has to precede AnnouncePut,
    // which reads the size from the handle.
    if (const ZevkError error = ZevkFile_Open(session, localPath, passPhrase, record.type, &handle); Failed(error)) {
        ZevkLogError("%s: Failed to open file. err: %d\n", __func__, error);
        return error;
    }
    if (truncateFirst) {
        if (const ZevkError error = ZevkTruncateRemoteDisk(session, serverPath); Failed(error)) {
            ZevkLogError("%s: ZevkTruncateRemoteDisk failed, err = %d\n", __func__, error);
            // Emptying the disk first is not essential. If the server refused it and the refusal
            // was read in full, the put goes on, and its own announcement decides. Out of step, a
            // further message would be misread.
            if (session.outOfStep) {
                return error;
            }
        }
    }
    RETURN_IF_ERROR(AnnouncePut(session, serverPath, record, handle.params));
    RETURN_IF_ERROR(ZevkFile_Send(handle, progress));
    // The server confirms before the local file is closed, so success means that the server
    // reported the file done and that the close succeeded too.
    RETURN_IF_ERROR(AwaitPutFileDone(session));
    return ZevkFile_Close(handle);
}

// Any reply but an error is success; a lost reply is a network error.
ZevkError ZevkSendFileComplete(ZevkSession& session, const std::string& localPath, const std::string& serverPath,
                               const ZevkPutRecord& record) {
    // Tells the server that a disk and its companions have all arrived, so it comes after the last
    // of them. `record` must be the one the put used, with its type as the put left it.
    bool required = false;
    if (const ZevkError error = ZevkFile_FileCompleteRequired(localPath, record.type, record.flags, &required);
        Failed(error)) {
        ZevkLogError("%s: Failed file complete required check for '%s': %d\n", __func__,
                     DiskLibPrintableName(localPath), error);
        return error;
    }
    // Nothing is sent and no answer is awaited for a file that does not need this message.
    if (!required) {
        return ZevkError::Success;
    }
    ZevkFileCompleteFields fields;
    fields.type = record.type;
    fields.pathLength = TextLength(serverPath);
    if (const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::FileComplete, fields));
        Failed(error)) {
        ZevkLogError("%s: ZEVK_FILE_COMPLETE msg failed. err: %d\n", __func__, error);
        return error;
    }
    if (const ZevkError error = ZevkNet_Send(session, WithNul(serverPath)); Failed(error)) {
        ZevkLogError("%s: Error when sending path. err: %d\n", __func__, error);
        return error;
    }
    ZevkLogDebug("%s: Waiting for send file completion on peer.\n", __func__);
    ZevkMessage reply;
    if (Failed(ZevkGetMessage(session, &reply))) {
        return ZevkError::NetworkError;
    }
    if (reply.type != ZevkMessageType::Error) {
        ZevkLogDebug("%s: Unexpected message: %d\n", __func__, static_cast<uint32_t>(ZevkMessageType(reply.type)));
        return ZevkError::Success;
    }
    // The kind and the code are taken from the message before its text is read from the session.
    const auto error = reply.As<ZevkErrorFields>();
    std::string text;
    if (const ZevkError textError = ZevkRecvErrorText(session, reply, &text); Failed(textError)) {
        ZevkLogError("%s: Failed to receiver error message: %d\n", __func__, textError);
        return ZevkSetSessionError(session, textError, "Send file complete");
    }
    const uint32_t code = error.code;
    switch (ZevkErrorKind(error.kind)) {
        case ZevkErrorKind::DiskLib:
            ZevkLogError("%s: received diskLib error %d from server: %s\n", __func__, code, text);
            return ZevkSetSessionError(session, ZevkError::DiskLib, "Send file complete", text,
                                       DiskLibError::FromValue(code));
        // This kind is a failure even when its code is 0; the code decides only whether the log
        // line is written. The Zevk kind below differs: there 0 means success.
        case ZevkErrorKind::FileIO:
            if (code != 0) {
                ZevkLogError("Received fileIO error %d from server: %s\n", code, text);
            }
            return ZevkSetSessionError(session, ZevkError::FileError, "Send file complete", text);
        case ZevkErrorKind::Zevk:
            // An error message with code 0 is how this kind reports success. Its text has been
            // read by now, so the session is ready for the next message.
            if (code == 0) {
                return ZevkError::Success;
            }
            ZevkLogError("%s: received ZEVK error %d from server: %s\n", __func__, code, text);
            return ZevkSetSessionError(session, ZevkError(code), "Send file complete", text);
        // An unknown kind gives its code no meaning, so the code is dropped and the server's text
        // is kept with a general error.
        default:
            ZevkLogError("%s: Invalid error type: %d\n", __func__, static_cast<uint32_t>(ZevkErrorKind(error.kind)));
            return ZevkSetSessionError(session, ZevkError::InvalidRequest, "Send file complete", text);
    }
}

// Whether a server may answer a get of `requested` with a file of `announced`: of the same kind, a whole disk as the
// delta of its allocated sectors (as a put of a sparse disk sends it), or plain bytes for an object or the other way
// round (a raw file may be an object already).
bool AnswersRequest(ZevkFileType requested, ZevkFileType announced) {
    // One way round for disks: a request for Disk may be answered by DeltaDisk, but a request for
    // DeltaDisk not by Disk. Raw and Object answer each other both ways. Text answered by Raw is
    // refused.
    const auto isBytes = [](ZevkFileType type) { return type == ZevkFileType::Raw || type == ZevkFileType::Object; };
    return announced == requested || (requested == ZevkFileType::Disk && announced == ZevkFileType::DeltaDisk) ||
           (isBytes(requested) && isBytes(announced));
}

// The helpers of a get log under this one name, so that their lines read as those of the get and
// not of the single step.
constexpr const char* kGetFile = "ZevkGetFile";

// Asks the server for its file at `serverPath` as a file of `type`.
ZevkError RequestFile(ZevkSession& session, const std::string& serverPath, ZevkFileType type, ZevkTransferFlags flags) {
    // The path's length travels in the message and its bytes right after it. The caller's flags
    // are sent as they are, and AwaitAnnouncement must be given the same ones, since they decide
    // whether a grain is expected.
    ZevkGetFileFields request;
    request.type = type;
    request.pathLength = TextLength(serverPath);
    request.flags = flags.bits();
    if (const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::GetFile, request));
        Failed(error)) {
        ZevkLogError("%s: GET_FILE msg failed\n", kGetFile);
        return error;
    }
    if (const ZevkError error = ZevkNet_Send(session, WithNul(serverPath)); Failed(error)) {
        ZevkLogError("%s: Error when sending src path\n", kGetFile);
        return error;
    }
    return ZevkError::Success;
}

// The server's answer to a get of `type`: the announcement of a file of a kind that answers it, with its grain, or
// the server's refusal, recorded with its text.
ZevkError AwaitAnnouncement(ZevkSession& session, ZevkFileType type, ZevkTransferFlags flags,
                            ZevkPutFileFields* announced, uint32_t* grain) {
    // Reads as far as the first byte of the file's stream and touches no local file. So whatever
    // is refused here leaves the local disk as it was.
    ZevkMessage reply;
    const bool received = !Failed(ZevkGetMessage(session, &reply));
    if (!received || (reply.type != ZevkMessageType::Error && reply.type != ZevkMessageType::PutFile)) {
        ZevkLogDebug("%s: failed to receive PUT_FILE msg: hdr type: %d\n", kGetFile,
                     static_cast<uint32_t>(ZevkMessageType(reply.type)));
        // Either nothing arrived or a message whose rest is not read here; in both cases the next
        // read could not know where a message starts.
        session.outOfStep = true;
        // A failed receive has told why; a message of another type is told here.
        return received ? ZevkSetSessionError(session, ZevkError::NetworkError, kNoPutFile) : ZevkError::NetworkError;
    }
    if (reply.type == ZevkMessageType::Error) {
        std::string text;
        // The text is read before the code is looked at, so that a refusal leaves the session
        // usable for another request.
        RETURN_IF_ERROR(ZevkRecvErrorText(session, reply, &text));
        const uint32_t code = reply.As<ZevkErrorFields>().code;
        // A refusal that names no failure delivers nothing either.
        return ZevkSetSessionError(session, code == 0 ? ZevkError::SessionError : ZevkError(code), text);
    }
    *announced = reply.As<ZevkPutFileFields>();
    // Whether a grain follows depends on the flags of the request, not on those of the
    // announcement. It must be read at this point, as it lies between the announcement and the
    // file's first block.
    if (flags.Has(ZevkTransferFlag::SeSparse)) {
        RETURN_IF_ERROR(RecvGrainField(session, grain));
    }
    // Checked before a local file is opened, because ReceiveAnnounced opens it as the kind that
    // the server announced.
    if (!AnswersRequest(type, ZevkFileType(announced->type))) {
        ZevkLogError("%s: server sends kind %d for kind %d\n", kGetFile,
                     static_cast<uint32_t>(ZevkFileType(announced->type)), static_cast<uint32_t>(type));
        // The file's blocks follow, unread.
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::InvalidRequest, "Server sends another kind of file");
    }
    return ZevkError::Success;
}

// Receives the file that the server announced into a local file at `localPath`, which `handle` keeps. A file that
// fails is deleted.
ZevkError ReceiveAnnounced(ZevkSession& session, const std::string& localPath, ZevkTransferFlags flags,
                           const ZevkPutFileFields& announced, uint32_t grain, const ZevkOpenCallback& open,
                           const ZevkProgressCallback& progress, ZevkFileHandle* handle) {
    // The announced sizes and flags go into the handle before the open, which gets nothing else
    // about the server's file but its type.
    handle->params.size = announced.size;
    handle->params.spaceUsed = announced.spaceUsed;
    handle->params.flags = flags;
    // A disk that the server sends as the mapping of a raw device is only the mapping's metadata.
    if (ZevkTransferFlags::FromBits(announced.flags).Has(ZevkTransferFlag::RawDeviceMap)) {
        handle->params.flags |= ZevkTransferFlag::RawDeviceMap;
    }
    // Out of range becomes 0, as on the sending side. It is 0 as well when no seSparse disk was
    // asked for, as the caller starts it at 0.
    handle->params.grainSize = ZevkGrainInRange(grain) ? grain : 0;
    // Opened as the announced kind, which may be DeltaDisk or Object where Disk or Raw was asked
    // for. A get passes no pass phrase.
    if (const ZevkError error = ZevkFile_Open(session, localPath, nullptr, ZevkFileType(announced.type), handle);
        Failed(error)) {
        ZevkLogError("%s: failed to open file\n", kGetFile);
        // The server sends the file all the same.
        session.outOfStep = true;
        return error;
    }
    // Asked after the open, because only then is the local name final: a disk kind may have chosen
    // another. A refusal thus has a file to delete, and the server's stream is left unread.
    if (!open(handle->localName)) {
        ZevkLogError("ZevkReceiveFile: callback cancelled copy.");
        (void)ZevkFile_Delete(*handle);
        session.outOfStep = true;
        return ZevkError::Cancelled;
    }
    if (const ZevkError error = ZevkFile_Receive(*handle, progress); Failed(error)) {
        (void)ZevkFile_Delete(*handle);
        return error;
    }
    // A received file counts only once it has closed without error, so a failed close is treated
    // like a failed stream and the file is deleted.
    if (const ZevkError error = ZevkFile_CloseComplete(*handle); Failed(error)) {
        (void)ZevkSetSessionError(session, error, "Failed to close the received file");
        (void)ZevkFile_Delete(*handle);
        return error;
    }
    return ZevkError::Success;
}

// The get of one file. An error of the server is recorded with its text.
// `createdName`, when given, receives the name of the local file, which a disk kind may have chosen itself;
// `madeName` the local name of the file that the get made, or nothing when it wrote into one that was there.
ZevkError ZevkGetFile(ZevkSession& session, const std::string& serverPath, const std::string& localPath,
                      ZevkFileType type, ZevkTransferFlags flags, const ZevkOpenCallback& open,
                      const ZevkProgressCallback& progress, std::string* createdName = nullptr,
                      std::string* madeName = nullptr) {
    // Each step leaves the session where the next one takes it up: the request, its answer, then
    // the stream. The two names are written only on success, so a caller must not use them after
    // an error.
    RETURN_IF_ERROR(ZevkCheckReady(session, "Zevk_GetFile"));
    RETURN_IF_ERROR(RequestFile(session, serverPath, type, flags));
    ZevkPutFileFields announced;
    uint32_t grain = 0;
    RETURN_IF_ERROR(AwaitAnnouncement(session, type, flags, &announced, &grain));
    ZevkFileHandle handle;
    RETURN_IF_ERROR(ReceiveAnnounced(session, localPath, flags, announced, grain, open, progress, &handle));
    if (createdName != nullptr) {
        // A local name that is merely the localized form of `localPath` is no renaming, and the
        // caller gets the path back as it wrote it. An empty name counts as not renamed too.
        const bool renamed = !handle.localName.empty() && handle.localName != ZevkFileLocalizePath(localPath);
        *createdName = renamed ? handle.localName : localPath;
    }
    if (madeName != nullptr) {
        // A file that replaced another stays when what follows it fails: without it nothing would be at the name.
        *madeName = handle.replaced ? std::string() : handle.localName;
    }
    return ZevkError::Success;
}

// Kinds whose streams have one format.
int StreamFormat(ZevkFileType type) {
    // The numbers mean nothing beyond being equal or not. A disk and its delta differ here
    // although a get accepts one for the other: a relay announces the caller's type to the
    // destination and passes the stream on, so the stream must have that very format. A new kind
    // needs a case here before it can be told from other unlisted ones.
    switch (type) {
        case ZevkFileType::Raw:
        case ZevkFileType::Object: return 0;
        case ZevkFileType::Text: return 1;
        case ZevkFileType::Disk:
        case ZevkFileType::DigestDisk:
        case ZevkFileType::RdmDisk: return 2;
        case ZevkFileType::DeltaDisk:
        case ZevkFileType::DigestDeltaDisk: return 3;
        default: return -1;
    }
}

// Lets a move callback name the right sort of file when it logs a failure.
enum class Companion { Tracking, Sidecar };
using CompanionMove =
    std::function<ZevkError(Companion kind, const std::string& localPath, const std::string& serverPath)>;

// Moves the files that travel with a disk, in order: its change-tracking file, then with `withSidecars` each
// sidecar, under the names they take beside `serverPath`. A tracking file that has no name there stays behind, and so
// does a companion that the disk names but does not own.
ZevkError MoveCompanions(ZevkSession& session, const ZevkDiskSupport& disks, const std::string& localDisk,
                         const std::string& serverPath, bool withSidecars, ZevkCompanionUse use, const char* caller,
                         const CompanionMove& move) {
    // Put and get share this walk and differ in `move` and `use`. The names on both sides are
    // derived from the disk's names, so `localDisk` must be the name the disk really has. The
    // first failed move ends the walk; what was moved before it stays for the caller to deal with.
    const std::string local = ZevkFileLocalizePath(localDisk);
    // A remote disk's companions lie with its server; a name of theirs joined to its connection string would land
    // among the credentials.
    if (DiskLibIsConnectionString(local)) {
        return ZevkError::Success;
    }
    std::optional<std::string> tracking;
    RETURN_IF_ERROR(ZevkFile_BlockTrackFile(session, localDisk, &tracking));
    // A disk tracked since its last write has no tracking file yet, and sends none.
    if (tracking && use == ZevkCompanionUse::Read && !File_Exists(*tracking)) {
        ZevkLogDebug("%s: The tracking file '%s' is not there yet; it is not sent.", caller,
                     DiskLibPrintableName(*tracking));
        tracking.reset();
    }
    // The path the disk names is checked against the name it would have beside this disk. A
    // companion that fails the check is passed over without an error.
    if (tracking && ZevkFile_IsOwnCompanion(*tracking, disks.BlockTrackMakeFileName(local), use, caller)) {
        if (const std::optional<std::string> name = disks.BlockTrackMakeFileName(serverPath)) {
            // The tracking file goes ahead of the sidecars. Without a name on the server it is
            // logged and left behind, while a sidecar without one fails the whole transfer.
            RETURN_IF_ERROR(move(Companion::Tracking, *tracking, *name));
        } else {
            ZevkLogError("%s: Failed to generate CBT file name for '%s'.\n", caller, serverPath);
        }
    }
    if (!withSidecars) {
        return ZevkError::Success;
    }
    std::vector<ZevkSidecar> sidecars;
    RETURN_IF_ERROR(disks.GetSidecarFiles(localDisk, &sidecars));
    for (const ZevkSidecar& sidecar : sidecars) {
        // Skips this sidecar alone; the ones after it are still looked at.
        if (!ZevkFile_IsOwnCompanion(sidecar.path, disks.SidecarMakeFileName(local, sidecar.key), use, caller)) {
            continue;
        }
        const std::optional<std::string> name = disks.SidecarMakeFileName(serverPath, sidecar.key);
        if (!name) {
            ZevkLogError("%s: Failed to generate sidecar file name for '%s'.\n", caller, sidecar.path);
            // The caller asked for the sidecars, so one that cannot be named is an error and is
            // not silently left out.
            return ZevkError::InvalidRequest;
        }
        RETURN_IF_ERROR(move(Companion::Sidecar, sidecar.path, *name));
    }
    return ZevkError::Success;
}

}  // namespace

// Call it right after an error message was read and before anything else is received, since the
// text comes next in the stream. A length of exactly ZEVK_ERRMSG_MAX is still accepted.
ZevkError ZevkRecvErrorText(ZevkSession& session, const ZevkMessage& message, std::string* text) {
    const uint32_t length = message.As<ZevkErrorFields>().textLength;
    if (length > ZEVK_ERRMSG_MAX) {
        ZevkLogError("%s: msgLen %u exceeds ZEVK_ERRMSG_MAX\n", __func__, length);
        // The text is left unread, so the session cannot find the next message.
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::InvalidRequest,
                                   "The server's error announces a text that is too long");
    }
    RETURN_IF_ERROR(ZevkNet_RecvAnnounced(session, length, text));
    // The server may or may not end it with a NUL.
    text->resize(strnlen(text->c_str(), text->size()));
    return ZevkError::Success;
}

// The short form for a put described by its type and flags. It has no way to pass a parent path, a
// device name or a policy; a kind that needs one goes through ZevkSendFile with a filled record.
ZevkError Zevk_PutFileWithPassword(ZevkSession& session, const std::string& localPath, const char* passPhrase,
                                   const std::string& serverPath, ZevkFileType type, ZevkTransferFlags flags,
                                   const ZevkProgressCallback& progress) {
    ZevkPutRecord record;
    record.type = type;
    record.flags = flags;
    return ZevkSendFile(session, localPath, passPhrase, serverPath, std::move(record), progress);
}

// Sends the file, then its companions, then the completion message. The record is taken by value
// because preparing the put changes it, and the completion message needs it in that changed form.
ZevkError ZevkSendFile(ZevkSession& session, const std::string& localPath, const char* passPhrase,
                       const std::string& serverPath, ZevkPutRecord record, const ZevkProgressCallback& progress) {
    RETURN_IF_ERROR(ZevkCheckReady(session, "Zevk_PutFile"));
    // Both answers are fixed before the put, which may turn Disk into DeltaDisk in the record.
    // Asked afterwards, `truncateFirst` could miss a disk that is to be overwritten.
    const bool isDisk = IsDiskType(record.type);
    const bool truncateFirst = record.type == ZevkFileType::Disk && record.flags.Has(ZevkTransferFlag::Overwrite);
    RETURN_IF_ERROR(ZevkSendFileInt(session, localPath, passPhrase, serverPath, record, truncateFirst, progress));
    const ZevkDiskSupport* disks = ZevkGetDiskSupport();
    // Companions can be found only with disk support; without it the put ends with the file
    // itself.
    if (!isDisk || disks == nullptr) {
        return ZevkError::Success;
    }
    // A companion is sent from a new record with default values, so the disk's type, flags and
    // parent do not carry over. It gets no pass phrase, and nothing is emptied before it.
    const CompanionMove put = [&](Companion kind, const std::string& local, const std::string& server) {
        ZevkPutRecord raw;
        const ZevkError error = ZevkSendFileInt(session, local, nullptr, server, raw, false, progress);
        if (Failed(error)) {
            ZevkLogError(kind == Companion::Tracking ? "%s: Failed to send block track file '%s': %d\n"
                                                     : "%s: Failed to send sidecar file '%s': %d\n",
                         "ZevkSendFile", DiskLibPrintableName(local), error);
        }
        return error;
    };
    RETURN_IF_ERROR(MoveCompanions(session, *disks, localPath, serverPath,
                                   record.flags.Has(ZevkTransferFlag::WithSidecars), ZevkCompanionUse::Read,
                                   "ZevkSendFile", put));
    // Last on purpose: by now the disk and all the companions that go with it have been confirmed
    // by the server.
    const ZevkError error = ZevkSendFileComplete(session, localPath, serverPath, record);
    if (Failed(error)) {
        ZevkLogError("%s: Failed send complete message for '%s': %d\n", __func__, serverPath, error);
    }
    return error;
}

ZevkError Zevk_GetFile(ZevkSession& session, const std::string& serverPath, const std::string& localPath,
                       ZevkFileType type, ZevkTransferFlags flags, const ZevkOpenCallback& open,
                       const ZevkProgressCallback& progress) {
    // A disk whose name was taken may have been made under another; its companions go with the disk made.
    std::string disk;
    std::string made;
    // Gives the disk's real local name for finding its companions, and in `made` the name to clean
    // up. `made` is empty when an existing file was written over.
    RETURN_IF_ERROR(ZevkGetFile(session, serverPath, localPath, type, flags, open, progress, &disk, &made));
    const ZevkDiskSupport* disks = ZevkGetDiskSupport();
    if (!IsDiskType(type) || disks == nullptr) {
        return ZevkError::Success;
    }
    // A disk that this get made is not the server's without its companions: it goes, with those that came, when one
    // of them cannot follow.
    ScopeGuard discard([&] {
        // An empty `made` means that the get replaced a file already there, and then nothing is
        // discarded. The guard runs on every way out below unless it was dismissed, so each new
        // successful return has to dismiss it.
        if (const ZevkFileOps* ops = made.empty() ? nullptr : ZevkFileGetOps(type, made); ops != nullptr) {
            (void)ops->Discard(made);
        }
    });
    // The companions may replace what an earlier get left, as the disk itself may.
    const ZevkTransferFlags companionFlags =
        flags.Has(ZevkTransferFlag::Overwrite) ? ZevkTransferFlags(ZevkTransferFlag::Overwrite) : ZevkTransferFlags();
    const bool withSidecars = flags.Has(ZevkTransferFlag::WithSidecars);
    // Companions come as raw files with at most the Overwrite flag. Passing the disk's SeSparse
    // flag on would make AwaitAnnouncement wait for a grain field that belongs to disks.
    const CompanionMove get = [&](Companion kind, const std::string& local, const std::string& server) {
        const ZevkError error = ZevkGetFile(session, server, local, ZevkFileType::Raw, companionFlags, {}, progress);
        if (Failed(error)) {
            ZevkLogError(kind == Companion::Tracking ? "%s: Failed to get block track file '%s': %d\n"
                                                     : "%s: Failed to get sidecar file '%s': %d\n",
                         "Zevk_GetFile", server, error);
        }
        return error;
    };
    // Goes by `disk` and not by `localPath`: if the disk was made under another name, its
    // companions have to lie beside that one.
    RETURN_IF_ERROR(
        MoveCompanions(session, *disks, disk, serverPath, withSidecars, ZevkCompanionUse::Write, "Zevk_GetFile", get));
    // The clone notification below is for a disk that came with its sidecars; without them the get
    // is complete here.
    if (!withSidecars) {
        discard.Dismiss();
        return ZevkError::Success;
    }
    // Needs the disk and its sidecars in place, so it comes last. If it fails, the guard stays
    // armed and a disk made by this get is discarded.
    const ZevkError error = disks->NotifyClone(disk, progress);
    if (Failed(error)) {
        ZevkLogError("%s: Clone notification failed for '%s': %d\n", __func__, disk, error);
    } else {
        discard.Dismiss();
    }
    return error;
}

namespace {

constexpr const char* kRelay = "Zevk_GetPutFile";

// Looks at both sessions before a byte is sent on either, so that a destination that is not ready
// does not leave a file requested from the source. Each error is recorded in the session it
// concerns.
ZevkError CheckRelaySessions(ZevkSession& source, ZevkSession& destination) {
    if (!source.connected) {
        ZevkLogError("%s: Source not connected to a server\n", kRelay);
        return ZevkSetSessionError(source, ZevkError::NotConnected,
                                   "Zevk_GetPutFile called with source not connected to server");
    }
    if (!destination.connected) {
        ZevkLogError("%s: Dest not connected to a server\n", kRelay);
        return ZevkSetSessionError(destination, ZevkError::NotConnected,
                                   "Zevk_GetPutFile called with dest not connected to server");
    }
    RETURN_IF_ERROR(ZevkCheckReady(source, kRelay));
    return ZevkCheckReady(destination, kRelay);
}

// Asks the source for the file and reads its PUT_FILE, which must announce a stream of the caller's format.
ZevkError RequestFromSource(ZevkSession& source, const std::string& sourcePath, ZevkFileType type,
                            ZevkTransferFlags flags, ZevkPutFileFields* announced, uint32_t* grain) {
    // Works like the request and the answer of a get, but compares stream formats, and reports a
    // refusal as NetworkError with the source's text instead of the source's own code.
    ZevkGetFileFields request;
    request.type = type;
    request.pathLength = TextLength(sourcePath);
    // The source must announce the grain of a seSparse disk, which the destination needs.
    request.flags = (flags & ZevkTransferFlag::SeSparse).bits();
    RETURN_IF_ERROR(ZevkSendMessage(source, ZevkInitMessage(ZevkMessageType::GetFile, request)));
    RETURN_IF_ERROR(ZevkNet_Send(source, WithNul(sourcePath)));
    ZevkMessage reply;
    const bool received = !Failed(ZevkGetMessage(source, &reply));
    if (!received || reply.type != ZevkMessageType::PutFile) {
        ZevkLogError("%s: failed to receive PUT_FILE msg: hdr type: %d", kRelay,
                     static_cast<uint32_t>(ZevkMessageType(reply.type)));
        if (reply.type == ZevkMessageType::Error) {
            std::string text;
            // Once the text has been read the source is still in step and can be asked for another
            // file.
            if (!Failed(ZevkRecvErrorText(source, reply, &text))) {
                (void)ZevkSetSessionError(source, ZevkError::NetworkError, "Source refused the file", text);
            }
        } else {
            source.outOfStep = true;
            // A failed receive has recorded its own reason, which this must not replace.
            if (received) {
                (void)ZevkSetSessionError(source, ZevkError::NetworkError, kNoPutFile);
            }
        }
        return ZevkError::NetworkError;
    }
    *announced = reply.As<ZevkPutFileFields>();
    // Read before the kinds are compared because it comes straight after the announcement. The
    // value is kept for the destination.
    if (flags.Has(ZevkTransferFlag::SeSparse)) {
        RETURN_IF_ERROR(RecvGrainField(source, grain));
    }
    // Raw and Object pass for each other, but a source that answers a request for Disk with
    // DeltaDisk is refused, though a plain get would accept it.
    if (StreamFormat(ZevkFileType(announced->type)) != StreamFormat(type)) {
        ZevkLogError("%s: source sends kind %d for kind %d\n", kRelay,
                     static_cast<uint32_t>(ZevkFileType(announced->type)), static_cast<uint32_t>(type));
        source.outOfStep = true;
        return ZevkSetSessionError(source, ZevkError::InvalidRequest, "Source sends another kind of stream");
    }
    return ZevkError::Success;
}

// Announces the source's file to the destination under `destinationPath`, with the grain the source gave.
ZevkError AnnounceToDestination(ZevkSession& destination, const std::string& destinationPath, ZevkFileType type,
                                ZevkTransferFlags flags, const ZevkPutFileFields& announced, uint32_t grain) {
    // The type and the flags are the caller's, the sizes are the source's. The source saw only the
    // SeSparse flag; the destination gets all of them, as it is the one that makes the file.
    ZevkPutFileFields fields;
    fields.type = type;
    fields.flags = flags.bits();
    fields.pathLength = TextLength(destinationPath);
    fields.size = announced.size;
    fields.spaceUsed = announced.spaceUsed;
    if (const ZevkError error = ZevkSendMessage(destination, ZevkInitMessage(ZevkMessageType::PutFile, fields));
        Failed(error)) {
        ZevkLogError("%s: PUT_FILE msg failed\n", kRelay);
        return error;
    }
    if (const ZevkError error = ZevkNet_Send(destination, WithNul(destinationPath)); Failed(error)) {
        ZevkLogError("%s: Error when sending dst path\n", kRelay);
        return error;
    }
    // Follows the same flag that made RequestFromSource read the grain, so a grain is passed on
    // exactly when one was received.
    if (flags.Has(ZevkTransferFlag::SeSparse)) {
        if (const ZevkError error = SendGrainField(destination, grain); Failed(error)) {
            ZevkLogError("%s: Error when sending grainSize. err: %d\n", kRelay, error);
            return error;
        }
    }
    return ZevkError::Success;
}

}  // namespace

ZevkError Zevk_GetPutFile(ZevkSession& source, const std::string& sourcePath, ZevkSession& destination,
                          const std::string& destinationPath, ZevkFileType type, ZevkTransferFlags flags,
                          const ZevkOpenCallback& open, const ZevkProgressCallback& progress) {
    // The file passes through without a local copy. From the moment the source has announced it,
    // the source is sending, so every failure after that must mark it out of step.
    RETURN_IF_ERROR(CheckRelaySessions(source, destination));
    ZevkPutFileFields announced;
    uint32_t grain = 0;
    // The source answers before the destination hears anything, so a file that the source refuses
    // costs the destination nothing, above all not the disk that would be emptied next.
    RETURN_IF_ERROR(RequestFromSource(source, sourcePath, type, flags, &announced, &grain));
    if (type == ZevkFileType::Disk && flags.Has(ZevkTransferFlag::Overwrite)) {
        if (const ZevkError error = ZevkTruncateRemoteDisk(destination, destinationPath); Failed(error)) {
            ZevkLogError("%s failed, err = %d\n", "ZevkTruncateRemoteDisk", error);
            // As in a put, a refused emptying is tolerated while the destination is in step.
            // Otherwise the relay stops, and the source's stream stays unread as well.
            if (destination.outOfStep) {
                source.outOfStep = true;
                return error;
            }
        }
    }
    ZevkError error = AnnounceToDestination(destination, destinationPath, type, flags, announced, grain);
    if (!Failed(error)) {
        // Says how far the announced size binds the stream. For raw bytes the two are equal. A
        // text's line ends may change their length on the way. For a disk the size is not the
        // length of the stream: ZevkTruncateRemoteDisk announces 1 MiB and sends well under a
        // hundred bytes of blocks.
        const ZevkRelayTotal totalKind = StreamFormat(type) == StreamFormat(ZevkFileType::Raw) ? ZevkRelayTotal::Exact
                                         : StreamFormat(type) == StreamFormat(ZevkFileType::Text)
                                             ? ZevkRelayTotal::Text
                                             : ZevkRelayTotal::Progress;
        error = ZevkFile_Stream(source, destination, destinationPath, announced.size, totalKind, open, progress);
        if (Failed(error)) {
            ZevkLogError("%s:  Error inside ZevkFile_Stream\n", kRelay);
        }
    }
    if (Failed(error)) {
        // The source goes on sending what nobody reads.
        source.outOfStep = true;
        return error;
    }
    // The source's stream has been read to its end by now, and only the destination still owes an
    // answer, so a failure here leaves the source in step.
    return AwaitPutFileDone(destination);
}

namespace {

// Each path with its NUL, then one more NUL.
Bytes PathList(const std::vector<std::string>& paths) {
    // "a" and "bc" become 61 00 62 63 00 00, six bytes. No paths at all give a single NUL, so the
    // list is not empty even then. An empty path would look like the end of the list.
    Bytes list;
    for (const std::string& path : paths) {
        const ByteView bytes = WithNul(path);
        list.insert(list.end(), bytes.begin(), bytes.end());
    }
    list.push_back(0);
    return list;
}

// The server's reply to a list: nothing, or the text of what failed.
ZevkError AwaitReply(ZevkSession& session, std::optional<std::string>* errorText) {
    // Three outcomes: a reply without text is success, a reply with text is FileError with that
    // text, and anything else is a fault of the session. In the last case `errorText` is left as
    // it was.
    ZevkMessage reply;
    if (const ZevkError error = ZevkGetMessage(session, &reply); Failed(error)) {
        ZevkLogError("%s: Recv response failed", __func__);
        return error;
    }
    if (reply.type != ZevkMessageType::Reply) {
        ZevkLogError("Protocol error, wrong msg type received (got %d expected %d)",
                     static_cast<uint32_t>(ZevkMessageType(reply.type)), static_cast<uint32_t>(ZevkMessageType::Reply));
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::NotSupported, "Protocol error, wrong message type received");
    }
    // The length alone decides between success and failure: a text that holds just a NUL still
    // gives FileError, with an empty string.
    const uint32_t length = reply.As<ZevkPayloadFields>().length;
    if (length == 0) {
        errorText->reset();
        return ZevkError::Success;
    }
    // Tested before anything is read or set aside for the text. 0xFFFFFFFD is the largest length
    // that passes.
    if (length >= kReplyLengthOverflow) {
        ZevkLogError("errorsize is too large, caused overflow");
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::NotSupported, "The reply's text is too large");
    }
    std::string text;
    if (const ZevkError error = ZevkNet_RecvAnnounced(session, length, &text); Failed(error)) {
        ZevkLogError("Recv response failed");
        return error;
    }
    // Cuts the text at its first NUL, whether the server sent one or not.
    text.resize(strnlen(text.c_str(), text.size()));
    *errorText = std::move(text);
    return ZevkError::FileError;
}

}  // namespace

// FileError means that the server reported a failure and `errorText` holds its words. On other
// results `errorText` keeps what it held, so the returned error has to be looked at first.
ZevkError Zevk_DeleteFiles(ZevkSession& session, const std::vector<std::string>& paths, std::string* errorText) {
    RETURN_IF_ERROR(ZevkCheckReady(session, __func__));
    const Bytes list = PathList(paths);
    ZevkPathListFields fields;
    // The length includes the NUL that closes the list, the count does not: two paths "a" and "bc"
    // give length 6 and count 2.
    fields.length = static_cast<uint32_t>(list.size());
    fields.count = static_cast<uint32_t>(paths.size());
    if (const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::DeleteFiles, fields));
        Failed(error)) {
        ZevkLogError("%s: ZevkSendMessage msg failed", __func__);
        return error;
    }
    if (const ZevkError error = ZevkNet_Send(session, list); Failed(error)) {
        ZevkLogError("Sending var hdr failed");
        return error;
    }
    std::optional<std::string> text;
    const ZevkError error = AwaitReply(session, &text);
    if (text) {
        *errorText = std::move(*text);
    }
    return error;
}

ZevkError Zevk_CreateDirectories(ZevkSession& session, const std::vector<std::string>& paths, bool withParents,
                                 std::optional<std::string>* errorText) {
    constexpr uint32_t kWithParents = 2;

    // Cleared before the first step that can fail, so a text found in it afterwards came from this
    // call's reply.
    errorText->reset();
    RETURN_IF_ERROR(ZevkCheckReady(session, __func__));
    const Bytes list = PathList(paths);
    ZevkPathListFields fields;
    fields.length = static_cast<uint32_t>(list.size());
    // The mode carries the wish for missing parents, in the same kind of message that a delete
    // uses for its list; the delete leaves it at its default.
    fields.mode = withParents ? kWithParents : 0;
    fields.count = static_cast<uint32_t>(paths.size());
    if (const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::CreateDirs, fields));
        Failed(error)) {
        ZevkLogError("%s: send msg failed", __func__);
        return error;
    }
    if (const ZevkError error = ZevkNet_Send(session, list); Failed(error)) {
        ZevkLogError("%s: Sending var blk failed", __func__);
        return error;
    }
    return AwaitReply(session, errorText);
}

}  // namespace morvantile
