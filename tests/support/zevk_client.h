// ZEVK client sessions for the tests: straight to a server on this machine, through the stand-in daemon there, or
// for local copies. Each is closed at the end of the scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "morvantile/base.h"
#include "morvantile/zevk.h"
#include "support/daemon_login.h"

namespace morvantile::test {

// What makes a ZevkClient a session of local copies, which is connected to nothing.
struct LocalCopies {};

class ZevkClient {
public:
    explicit ZevkClient(uint16_t port, const std::string& greeting = "server greeting") {
        MorvantileZevkClientParams params;
        Morvantile_Zevk_InitParams(&params);
        std::strcpy(params.ownGreeting, "client greeting");
        std::strncpy(params.expectedGreeting, greeting.c_str(), sizeof params.expectedGreeting);
        std::strcpy(params.host, "127.0.0.1");
        params.port = port;
        Start(params);
    }
    explicit ZevkClient(LocalCopies) {
        MorvantileZevkClientParams params;
        Morvantile_Zevk_InitParams(&params);
        params.kind = MORVANTILE_ZEVK_CLIENT_LOCAL;
        Start(params);
        EXPECT_EQ(result_, MORVANTILE_ZEVK_SUCCESS);
    }
    ZevkClient(const ZevkClient&) = delete;
    ZevkClient& operator=(const ZevkClient&) = delete;
    ~ZevkClient() { Morvantile_Zevk_CloseSession(session_); }

    MorvantileZevkSession* get() const { return session_; }
    // What the connection answered.
    MorvantileZevkError result() const { return result_; }
    std::string lastError() const { return Morvantile_Zevk_GetLastError(session_); }

private:
    void Start(const MorvantileZevkClientParams& params) {
        EXPECT_EQ(Morvantile_Zevk_AllocateSession(&session_), MORVANTILE_ZEVK_SUCCESS);
        result_ = Morvantile_Zevk_NewClient(&params, session_);
    }

    MorvantileZevkSession* session_ = nullptr;
    MorvantileZevkError result_ = MORVANTILE_ZEVK_SUCCESS;
};

}  // namespace morvantile::test
