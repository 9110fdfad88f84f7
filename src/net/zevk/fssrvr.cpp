/*
 * Carries out disk and database requests on a ZEVK session, one exchange at a time. An operation
 * checks the session, sends its request, has the reply's header checked, reads the payload that
 * the header announces and lastly makes sure that no more input waits. Opening a disk sets the
 * session's open mode, which the other operations require, and closing clears it. The session also
 * holds the last error and the out-of-step mark, set when the next bytes can no longer be taken
 * for the start of a message.
 */
#include "net/zevk/fssrvr.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/arithmetic.h"
#include "base/strings.h"
#include "extent/disk_name.h"
#include "net/zevk/log.h"
#include "net/zevk/settings.h"
#include "net/zevk/transport.h"

namespace morvantile {
namespace {

// Bounds how many strings one list reply can make the client build.
constexpr uint32_t kMaxDDBKeys = 0x100000;
// The largest piece of one I/O request; a longer request becomes several.
constexpr uint64_t kMaxIOPiece = std::numeric_limits<uint32_t>::max() & ~uint64_t{511};

uint32_t ModeOf(const ZevkSession& session) {
    return static_cast<uint32_t>(session.fssrvrOpenMode);
}

uint32_t TypeOf(const ZevkMessage& message) {
    return static_cast<uint32_t>(ZevkMessageType(message.type));
}

// Which failure a ZEVK_ERROR in place of the reply names. Only an error that names a failure counts as one:
// anything else delivered nothing, and so cannot be success.
ZevkError ErrorOfKind(ZevkErrorKind kind, uint32_t code, const std::string& text, uint32_t* diskLibError) {
    switch (kind) {
        // The code is itself a ZevkError and is passed on even when it has no name here.
        // `*diskLibError` keeps the 0 that the operation gave it.
        case ZevkErrorKind::Zevk:
            ZevkLogError("%s: received ZEVK error %d from server: %s\n", "ZevkFssrvrProcessErrorMsg", code, text);
            // A code of 0 would read as Success, and the caller would take a refused request for a
            // completed one.
            return code != 0 ? ZevkError(code) : ZevkError::SessionError;
        // The result names only the library that failed; the caller finds the reason in
        // `*diskLibError`.
        case ZevkErrorKind::DiskLib:
            *diskLibError = code;
            ZevkLogError("%s: received diskLib error %d from server: %s\n", "ZevkFssrvrProcessErrorMsg", code, text);
            return ZevkError::DiskLib;
        case ZevkErrorKind::FileIO:
            *diskLibError = code;
            ZevkLogError("Received fileIO error %d from server: %s\n", code, text);
            return ZevkError::FileError;
        // The kind is a number cast straight from the message, so values outside the enum do
        // arrive here. Its code is not handed on, because nothing says how to read it.
        default:
            ZevkLogError("%s: received error of unknown kind %u from server: %s\n", "ZevkFssrvrProcessErrorMsg",
                         static_cast<uint32_t>(kind), text);
            return ZevkError::SessionError;
    }
}

// A ZEVK_ERROR in place of the reply. The host learns the server's refusal, with its text, from the session's
// last error.
ZevkError ZevkFssrvrProcessErrorMsg(ZevkSession& session, const ZevkMessage& message, uint32_t* diskLibError) {
    const auto fields = message.As<ZevkErrorFields>();
    // The length is the server's word, so it is tested before anything is received by it. The text
    // then stays unread in the stream, which is why the session is out of step.
    if (fields.textLength > ZEVK_ERRMSG_MAX) {
        ZevkLogError("%s: msgLen %u exceeds ZEVK_ERRMSG_MAX\n", __func__, static_cast<uint32_t>(fields.textLength));
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::InvalidRequest,
                                   "ZevkFssrvr: The server's error announces a text that is too long");
    }
    std::string text;
    RETURN_IF_ERROR(ZevkNet_RecvAnnounced(session, fields.textLength, &text));
    // Drops the terminator and whatever follows it: nine bytes holding "no space" and a NUL become
    // eight characters.
    text.resize(strnlen(text.c_str(), text.size()));
    const ZevkError error = ErrorOfKind(ZevkErrorKind(fields.kind), fields.code, text, diskLibError);
    // Only a disk-library code goes into the session's error as such. A FileIO code comes from
    // another numbering, so the session gets kSuccess in its place and the caller still has the
    // number in `*diskLibError`.
    return ZevkSetSessionError(session, error, "ZevkFssrvr: The server refused the request", text,
                               error == ZevkError::DiskLib
                                   ? DiskLibError::FromValue(static_cast<MorvantileDiskLibError>(*diskLibError))
                                   : kSuccess);
}

// The reply to a request, which must be of `expected` type.
// An error reply goes to the error processing; any reply but the expected one leaves the session out of step.
ZevkError CheckReply(ZevkSession& session, ZevkMessageType expected, const ZevkMessage& reply, uint32_t* diskLibError) {
    // Tested first, since an error may stand in for a reply of whichever type was expected. Once
    // its text is read whole, the session remains usable for the next request.
    if (reply.type == ZevkMessageType::Error) {
        return ZevkFssrvrProcessErrorMsg(session, reply, diskLibError);
    }
    // How many bytes follow a message of another type is not known here, so they cannot be skipped
    // to reach the next reply.
    if (reply.type != expected) {
        ZevkLogError("%s: received unexpected message %d from server, was expecting %d\n", "ZevkFssrvr", TypeOf(reply),
                     static_cast<uint32_t>(expected));
        session.outOfStep = true;
        return ZevkSetSessionError(session, ZevkError::SessionError,
                                   Str_Format("ZevkFssrvr: The server answered with message %d, not %d", TypeOf(reply),
                                              static_cast<uint32_t>(expected)));
    }
    return ZevkError::Success;
}

// A reply that does not fit its request: what follows it cannot be told from the next reply.
ZevkError OutOfStep(ZevkSession& session, const char* operation, const char* what) {
    ZevkLogError("%s: %s\n", operation, what);
    session.outOfStep = true;
    return ZevkSetSessionError(session, ZevkError::SessionError, Str_Format("%s: %s", operation, what));
}

// Requests and replies alternate, so nothing may wait to be read once a reply was read whole, nor before a request.
ZevkError CheckNothingWaits(ZevkSession& session, const char* operation) {
    // Waiting bytes answer no request, and the next read of a reply would take them for its
    // header. A session without a transport has nothing to ask and passes.
    if (session.transport != nullptr && session.transport->HasStrayInput()) {
        return OutOfStep(session, operation, "The server sent more than its reply");
    }
    return ZevkError::Success;
}

// Whether a request on the open disk may be sent.
ZevkError CheckDiskReady(ZevkSession& session, const char* operation) {
    // The session's own state comes first, so that a broken or unconnected session is reported as
    // such and not as one without an open disk.
    RETURN_IF_ERROR(ZevkCheckReady(session, operation));
    if (session.fssrvrOpenMode != ZevkFssrvrOpenMode::Disk) {
        ZevkLogError("%s: No disk is open\n", operation);
        return ZevkSetSessionError(session, ZevkError::InvalidRequest,
                                   Str_Format("%s called with no disk open", operation));
    }
    // Input may have arrived since the last exchange ended, so the check at the end of that one is
    // not enough.
    return CheckNothingWaits(session, operation);
}

// A disk's sectors are a power of two of bytes, no fewer than 512, and its length is whole sectors. Anything else is
// no geometry, whatever its type says: an error given that type would pass its code for a length.
bool DescribesADisk(const ZevkFssrvrGeometryFields& geometry) {
    const uint32_t sectorSize = geometry.sectorSize;
    // 512 and 4096 pass; 520 is no power of two, and a length of 1000 with sectors of 512 leaves
    // 488 over. The size is tested before the remainder is taken, so a size of 0 never becomes a
    // divisor.
    return sectorSize >= kSectorSize && std::has_single_bit(sectorSize) && geometry.length % sectorSize == 0;
}

// On success `*reply` holds a header of the expected type, and any payload behind it is still
// unread. `failure` is a format with one %s, which takes the log prefix.
ZevkError GetReply(ZevkSession& session, ZevkMessageType expected, ZevkMessage* reply, uint32_t* diskLibError,
                   const char* failure) {
    if (const ZevkError error = ZevkGetMessage(session, reply); Failed(error)) {
        ZevkLogError(failure, "ZevkFssrvr");
        return error;
    }
    return CheckReply(session, expected, *reply, diskLibError);
}

// Builds the payload by type: a get carries the key, a set the key and then the value, and an
// enumeration nothing. Each string ends in a NUL that the length counts, so setting "a" to "bc"
// sends 5 bytes.
ZevkError ZevkFssrvrSendDDBMessage(ZevkSession& session, ZevkMessageType type, const std::string& key,
                                   const std::string& value) {
    std::string payload;
    if (type == ZevkMessageType::FssrvrDDBGet || type == ZevkMessageType::FssrvrDDBSet) {
        payload.append(key).push_back('\0');
    }
    if (type == ZevkMessageType::FssrvrDDBSet) {
        payload.append(value).push_back('\0');
    }
    const ZevkPayloadFields fields{static_cast<uint32_t>(payload.size())};
    if (const ZevkError error = ZevkNet_Send(session, BytesOf(ZevkInitMessage(type, fields)), AsBytes(payload));
        Failed(error)) {
        ZevkLogError("%s: failed to send request of type %d, error = %s\n", __func__, static_cast<uint32_t>(type),
                     Zevk_Err2String(error));
        return error;
    }
    return ZevkError::Success;
}

// The reply to a database request of `type`.
ZevkError ZevkFssrvrGetDDBMessage(ZevkSession& session, ZevkMessageType type, ZevkMessage* reply,
                                  uint32_t* diskLibError) {
    if (const ZevkError error = ZevkGetMessage(session, reply); Failed(error)) {
        ZevkLogError("%s: failed to receive reply for message type %d, error = %s\n", __func__,
                     static_cast<uint32_t>(type), Zevk_Err2String(error));
        return error;
    }
    // A database reply bears the type of its request, unlike the reply to an open, which is a
    // geometry.
    return CheckReply(session, type, *reply, diskLibError);
}

// The payload of a database reply, which must end in a NUL.
ZevkError RecvTerminatedPayload(ZevkSession& session, uint32_t length, const char* function, std::string* payload) {
    if (const ZevkError error = ZevkNet_RecvAnnounced(session, length, payload); Failed(error)) {
        ZevkLogError("%s: failed to receive reply buffer, error = %d\n", function, error);
        return error;
    }
    // back() needs at least one byte, so callers must deal with a length of 0 before they come
    // here. The NUL is what lets them search the payload for the end of a string without running
    // past it.
    if (payload->back() != '\0') {
        ZevkLogError("%s: reply message improperly terminated\n", function);
        // The announced bytes have all been read, so the session is not marked out of step as it
        // is for a reply of the wrong shape.
        return ZevkSetSessionError(session, ZevkError::SessionError,
                                   Str_Format("%s: The reply's text does not end in a NUL", function));
    }
    return ZevkError::Success;
}

// One request and its reply. `data` is the source of a write and the destination of a read, and
// must span `count` bytes either way.
ZevkError IOPiece(ZevkSession& session, bool write, uint64_t offset, uint8_t* data, uint32_t count,
                  uint32_t* diskLibError) {
    ZevkLogDebug("ZevkFssrvrIO: write = %d, offset = %I64d, length = %d, type = %d\n", write, offset, count,
                 ModeOf(session));
    ZevkFssrvrIOFields fields;
    fields.write = write ? 1 : 0;
    fields.offset = offset;
    fields.length = count;
    // A read sends its header alone; the bytes travel the other way, behind the reply.
    const ByteView payload = write ? ByteView(data, count) : ByteView();
    if (const ZevkError error =
            ZevkNet_Send(session, BytesOf(ZevkInitMessage(ZevkMessageType::FssrvrIO, fields)), payload);
        Failed(error)) {
        ZevkLogError(write ? "%s: failed to send write data\n" : "%s: failed to send io message\n", __func__);
        return error;
    }
    ZevkMessage reply;
    RETURN_IF_ERROR(
        GetReply(session, ZevkMessageType::FssrvrIO, &reply, diskLibError, "%s: failed to receive io reply\n"));
    // The reply repeats the request's direction, offset and count; a read's data follows it, a write's reply stands
    // alone. A reply for other bytes would put them where they do not belong, or count a write as done that is not.
    const auto answered = reply.As<ZevkFssrvrIOFields>();
    // Compared before a byte reaches the caller's buffer: if 512 bytes at 4096 were asked for and
    // the reply names offset 8192, the exchange ends here. The direction is compared as a truth
    // value, so any nonzero number means a write.
    if ((answered.write != 0) != write || answered.offset != offset || answered.length != count) {
        return OutOfStep(session, "ZevkFssrvr_IO", "The reply does not answer the request");
    }
    if (!write) {
        // Received straight into the caller's buffer, whose contents cannot be relied on after a
        // failure.
        if (const ZevkError error = ZevkNet_Recv(session, {data, count}); Failed(error)) {
            ZevkLogError("%s: failed to receive read data\n", __func__);
            return error;
        }
    }
    return CheckNothingWaits(session, "ZevkFssrvr_IO");
}

// Pieces go out in ascending order, each answered before the next is sent. When one fails, those
// before it have already taken effect, and the caller is not told how many there were.
ZevkError SplitIO(ZevkSession& session, bool write, uint64_t offset, uint8_t* data, size_t size,
                  uint32_t* diskLibError) {
    *diskLibError = 0;
    // Runs even for a size of 0, which then sends nothing and succeeds only if the disk is ready.
    RETURN_IF_ERROR(CheckDiskReady(session, "ZevkFssrvr_IO"));
    for (size_t done = 0; done < size;) {
        // The minimum is taken in 64 bits, so that a large remainder is not cut to 32 bits before
        // it is compared. 4294967296 bytes become pieces of 4294966784 and 512. The limit is a
        // multiple of 512, so a request that starts on such a boundary has all its pieces start on
        // one.
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(size - done, kMaxIOPiece));
        RETURN_IF_ERROR(IOPiece(session, write, offset + done, data + done, count, diskLibError));
        done += count;
    }
    return ZevkError::Success;
}

}  // namespace

ZevkError ZevkFssrvr_DiskOpen(ZevkSession& session, const std::string& name, uint32_t openFlags,
                              ZevkFssrvrDiskInfo* info, uint32_t* diskLibError) {
    *diskLibError = 0;
    // CheckDiskReady does not serve here, as it demands the open disk that this call is about to
    // provide. Its other two checks are made one by one.
    RETURN_IF_ERROR(ZevkCheckReady(session, "ZevkFssrvrClientOpen"));
    RETURN_IF_ERROR(CheckNothingWaits(session, "ZevkFssrvrClientOpen"));
    const ZevkSettings& settings = ZevkGetSettings();
    ZevkFssrvrOpenFields fields;
    // The NUL counts and is sent: "a.vmdk" announces 7 bytes. The send of the name below must use
    // the same length, or the server would misjudge where the next request starts.
    fields.nameLength = static_cast<uint32_t>(name.size() + 1);
    fields.openFlags = openFlags;
    fields.option1 = settings.openOption1;
    fields.option2 = settings.openOption2;
    // A password that holds an "@" leaves its beginning in the name that a connection string gives.
    ZevkLogDebug("%s: opening disk %s, flags=%d\n", "ZevkFssrvrClientOpen", DiskLibPrintableName(name), openFlags);
    if (const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::FssrvrOpen, fields));
        Failed(error)) {
        ZevkLogError("%s: failed to send open message\n", "ZevkFssrvrClientOpen");
        return error;
    }
    if (const ZevkError error =
            ZevkNet_Send(session, {reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1});
        Failed(error)) {
        ZevkLogError("%s: failed to send fileName\n", "ZevkFssrvrClientOpen");
        return error;
    }
    ZevkMessage reply;
    RETURN_IF_ERROR(
        GetReply(session, ZevkMessageType::FssrvrGeometry, &reply, diskLibError, "%s: failed to receive open reply\n"));
    const auto geometry = reply.As<ZevkFssrvrGeometryFields>();
    // Checked before `*info` is filled, so a caller never receives a sector size of 0 or a length
    // that ends inside a sector.
    if (!DescribesADisk(geometry)) {
        return OutOfStep(session, "ZevkFssrvrClientOpen", "The geometry does not describe a disk");
    }
    ZevkLogDebug("%s: Geometry: len =  %I64d, cly = %d, head = %d, sectors = %d\n", "ZevkFssrvrClientOpen",
                 static_cast<uint64_t>(geometry.length), static_cast<uint32_t>(geometry.cylinders),
                 static_cast<uint32_t>(geometry.heads), static_cast<uint32_t>(geometry.sectors));
    *info = {geometry.length, geometry.sectorSize, geometry.cylinders, geometry.heads, geometry.sectors};
    // The mode changes only after this last check. An open that fails here has filled `*info` but
    // has not marked the disk as open.
    RETURN_IF_ERROR(CheckNothingWaits(session, "ZevkFssrvrClientOpen"));
    session.fssrvrOpenMode = ZevkFssrvrOpenMode::Disk;
    return ZevkError::Success;
}

ZevkError ZevkFssrvr_Read(ZevkSession& session, uint64_t offset, MutableByteView buffer, uint32_t* diskLibError) {
    return SplitIO(session, false, offset, buffer.data(), buffer.size(), diskLibError);
}

ZevkError ZevkFssrvr_Write(ZevkSession& session, uint64_t offset, ByteView data, uint32_t* diskLibError) {
    // A write only reads the bytes.
    return SplitIO(session, true, offset, const_cast<uint8_t*>(data.data()), data.size(), diskLibError);
}

ZevkError ZevkFssrvr_Close(ZevkSession& session, uint32_t* diskLibError) {
    *diskLibError = 0;
    RETURN_IF_ERROR(CheckDiskReady(session, __func__));
    ZevkLogDebug("%s: Closing file.\n", __func__);
    if (const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::FssrvrClose));
        Failed(error)) {
        ZevkLogError("%s: failed to send close message\n", __func__);
        return error;
    }
    ZevkMessage reply;
    RETURN_IF_ERROR(GetReply(session, ZevkMessageType::FssrvrClose, &reply, diskLibError,
                             "%s: failed to receive reply to close message\n"));
    // Set as soon as the server has confirmed, ahead of the checks on the rest of the reply: the
    // disk is closed even if those fail. After an error reply this is not reached, and the mode
    // still says Disk.
    session.fssrvrOpenMode = ZevkFssrvrOpenMode::None;
    // The reply to a close has no fields; a word where the database replies give their length would announce a
    // text that could not be told from the next reply.
    if (reply.As<ZevkPayloadFields>().length != 0) {
        return OutOfStep(session, __func__, "The reply announces a payload");
    }
    return CheckNothingWaits(session, __func__);
}

ZevkError ZevkFssrvr_DDBEnum(ZevkSession& session, std::vector<std::string>* keys) {
    keys->clear();
    RETURN_IF_ERROR(CheckDiskReady(session, __func__));
    RETURN_IF_ERROR(ZevkFssrvrSendDDBMessage(session, ZevkMessageType::FssrvrDDBEnum, {}, {}));
    ZevkMessage reply;
    // Serves only the reply check, since this operation has no parameter for the code. A
    // disk-library code still reaches the host through the session's last error.
    uint32_t diskLibError = 0;
    RETURN_IF_ERROR(ZevkFssrvrGetDDBMessage(session, ZevkMessageType::FssrvrDDBEnum, &reply, &diskLibError));
    const uint32_t length = reply.As<ZevkPayloadFields>().length;
    // A database without keys is a success with an empty list. It has to leave here, because the
    // payload's check for a closing NUL needs at least one byte.
    if (length == 0) {
        ZevkLogDebug("%s: received an empty list from DDBEnum\n", __func__);
        return CheckNothingWaits(session, __func__);
    }
    std::string payload;
    RETURN_IF_ERROR(RecvTerminatedPayload(session, length, __func__, &payload));
    // Each key ends in one NUL, so counting them counts the keys before any string is made.
    // Exactly 0x100000 keys are still accepted.
    if (std::count(payload.begin(), payload.end(), '\0') > kMaxDDBKeys) {
        ZevkLogError("ZevkFssrvr_DDBEnum: Unexpectedly large DDB key size.\n");
        return ZevkSetSessionError(session, ZevkError::SessionError,
                                   "ZevkFssrvr_DDBEnum: The reply holds too many keys");
    }
    // The payload "a", NUL, "bc", NUL gives "a" from 0 to 1 and "bc" from 2 to 4, and the loop
    // ends at 5. The search finds a NUL each time because the last byte is one. Two NULs in a row
    // yield an empty key, which is kept.
    for (size_t start = 0; start < payload.size();) {
        const size_t end = payload.find('\0', start);
        keys->push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    return CheckNothingWaits(session, __func__);
}

ZevkError ZevkFssrvr_DDBGet(ZevkSession& session, const std::string& key, std::optional<std::string>* value,
                            uint32_t* diskLibError) {
    *diskLibError = 0;
    // Cleared before the first check, so that a failure cannot leave an earlier value behind.
    value->reset();
    RETURN_IF_ERROR(CheckDiskReady(session, __func__));
    RETURN_IF_ERROR(ZevkFssrvrSendDDBMessage(session, ZevkMessageType::FssrvrDDBGet, key, {}));
    ZevkMessage reply;
    RETURN_IF_ERROR(ZevkFssrvrGetDDBMessage(session, ZevkMessageType::FssrvrDDBGet, &reply, diskLibError));
    const uint32_t length = reply.As<ZevkPayloadFields>().length;
    // Length 0 means that the key does not exist, which is a success without a value. A key whose
    // value is empty arrives as a lone NUL of length 1 and yields an empty string instead.
    if (length == 0) {
        ZevkLogDebug("%s: %s ddb entry was not found\n", __func__, key);
        return CheckNothingWaits(session, __func__);
    }
    std::string text;
    RETURN_IF_ERROR(RecvTerminatedPayload(session, length, __func__, &text));
    text.resize(strnlen(text.c_str(), text.size()));
    *value = std::move(text);
    return CheckNothingWaits(session, __func__);
}

ZevkError ZevkFssrvr_DDBSet(ZevkSession& session, const std::string& key, const std::string& value,
                            uint32_t* diskLibError) {
    *diskLibError = 0;
    RETURN_IF_ERROR(CheckDiskReady(session, __func__));
    RETURN_IF_ERROR(ZevkFssrvrSendDDBMessage(session, ZevkMessageType::FssrvrDDBSet, key, value));
    ZevkMessage reply;
    // Success is reported only after the server has answered, so a refused change comes back as
    // its error.
    RETURN_IF_ERROR(ZevkFssrvrGetDDBMessage(session, ZevkMessageType::FssrvrDDBSet, &reply, diskLibError));
    // The reply to a set carries nothing.
    if (reply.As<ZevkPayloadFields>().length != 0) {
        return OutOfStep(session, __func__, "The reply announces a payload");
    }
    return CheckNothingWaits(session, __func__);
}

}  // namespace morvantile
