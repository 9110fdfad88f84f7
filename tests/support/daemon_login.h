// A login at the stand-in authentication daemon on this machine, for the tests, the benchmarks and the fuzz targets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "morvantile/base.h"
#include "morvantile/zevk.h"

namespace morvantile::test {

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
