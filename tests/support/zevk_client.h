// ZEVK client sessions for the tests: straight to a server on this machine, through the stand-in daemon there, or
// for local copies. Each is closed at the end of the scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "morvantile/base.h"
#include "morvantile/zevk.h"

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

// The record of what a connection to 127.0.0.1 expects of its certificate: the one of `thumbprint`, or, where that is
// empty, none in particular.
inline MorvantileZevkSSLVerifyParam DaemonVerify(const std::string& thumbprint = "") {
    MorvantileZevkSSLVerifyParam verify{};
    std::strcpy(verify.hostName, "127.0.0.1");
    std::strncpy(verify.expectedThumbprint, thumbprint.c_str(), sizeof verify.expectedThumbprint - 1);
    return verify;
}

// A login as "backup" with "open sesame" at the stand-in daemon on this machine's `port`, over TLS unless `tls` is
// false, which checks the daemon's certificate against `verify`, or against the daemon's `thumbprint`. The session
// and its connection, where it made them, are destroyed at the end of the scope or by Close.
class DaemonLogin {
public:
    DaemonLogin(uint16_t port, MorvantileZevkSSLVerifyParam* verify, bool tls = true) { LogIn(port, verify, tls); }
    explicit DaemonLogin(uint16_t port, const std::string& thumbprint = "") {
        MorvantileZevkSSLVerifyParam verify = DaemonVerify(thumbprint);
        LogIn(port, &verify, true);
    }
    DaemonLogin(const DaemonLogin&) = delete;
    DaemonLogin& operator=(const DaemonLogin&) = delete;
    ~DaemonLogin() { Close(); }

    void Close() {
        Morvantile_Zevk_DestroySessionAndCnx(session_, connection_);
        session_ = nullptr;
        connection_ = nullptr;
    }

    bool made() const { return made_; }
    // The text of the failure; empty where the library gave none.
    const std::string& text() const { return text_; }
    MorvantileZevkSession* session() const { return session_; }
    MorvantileCnxConnection* connection() const { return connection_; }

private:
    void LogIn(uint16_t port, MorvantileZevkSSLVerifyParam* verify, bool tls) {
        char* text = nullptr;
        made_ = Morvantile_Zevk_EstablishAuthdConnectionEx2("127.0.0.1", verify, "backup", "open sesame", false,
                                                            nullptr, port, tls, &session_, &connection_, &text);
        if (text != nullptr) {
            text_ = text;
            Morvantile_FreeString(text);
        }
    }

    MorvantileZevkSession* session_ = nullptr;
    MorvantileCnxConnection* connection_ = nullptr;
    bool made_ = false;
    std::string text_;
};

}  // namespace morvantile::test
