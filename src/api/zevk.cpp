// The exports of ZEVK sessions, transfers and the file-service client.
#include "morvantile/zevk.h"

#include <vector>

#include "api/cnx.h"
#include "api/guard.h"
#include "api/zevk_start.h"
#include "base/memory.h"
#include "base/panic.h"
#include "base/strings.h"
#include "crypto/tls_context.h"
#include "net/zevk/client.h"
#include "net/zevk/fssrvr.h"
#include "net/zevk/memory.h"
#include "transfer/disk_file.h"
#include "transfer/disk_lib.h"
#include "transfer/local_copy.h"
#include "transfer/transfer.h"

namespace morvantile {
namespace {

// Written by Morvantile_Init alone, before and after all other use.
constinit bool zevkReady = false;

ZevkSession* FromHost(MorvantileZevkSession* session) {
    return reinterpret_cast<ZevkSession*>(session);
}

MorvantileZevkSession* ToHost(ZevkSession* session) {
    return reinterpret_cast<MorvantileZevkSession*>(session);
}

// A ZEVK export before ZEVK was started is the host's mistake, which nothing could report. The stop names the source
// file of the ZEVK exports.
constexpr const char* kZevkExportsSource = "apps/lib/morvantile/morvanzevklib";

void RequireZevk(int line) {
    if (!zevkReady) {
        Panic("NOT_IMPLEMENTED %s:%d\n", kZevkExportsSource, line);
    }
}

constexpr MorvantileZevkError kInvalidArgument = MORVANTILE_ZEVK_INVALID_ARGUMENT;

template <typename Work>
MorvantileZevkError WithSession(MorvantileZevkSession* session, int line, Work work) {
    return RunExport([&]() -> MorvantileZevkError {
        RequireZevk(line);
        if (session == nullptr) {
            return kInvalidArgument;
        }
        return static_cast<MorvantileZevkError>(work(*FromHost(session)));
    });
}

ZevkTransferFlags TransferFlags(MorvantileZevkTransferFlags flags) {
    return ZevkTransferFlags::FromBits(flags);
}

char* Duplicate(const std::string& text) {
    return Util_SafeStrdup(text);
}

}  // namespace

bool MorvantileZevkIsReady() {
    return zevkReady;
}

bool MorvantileStartZevk(bool start, const char* sslDirectory, const MorvantileZevkTunables& tunables,
                         uint32_t logLevel) {
    zevkReady = false;
    if (!start) {
        return true;
    }
    SSL_Init(sslDirectory != nullptr ? std::optional<std::string_view>(sslDirectory) : std::nullopt);
    Zevk_Init(logLevel, tunables);
    // The disk kinds move disks through the disk library, so ZEVK cannot run without it.
    if (!Zevk_DiskLib_Init()) {
        return false;
    }
    ZevkRegisterDiskKinds();
    zevkReady = true;
    return true;
}

}  // namespace morvantile

using namespace morvantile;

const char* Morvantile_Zevk_Err2String(MorvantileZevkError code, MorvantileDiskLibError diskLibError) {
    return RunExport([&] {
        RequireZevk(__LINE__);
        return Zevk_Err2String(ZevkError(code), DiskLibError::FromValue(diskLibError));
    });
}

void Morvantile_Zevk_InitParams(MorvantileZevkClientParams* params) {
    RunExport([&] {
        RequireZevk(__LINE__);
        if (params != nullptr) {
            *params = Zevk_InitParams();
        }
    });
}

MorvantileZevkError Morvantile_Zevk_AllocateSession(MorvantileZevkSession** session) {
    return RunExport([&]() -> MorvantileZevkError {
        RequireZevk(__LINE__);
        if (session == nullptr) {
            return kInvalidArgument;
        }
        *session = ToHost(new ZevkSession);
        return MORVANTILE_ZEVK_SUCCESS;
    });
}

MorvantileZevkError Morvantile_Zevk_NewClient(const MorvantileZevkClientParams* params,
                                              MorvantileZevkSession* session) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        return params == nullptr ? ZevkError::InvalidArgument : Zevk_NewClient(*params, bound);
    });
}

bool Morvantile_Zevk_EstablishAuthdConnectionEx2(const char* host, MorvantileZevkSSLVerifyParam* verify,
                                                 const char* userName, const char* password, bool hostAgent,
                                                 void* callerData, int32_t port, bool useTls,
                                                 MorvantileZevkSession** session, MorvantileCnxConnection** connection,
                                                 char** errorText) {
    return RunExport([&] {
        RequireZevk(__LINE__);
        if (errorText != nullptr) {
            *errorText = nullptr;
        }
        if (host == nullptr || session == nullptr || connection == nullptr) {
            if (errorText != nullptr) {
                *errorText = Duplicate("A host, a session and a connection are needed");
            }
            return false;
        }
        std::optional<SSLVerifyParam> record;
        if (verify != nullptr) {
            record.emplace();
            record->hostName = std::string(verify->hostName, strnlen(verify->hostName, sizeof verify->hostName - 1));
            record->expectedThumbprint = std::string(
                verify->expectedThumbprint, strnlen(verify->expectedThumbprint, sizeof verify->expectedThumbprint - 1));
        }
        ZevkAuthdTarget target;
        target.host = host;
        target.port = port;
        target.verifyParam = record ? &*record : nullptr;
        if (userName != nullptr) {
            target.userName = userName;
        }
        if (password != nullptr) {
            target.password = password;
        }
        target.hostAgent = hostAgent;
        target.useTls = useTls;
        target.callerData = callerData;
        std::unique_ptr<ZevkSession> made;
        std::unique_ptr<CnxConnection> madeConnection;
        std::string text;
        if (!Zevk_EstablishAuthdConnectionEx2(target, &made, &madeConnection, &text)) {
            // A failed connection leaves the host's record as it was.
            if (errorText != nullptr) {
                *errorText = Duplicate(text);
            }
            return false;
        }
        if (record) {
            verify->verificationFailed = record->result == SSLVerifyResult::Rejected;
            verify->selfSigned = record->selfSigned;
            Str_CopyTruncated(verify->problemText, record->problemText);
            Str_CopyTruncated(verify->peerThumbprint, record->peerThumbprint);
        }
        *session = ToHost(made.release());
        *connection = ToHost(madeConnection.release());
        return true;
    });
}

void Morvantile_Zevk_CloseSession(MorvantileZevkSession* session) {
    RunExport([&] {
        RequireZevk(__LINE__);
        Zevk_CloseSession(std::unique_ptr<ZevkSession>(FromHost(session)));
    });
}

void Morvantile_Zevk_DestroySessionAndCnx(MorvantileZevkSession* session, MorvantileCnxConnection* connection) {
    RunExport([&] {
        Zevk_CloseSession(std::unique_ptr<ZevkSession>(FromHost(session)));
        delete FromHost(connection);
    });
}

const char* Morvantile_Zevk_GetLastError(MorvantileZevkSession* session) {
    return RunExport([&]() -> const char* {
        RequireZevk(__LINE__);
        return session == nullptr ? "" : Zevk_GetLastError(*FromHost(session));
    });
}

MorvantileZevkError Morvantile_Zevk_EnableSessionRateControl(MorvantileZevkSession* session, bool enable) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        bound.rateControl.Enable(enable);
        return ZevkError::Success;
    });
}

MorvantileZevkError Morvantile_Zevk_SetMaxSessionBandwidth(MorvantileZevkSession* session, uint32_t megabits) {
    return WithSession(session, __LINE__,
                       [&](ZevkSession& bound) { return Zevk_SetMaxSessionBandwidth(bound, megabits); });
}

MorvantileZevkError Morvantile_Zevk_GetMaxSessionBandwidth(MorvantileZevkSession* session, uint32_t* megabits) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (megabits == nullptr) {
            return ZevkError::InvalidArgument;
        }
        *megabits = bound.rateControl.limit();
        return ZevkError::Success;
    });
}

MorvantileZevkError Morvantile_Zevk_SetSessionCB(MorvantileZevkSession* session, MorvantileZevkSessionFunc callback,
                                                 void* data) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        bound.callback = callback;
        bound.callbackData = data;
        return ZevkError::Success;
    });
}

void Morvantile_Zevk_SetServerMemoryLimits(uint32_t total, uint32_t stream) {
    RunExport([&] {
        RequireZevk(__LINE__);
        Zevk_SetServerMemoryLimits(total, stream);
    });
}

MorvantileZevkError Morvantile_Zevk_PutFile(MorvantileZevkSession* session, const char* localPath,
                                            const char* passPhrase, const char* serverPath, MorvantileZevkFileType type,
                                            MorvantileZevkTransferFlags flags, void* /*reserved1*/, void* /*reserved2*/,
                                            MorvantileZevkProgressFunc progress, void* progressData) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (localPath == nullptr || serverPath == nullptr) {
            return ZevkError::InvalidArgument;
        }
        return Zevk_PutFileWithPassword(bound, localPath, passPhrase, serverPath, ZevkFileType(type),
                                        TransferFlags(flags), {progress, progressData});
    });
}

MorvantileZevkError Morvantile_Zevk_GetFile(MorvantileZevkSession* session, const char* serverPath,
                                            const char* localPath, MorvantileZevkFileType type,
                                            MorvantileZevkTransferFlags flags, MorvantileZevkOpenFunc open,
                                            void* openData, MorvantileZevkProgressFunc progress, void* progressData) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (localPath == nullptr || serverPath == nullptr) {
            return ZevkError::InvalidArgument;
        }
        return Zevk_GetFile(bound, serverPath, localPath, ZevkFileType(type), TransferFlags(flags), {open, openData},
                            {progress, progressData});
    });
}

MorvantileZevkError Morvantile_Zevk_GetPutFile(MorvantileZevkSession* source, const char* sourcePath,
                                               MorvantileZevkSession* destination, const char* destinationPath,
                                               MorvantileZevkFileType type, MorvantileZevkTransferFlags flags,
                                               MorvantileZevkOpenFunc open, void* openData,
                                               MorvantileZevkProgressFunc progress, void* progressData) {
    return WithSession(source, __LINE__, [&](ZevkSession& from) {
        if (destination == nullptr || sourcePath == nullptr || destinationPath == nullptr) {
            return ZevkError::InvalidArgument;
        }
        return Zevk_GetPutFile(from, sourcePath, *FromHost(destination), destinationPath, ZevkFileType(type),
                               TransferFlags(flags), {open, openData}, {progress, progressData});
    });
}

MorvantileZevkError Morvantile_Zevk_DeleteFiles(MorvantileZevkSession* session, const char* const* paths,
                                                char** errorText) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (paths == nullptr || errorText == nullptr) {
            return ZevkError::InvalidArgument;
        }
        *errorText = nullptr;
        std::vector<std::string> list;
        for (const char* const* path = paths; *path != nullptr; ++path) {
            list.emplace_back(*path);
        }
        std::string text;
        const ZevkError error = Zevk_DeleteFiles(bound, list, &text);
        if (!text.empty()) {
            *errorText = Duplicate(text);
        }
        return error;
    });
}

MorvantileZevkError Morvantile_Zevk_CreateDirectories(MorvantileZevkSession* session, const char* const* paths,
                                                      uint16_t count, bool withParents, char** errorText) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if ((paths == nullptr && count != 0) || errorText == nullptr) {
            return ZevkError::InvalidArgument;
        }
        *errorText = nullptr;
        std::vector<std::string> list;
        for (uint16_t i = 0; i < count; ++i) {
            if (paths[i] == nullptr) {
                return ZevkError::InvalidArgument;
            }
            list.emplace_back(paths[i]);
        }
        std::optional<std::string> text;
        const ZevkError error = Zevk_CreateDirectories(bound, list, withParents, &text);
        if (text) {
            *errorText = Duplicate(*text);
        }
        return error;
    });
}

MorvantileZevkError Morvantile_Zevk_LocalCopy(MorvantileZevkSession* session, const char* source,
                                              const char* passPhrase, const char* destination,
                                              MorvantileZevkFileType type, MorvantileZevkTransferFlags flags,
                                              MorvantileZevkOpenFunc open, void* openData,
                                              MorvantileZevkProgressFunc progress, void* progressData) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (source == nullptr || destination == nullptr) {
            return ZevkError::InvalidArgument;
        }
        return ZevkFile_LocalCopy(bound, source, passPhrase, destination, ZevkFileType(type), TransferFlags(flags),
                                  {{open, openData}, {progress, progressData}});
    });
}

MorvantileZevkError Morvantile_ZevkFssrvr_DiskOpen(MorvantileZevkSession* session, const char* name, uint32_t openFlags,
                                                   MorvantileZevkFssrvrDiskInfo* info,
                                                   MorvantileDiskLibError* diskLibError) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (name == nullptr || info == nullptr || diskLibError == nullptr) {
            return ZevkError::InvalidArgument;
        }
        return ZevkFssrvr_DiskOpen(bound, name, openFlags, info, diskLibError);
    });
}

MorvantileZevkError Morvantile_ZevkFssrvr_DDBSet(MorvantileZevkSession* session, const char* key, const char* value,
                                                 MorvantileDiskLibError* diskLibError) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (key == nullptr || value == nullptr || diskLibError == nullptr) {
            return ZevkError::InvalidArgument;
        }
        return ZevkFssrvr_DDBSet(bound, key, value, diskLibError);
    });
}

MorvantileZevkError Morvantile_ZevkFssrvr_Close(MorvantileZevkSession* session, MorvantileDiskLibError* diskLibError) {
    return WithSession(session, __LINE__, [&](ZevkSession& bound) {
        if (diskLibError == nullptr) {
            return ZevkError::InvalidArgument;
        }
        return ZevkFssrvr_Close(bound, diskLibError);
    });
}
