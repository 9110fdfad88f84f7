// The local daemon's pipe and the other connection exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "morvantile/base.h"
#include "morvantile/cnx.h"
#include "platform/clock.h"
#include "support/loopback_server.h"

namespace morvantile::test {
namespace {

using Params = std::unique_ptr<MorvantileCnxConnectParams, decltype(&Morvantile_Cnx_FreeConnectParams)>;
using Connection = std::unique_ptr<MorvantileCnxConnection, decltype(&Morvantile_Cnx_FreeConnection)>;

struct Outcome {
    bool connected;
    MorvantileCnxError code;
    std::string text;  // "(null)" for none
};

Outcome StartService(const char* tag) {
    const Params params(Morvantile_Cnx_NewConnectParams(), Morvantile_Cnx_FreeConnectParams);
    const Connection connection(Morvantile_Cnx_NewConnection(), Morvantile_Cnx_FreeConnection);
    Morvantile_Cnx_SetStartServiceConnectionParams(params.get(), tag);
    const bool connected = Morvantile_Cnx_Connect(params.get(), connection.get());
    char* text = nullptr;
    const MorvantileCnxError code = Morvantile_Cnx_GetLastError(connection.get(), &text);
    Outcome outcome = {connected, code, text != nullptr ? text : "(null)"};
    Morvantile_FreeString(text);
    return outcome;
}

// Everything that uses the daemon's one pipe name is here, so that no two tests listen under it at once.
TEST(LocalDaemonTest, StartsAServiceByItsTagAndReportsTheAnswer) {
    struct Case {
        std::string answer;  // empty: the daemon hangs up
        bool connected;
        MorvantileCnxError code;
        std::string text;  // a beginning of it
    };
    const Case cases[] = {
        {"OK", true, MORVANTILE_CNX_SUCCESS, "(null)"},
        {"OK 4711", true, MORVANTILE_CNX_SUCCESS, "(null)"},
        {"ERROR no such service", false, MORVANTILE_CNX_ERROR_CONNECT,
         "Failed to start up a service with tag vm-17: no such service"},
        {"ERROR", false, MORVANTILE_CNX_ERROR_CONNECT, "Failed to start up a service with tag vm-17: "},
        {"MAYBE", false, MORVANTILE_CNX_ERROR_CONNECT, "Unknown response \"MAYBE\""},
        {"", false, MORVANTILE_CNX_ERROR_CONNECT, "Failed to read response to startservice message: "},
    };
    {
        std::mutex mutex;
        std::string request;
        std::string answer;
        LoopbackServer daemon(
            [&](Peer& peer) {
                const std::string received = peer.ReadSome();
                const std::lock_guard guard(mutex);
                request = received;
                peer.Write(answer);
            },
            {.pipeName = "zelvar-authdpipe"});
        ASSERT_TRUE(daemon.listening()) << "the daemon's pipe is taken";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.answer);
            {
                const std::lock_guard guard(mutex);
                answer = c.answer;
            }
            const Outcome outcome = StartService("vm-17");
            daemon.AwaitClients();
            EXPECT_EQ(outcome.connected, c.connected);
            EXPECT_EQ(outcome.code, c.code);
            EXPECT_EQ(outcome.text.rfind(c.text, 0), 0U) << outcome.text;
            EXPECT_EQ(request, "startservice vm-17");
        }
    }
    const Outcome missing = StartService("vm-17");
    EXPECT_FALSE(missing.connected);
    EXPECT_EQ(missing.code, MORVANTILE_CNX_ERROR_CONNECT);
    EXPECT_EQ(missing.text, "Could not connect to pipe zelvar-authdpipe within retry period");
}

TEST(CnxExportTest, ErrorsOfFreshAndMissingConnections) {
    const Connection connection(Morvantile_Cnx_NewConnection(), Morvantile_Cnx_FreeConnection);
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(Morvantile_Cnx_GetLastError(connection.get(), &text), MORVANTILE_CNX_SUCCESS);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(Morvantile_Cnx_GetLastError(nullptr, &text), MORVANTILE_CNX_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(text, "NULL connection handle");
    Morvantile_FreeString(text);
    EXPECT_EQ(Morvantile_Cnx_GetLastError(nullptr, nullptr), MORVANTILE_CNX_ERROR_INVALID_ARGUMENT);

    EXPECT_FALSE(Morvantile_Cnx_Connect(nullptr, connection.get()));
    EXPECT_EQ(Morvantile_Cnx_GetLastError(connection.get(), nullptr), MORVANTILE_CNX_ERROR_INVALID_ARGUMENT);
    const Params params(Morvantile_Cnx_NewConnectParams(), Morvantile_Cnx_FreeConnectParams);
    EXPECT_FALSE(Morvantile_Cnx_Connect(params.get(), nullptr));
    // Parameters that name no daemon.
    EXPECT_FALSE(Morvantile_Cnx_Connect(params.get(), connection.get()));
    EXPECT_EQ(Morvantile_Cnx_GetLastError(connection.get(), &text), MORVANTILE_CNX_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(text, "No daemon was named to connect to");
    Morvantile_FreeString(text);
    Morvantile_Cnx_FreeConnectParams(nullptr);
    Morvantile_Cnx_FreeConnection(nullptr);
}

TEST(CnxExportTest, VirtualMachineRunsWhileItsPipeExists) {
    const std::string name = "morvantile-vm-" + std::to_string(getpid());
    {
        const LoopbackServer machine([](Peer&) {}, {.pipeName = name});
        ASSERT_TRUE(machine.listening());
        EXPECT_EQ(Morvantile_Cnx_IsVmRunning(("\\\\" + name).c_str(), 0), MORVANTILE_CNX_SUCCESS);
        EXPECT_EQ(Morvantile_Cnx_IsVmRunning(name.c_str(), 1000), MORVANTILE_CNX_SUCCESS);
    }
    const auto start = platform::MonotonicTime();
    EXPECT_EQ(Morvantile_Cnx_IsVmRunning(name.c_str(), 0), MORVANTILE_CNX_ERROR_NOT_RUNNING);
    EXPECT_LT(platform::MonotonicTime() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(Morvantile_Cnx_IsVmRunning(name.c_str(), 200), MORVANTILE_CNX_ERROR_NOT_RUNNING);
    EXPECT_GE(platform::MonotonicTime() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(Morvantile_Cnx_IsVmRunning("\\\\", 0), MORVANTILE_CNX_ERROR_NOT_RUNNING);
    EXPECT_EQ(Morvantile_Cnx_IsVmRunning(nullptr, 0), MORVANTILE_CNX_ERROR_NOT_RUNNING);
}

}  // namespace
}  // namespace morvantile::test
