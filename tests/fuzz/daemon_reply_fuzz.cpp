// The authentication daemon's replies, from its banner on, to a client that logs in and asks for a ZEVK session in
// the clear; a banner that asks for TLS sends the rest into the TLS layer.
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "support/daemon_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary(true);
    static ScriptedServer server(0);
    server.SetAnswer({data, data + size});
    // The login's session and connection end before the server waits for the client to be gone.
    {
        MorvantileZevkSSLVerifyParam verify = morvantile::test::DaemonVerify();
        const morvantile::test::DaemonLogin login(server.port(), &verify, /*tls=*/false);
    }
    server.AwaitClients();
    return 0;
}
