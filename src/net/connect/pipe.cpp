#include "net/connect/pipe.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/err.h"
#include "base/log.h"
#include "base/status.h"
#include "platform/clock.h"

namespace morvantile {
namespace {

using platform::Socket;
using std::chrono::milliseconds;

constexpr const char* kReporter = "CnxAuthdConnectPipe";
constexpr std::string_view kDaemonPipe = "zelvar-authdpipe";
constexpr int kOpenAttempts = 3;
constexpr milliseconds kOpenTimeout{4000};
constexpr milliseconds kTransferTimeout{90000};
constexpr milliseconds kSearchInterval{100};

constexpr std::string_view kRequest = "startservice";
constexpr std::string_view kFailurePrefix = "ERROR";
constexpr size_t kMaxMessageSize = 1023;

CnxStatus OpenDaemonPipe(Socket* pipe) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const SystemError error = Socket::ConnectPipe(kDaemonPipe, kOpenTimeout, pipe);
        if (!Failed(error)) {
            return {};
        }
        if (error == SystemError::FileNotFound) {
            break;
        }
        if (error != SystemError::PipeBusy) {
            Log("%s: Returning false because CreateFileW failed, error: %d\n", kReporter, error);
            return {CnxError::Connect,
                    Str_Format("Could not connect to pipe %s: %s", kDaemonPipe, Err_Errno2String(error))};
        }
        Log("%s: CreateFileW failed with ERROR_PIPE_BUSY\n", kReporter);
    }
    Log("%s: Returning false because we ran out of retries when CreateFileW\n", kReporter);
    return {CnxError::Connect, Str_Format("Could not connect to pipe %s within retry period", kDaemonPipe)};
}

CnxStatus SendRequest(Socket& pipe, std::string_view tag) {
    const std::string request = Str_Format("%s %s", kRequest, tag);
    if (request.size() > kMaxMessageSize) {
        // Cut short, it could name another service.
        return {CnxError::InvalidArgument, "The service tag is too long"};
    }
    size_t sent = 0;
    if (const SystemError error = platform::WritePipe(pipe, AsBytes(request), kTransferTimeout, &sent); Failed(error)) {
        return {CnxError::Connect, Str_Format("%s message failed: %s", kRequest, Err_Errno2String(error))};
    }
    if (sent != request.size()) {
        return {CnxError::Connect, Str_Format("%s message-send failed to send required bytes (sent:%d required:%d)",
                                              kRequest, sent, request.size())};
    }
    return {};
}

CnxStatus ReadAnswer(Socket& pipe, std::string_view tag) {
    uint8_t buffer[kMaxMessageSize];
    size_t size = 0;
    if (const SystemError error = platform::ReadPipe(pipe, buffer, kTransferTimeout, &size); Failed(error)) {
        return {CnxError::Connect,
                Str_Format("Failed to read response to %s message: %s", kRequest, Err_Errno2String(error))};
    }
    const std::string_view answer = FieldText(AsText({buffer, size}));
    if (answer.starts_with(kFailurePrefix)) {
        const std::string_view reason = answer.substr(std::min(answer.size(), kFailurePrefix.size() + 1));
        return {CnxError::Connect, Str_Format("Failed to start up a service with tag %s: %s", tag, reason)};
    }
    return answer.starts_with("OK") ? CnxStatus{}
                                    : CnxStatus{CnxError::Connect, Str_Format("Unknown response \"%s\"", answer)};
}

}  // namespace

CnxStatus CnxAuthdConnectPipe(std::string_view tag) {
    Socket pipe;
    RETURN_IF_ERROR(OpenDaemonPipe(&pipe));
    RETURN_IF_ERROR(SendRequest(pipe, tag));
    return ReadAnswer(pipe, tag);
}

CnxError Cnx_IsVmRunning(std::string_view pipeName, milliseconds timeout) {
    const std::optional<std::string_view> path = platform::MakePipePath(pipeName);
    if (!path) {
        return CnxError::NotRunning;
    }
    const auto deadline = platform::MonotonicTime() + timeout;
    while (true) {
        Socket pipe;
        const SystemError error = Socket::ConnectPipe(*path, milliseconds(0), &pipe);
        if (!Failed(error) || error == SystemError::PipeBusy) {
            return CnxError::Success;
        }
        const std::chrono::nanoseconds left = deadline - platform::MonotonicTime();
        if (left.count() <= 0) {
            // When in doubt the machine counts as running, so that nobody takes its disks for free.
            return error == SystemError::FileNotFound ? CnxError::NotRunning : CnxError::Success;
        }
        platform::Sleep(std::min<std::chrono::nanoseconds>(left, kSearchInterval));
    }
}

}  // namespace morvantile
