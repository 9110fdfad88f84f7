#include "storage/aiomgr/error.h"

#include <array>

#include "base/catalogue.h"
#include "base/err.h"
#include "base/log.h"
#include "base/status.h"

namespace morvantile {
namespace {

constexpr std::array kHttpTexts = {
    CATALOGUE("msg.http.success", "Success"),
    CATALOGUE("msg.http.notinited", "HTTP library not initialized"),
    CATALOGUE("msg.http.connect", "HTTP connection error"),
    CATALOGUE("msg.http.fileNotFound", "HTTP file not found error"),
    CATALOGUE("msg.http.inval", "Invalid parameters"),
    CATALOGUE("msg.http.io", "HTTP I/O failure after all retry attempts"),
    CATALOGUE("msg.http.asock", "HTTP socket error"),
    CATALOGUE("msg.http.corruptData", "Corrupt server response on connection"),
    CATALOGUE("msg.http.errorResponse", "Server sent error response"),
    CATALOGUE("msg.http.ioTimeOut", "HTTP I/O timed out"),
    CATALOGUE("msg.http.disconnected", "HTTP connection disconnected"),
    CATALOGUE("msg.http.generic", "HTTP error"),
};

}  // namespace

AIOMgrError AIOMgr_MakeErrorFromSystem(SystemError error) {
    switch (error) {
        case SystemError::Success: return {};
        case SystemError::HandleEof: return AIOMgrErrorKind::EndOfFile;
        default: return AIOMgrError::WithCode(AIOMgrErrorKind::System, static_cast<uint64_t>(error));
    }
}

AIOMgrError AIOMgr_MakeErrorFromFileIO(FileIOResult result) {
    if (result == FileIOResult::Success) {
        return {};
    }
    if (result == FileIOResult::Eof) {
        return AIOMgrErrorKind::EndOfFile;
    }
    if (result == FileIOResult::Generic && Failed(platform::LastError())) {
        return AIOMgr_MakeErrorFromSystem(platform::LastError());
    }
    return AIOMgrError::WithCode(AIOMgrErrorKind::FileIO, static_cast<uint64_t>(result));
}

AIOMgrError AIOMgr_MakeError(AIOMgrErrorKind kind, uint64_t code) {
    switch (kind) {
        case AIOMgrErrorKind::System: return AIOMgr_MakeErrorFromSystem(static_cast<SystemError>(code));
        case AIOMgrErrorKind::FileIO: return AIOMgr_MakeErrorFromFileIO(static_cast<FileIOResult>(code));
        case AIOMgrErrorKind::Http: return code == 0 ? AIOMgrError() : AIOMgrError::WithCode(kind, code);
        default: return AIOMgrError::WithCode(kind, code);
    }
}

const char* AIOMgr_Err2MsgString(AIOMgrError error) {
    using enum AIOMgrErrorKind;
    switch (error.kind()) {
        case Success: return CATALOGUE("msg.aiomgr.success", "The command completed successfully");
        case Async: return CATALOGUE("msg.aiomgr.async", "Command completes asynchronously");
        case System: return Err_Errno2String(static_cast<SystemError>(error.code()));
        case FileIO: return FileIO_MsgError(static_cast<FileIOResult>(error.code()));
        case InvalidManager: return CATALOGUE("msg.aiomgr.invalid", "Invalid IO manager type");
        case SectorCheck: return CATALOGUE("msg.aiomgr.sectorcheck", "Disk sector size check failed");
        case EndOfFile: return CATALOGUE("msg.aiomgr.endoffile", "Read beyond the end of file");
        case Corrupt: return CATALOGUE("msg.aiomgr.corrupt", "Data corruption detected");
        case ReadOnly: return CATALOGUE("msg.aiomgr.rdonly", "Cannot write read-only file");
        case Authd: return CATALOGUE("msg.aiomgr.authd", "Failed to open file using authd");
        case Http: return Http_Err2MsgString(static_cast<int32_t>(error.code()));
        case Unsupported: return CATALOGUE("msg.aiomgr.unsupported", "Operation not supported");
    }
    return CATALOGUE("msg.aiomgr.unknown", "Invalid IO Manager error");
}

const char* AIOMgr_Err2String(AIOMgrError error) {
    return Msg_GetString(AIOMgr_Err2MsgString(error));
}

const char* Http_Err2MsgString(int32_t result) {
    if (result < 0 || result >= std::ssize(kHttpTexts)) {
        Warning("%s: unknown error code: %d\n", "Http_Err2MsgString", result);
        return CATALOGUE("msg.http.unknown", "Unknown error");
    }
    return kHttpTexts[static_cast<size_t>(result)];
}

}  // namespace morvantile
