/*
 * Converts the results of the lower layers into the one error type of the object library, and
 * turns such an error into text. The converters call each other downwards: an I/O manager error
 * may unwrap to a file or system error, and a generic file failure may become a system error. Each
 * layer's end-of-file result thus arrives as the same ReadPastEnd class. The text functions go the
 * other way and hand a wrapped code back to the layer it came from.
 */
#include "storage/objlib/error.h"

#include "base/catalogue.h"
#include "base/err.h"
#include "base/status.h"
#include "storage/objlib/backend.h"

namespace morvantile {
namespace {

constexpr const char* kUnknownText = CATALOGUE("msg.objlib.unknown", "Invalid object library error");

// Asks the back end of the given type to explain its own code. A null answer is replaced here, so
// callers get a printable text.
const char* BackendText(ObjLibObjType type, ObjLibError error) {
    const char* text = ObjLib_GetBackend(type).ErrorText(error.code());
    return text != nullptr ? text : kUnknownText;
}

}  // namespace

ObjLibError ObjLib_MakeError(ObjLibErrorClass errorClass, uint64_t code) {
    switch (errorClass) {
        // These three classes are converted again rather than wrapped, so that equal failures
        // compare equal. For example, class FileIO with the code of Eof gives ReadPastEnd, not a
        // FileIO error.
        case ObjLibErrorClass::AIOMgr: return ObjLib_MakeErrorFromAIOMgr(AIOMgrError::FromValue(code));
        case ObjLibErrorClass::FileIO: return ObjLib_MakeErrorFromFileIO(static_cast<FileIOResult>(code));
        case ObjLibErrorClass::System: return ObjLib_MakeErrorFromSystem(static_cast<SystemError>(code));
        default: return ObjLibError::WithCode(errorClass, code);
    }
}

ObjLibError ObjLib_MakeErrorFromAIOMgr(AIOMgrError error) {
    switch (error.kind()) {
        case AIOMgrErrorKind::Success: return {};
        case AIOMgrErrorKind::System: return ObjLib_MakeErrorFromSystem(static_cast<SystemError>(error.code()));
        case AIOMgrErrorKind::FileIO: return ObjLib_MakeErrorFromFileIO(static_cast<FileIOResult>(error.code()));
        case AIOMgrErrorKind::EndOfFile: return ObjLibErrorClass::ReadPastEnd;
        case AIOMgrErrorKind::Unsupported: return ObjLibErrorClass::Unsupported;
        // Keeps the whole value, kind included, because ObjLib_Err2MsgString and pending() rebuild
        // the AIOMgrError from it. A plain Async answer lands here and so equals kObjLibPending.
        default: return ObjLibError::WithCode(ObjLibErrorClass::AIOMgr, error.value());
    }
}

ObjLibError ObjLib_MakeErrorFromFileIO(FileIOResult result) {
    if (result == FileIOResult::Success) {
        return {};
    }
    if (result == FileIOResult::Eof) {
        return ObjLibErrorClass::ReadPastEnd;
    }
    // The last system error belongs to the thread and may be overwritten by a later call, so
    // convert a Generic result before doing anything else. Without a system error the result stays
    // a FileIO failure below.
    if (result == FileIOResult::Generic && Failed(platform::LastError())) {
        return ObjLib_MakeErrorFromSystem(platform::LastError());
    }
    return ObjLibError::WithCode(ObjLibErrorClass::FileIO, static_cast<uint64_t>(result));
}

ObjLibError ObjLib_MakeErrorFromSystem(SystemError error) {
    switch (error) {
        case SystemError::Success: return {};
        case SystemError::HandleEof: return ObjLibErrorClass::ReadPastEnd;
        default: return ObjLibError::WithCode(ObjLibErrorClass::System, static_cast<uint64_t>(error));
    }
}

// Call it directly after the failing call. Passing Generic makes the converter look at the
// thread's last system error.
ObjLibError ObjLib_LastFailure() {
    return ObjLib_MakeErrorFromFileIO(FileIOResult::Generic);
}

const char* ObjLib_Err2MsgString(ObjLibError error) {
    using enum ObjLibErrorClass;
    switch (error.errorClass()) {
        case Success: return CATALOGUE("msg.objlib.success", "Success");
        case AIOMgr: return AIOMgr_Err2MsgString(AIOMgrError::FromValue(error.code()));
        case FileIO: return FileIO_MsgError(static_cast<FileIOResult>(error.code()));
        case EncFile: return BackendText(ObjLibObjType::EncFile, error);
        case System: return Err_Errno2String(static_cast<SystemError>(error.code()));
        case ReadPastEnd: return CATALOGUE("msg.objlib.readeof", "Read beyond end of object");
        case WritePastEnd: return CATALOGUE("msg.objlib.writeeof", "Write beyond end of object");
        case ReadOnly: return CATALOGUE("msg.objlib.readonly", "Read only object");
        case InvalidObjectId: return CATALOGUE("msg.objlib.invalObjID", "Invalid object ID");
        case Invalid: return CATALOGUE("msg.objlib.invalid", "One of the parameters supplied is invalid");
        case InvalidBackend: return CATALOGUE("msg.objlib.invalidBE", "Invalid object backend");
        case Unsupported: return CATALOGUE("msg.objlib.unsupp", "Operation not supported");
        case UnsupportedVersion:
            return CATALOGUE("msg.objlib.unsupportedversion",
                             "The version of the object is different than the version supported by this program");
        case NotInitialized: return CATALOGUE("msg.objlib.uninit", "Object library has not been initialized");
        case Cancelled: return CATALOGUE("msg.objlib.cancelled", "Cancelled");
        // Has no text of its own and gets the unknown text after the switch, as does a value
        // outside the enumeration.
        case InProgress: break;
        case Quarn: return BackendText(ObjLibObjType::Quarn, error);
        case Skein: return BackendText(ObjLibObjType::Skein, error);
        case Fenlo: return BackendText(ObjLibObjType::Fenlo, error);
        case TooManySnapshots:
            return CATALOGUE("msg.objlib.toomanySnapshots",
                             "The number of snapshots for this object has exceeded supported limits");
        case IncompatibleObject:
            return CATALOGUE("msg.objlib.incompatibleObject", "The operation is not supported on this type of object");
        case InvalidPolicy:
            return CATALOGUE("msg.objlib.invalidPolicy", "Invalid policy specified for the given object");
        case Unknown: return CATALOGUE("msg.objlib.unknownerr", "Unknown object error");
    }
    // The switch has no default, so this line also catches classes without a case.
    return kUnknownText;
}

const char* ObjLib_Err2String(ObjLibError error) {
    return Msg_GetString(ObjLib_Err2MsgString(error));
}

}  // namespace morvantile
