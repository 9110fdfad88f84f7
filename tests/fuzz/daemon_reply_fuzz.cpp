// The authentication daemon's replies, from its banner on, to a client that logs in and asks for a ZEVK session in
// the clear; a banner that asks for TLS sends the rest into the TLS layer.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "morvantile/base.h"
#include "morvantile/zevk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary(true);
    static ScriptedServer server(0);
    server.SetAnswer({data, data + size});
    MorvantileZevkSSLVerifyParam verify;
    std::memset(&verify, 0, sizeof verify);
    std::strcpy(verify.hostName, "127.0.0.1");
    MorvantileZevkSession* session = nullptr;
    MorvantileCnxConnection* connection = nullptr;
    char* errorText = nullptr;
    (void)Morvantile_Zevk_EstablishAuthdConnectionEx2("127.0.0.1", &verify, "backup", "open sesame", false, nullptr,
                                                      server.port(), false, &session, &connection, &errorText);
    Morvantile_Zevk_DestroySessionAndCnx(session, connection);
    Morvantile_FreeString(errorText);
    server.AwaitClients();
    return 0;
}
