// A ZEVK client session for the tests, connected to a server on this machine and closed at the end of the scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "morvantile/zevk.h"

namespace morvantile::test {

class ZevkClient {
public:
    explicit ZevkClient(uint16_t port, const std::string& greeting = "server greeting") {
        EXPECT_EQ(Morvantile_Zevk_AllocateSession(&session_), MORVANTILE_ZEVK_SUCCESS);
        MorvantileZevkClientParams params;
        Morvantile_Zevk_InitParams(&params);
        std::strcpy(params.ownGreeting, "client greeting");
        std::strncpy(params.expectedGreeting, greeting.c_str(), sizeof params.expectedGreeting);
        std::strcpy(params.host, "127.0.0.1");
        params.port = port;
        result_ = Morvantile_Zevk_NewClient(&params, session_);
    }
    ZevkClient(const ZevkClient&) = delete;
    ZevkClient& operator=(const ZevkClient&) = delete;
    ~ZevkClient() { Morvantile_Zevk_CloseSession(session_); }

    MorvantileZevkSession* get() const { return session_; }
    // What the connection answered.
    MorvantileZevkError result() const { return result_; }
    std::string lastError() const { return Morvantile_Zevk_GetLastError(session_); }

private:
    MorvantileZevkSession* session_ = nullptr;
    MorvantileZevkError result_ = MORVANTILE_ZEVK_SUCCESS;
};

}  // namespace morvantile::test
