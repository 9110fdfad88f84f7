// The answers of a ZEVK server, from its greeting on, to a client that gets a raw file, opens a disk of the file
// server, sets an entry of its database, closes it, deletes files and makes directories, in that order on one session.
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "morvantile/base.h"
#include "morvantile/zevk.h"

namespace {

constexpr size_t kGreetingMessage = 264;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary(true);
    static ScriptedServer server(kGreetingMessage);
    server.SetAnswer({data, data + size});
    MorvantileZevkSession* session = nullptr;
    (void)Morvantile_Zevk_AllocateSession(&session);
    MorvantileZevkClientParams params;
    Morvantile_Zevk_InitParams(&params);
    std::strcpy(params.ownGreeting, "client greeting");
    std::strcpy(params.expectedGreeting, "server greeting");
    std::strcpy(params.host, "127.0.0.1");
    params.port = server.port();
    if (Morvantile_Zevk_NewClient(&params, session) == MORVANTILE_ZEVK_SUCCESS) {
        const std::string local = InScratch("got");
        (void)Morvantile_Zevk_GetFile(session, "/f", local.c_str(), MORVANTILE_ZEVK_RAW, 0, nullptr, nullptr, nullptr,
                                      nullptr);
        std::remove(local.c_str());
        MorvantileZevkFssrvrDiskInfo info;
        MorvantileDiskLibError diskLibError = MORVANTILE_DISKLIB_SUCCESS;
        (void)Morvantile_ZevkFssrvr_DiskOpen(session, "[store] vm/disk.pelk", 0, &info, &diskLibError);
        (void)Morvantile_ZevkFssrvr_DDBSet(session, "longContentID", "abc", &diskLibError);
        (void)Morvantile_ZevkFssrvr_Close(session, &diskLibError);
        const char* const paths[] = {"/a", "/b", nullptr};
        char* errorText = nullptr;
        (void)Morvantile_Zevk_DeleteFiles(session, paths, &errorText);
        Morvantile_FreeString(errorText);
        errorText = nullptr;
        (void)Morvantile_Zevk_CreateDirectories(session, paths, 2, true, &errorText);
        Morvantile_FreeString(errorText);
    }
    Morvantile_Zevk_CloseSession(session);
    server.AwaitClients();
    return 0;
}
