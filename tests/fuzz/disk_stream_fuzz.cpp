// A disk stream as a get receives it. The input is a byte that picks the kind (disk, delta, digest or digest delta),
// the announced size in 8 bytes, then the stream, which the harness frames into blocks behind the server's greeting,
// so that the fuzzer spends itself on the stream's own records. What a get keeps is read back.
#include <filesystem>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "morvantile/zevk.h"
#include "support/lying_peer.h"

namespace {

constexpr size_t kGreetingMessage = 264;
constexpr size_t kLead = 9;
constexpr uint32_t kKinds[] = {MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_DELTA_DISK, MORVANTILE_ZEVK_DIGEST_DISK,
                               MORVANTILE_ZEVK_DIGEST_DELTA_DISK};
// Sizes beyond this are cut to it, so that a disk made from an input stays sparse and quick to read.
constexpr uint64_t kSizeSpan = uint64_t{8} << 20;
constexpr uint32_t kBlock = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile;
    using namespace morvantile::fuzz;
    StartLibrary(true);
    if (size < kLead) {
        return 0;
    }
    static ScriptedServer server(kGreetingMessage);
    const uint32_t kind = kKinds[data[0] % std::size(kKinds)];
    uint64_t announced = 0;
    for (size_t i = 0; i < 8; ++i) {
        announced |= uint64_t{data[1 + i]} << (8 * i);
    }
    announced %= kSizeSpan;
    const std::string_view stream(reinterpret_cast<const char*>(data + kLead), size - kLead);
    Bytes answer = test::zevk_answer::Handshake("server greeting");
    const Bytes get =
        test::Join(test::zevk_answer::Get(kind, 0, announced, announced, stream, std::vector<uint32_t>(64, kBlock)));
    answer.insert(answer.end(), get.begin(), get.end());
    server.SetAnswer(std::move(answer));

    MorvantileZevkSession* session = nullptr;
    (void)Morvantile_Zevk_AllocateSession(&session);
    MorvantileZevkClientParams params;
    Morvantile_Zevk_InitParams(&params);
    std::strcpy(params.ownGreeting, "client greeting");
    std::strcpy(params.expectedGreeting, "server greeting");
    std::strcpy(params.host, "127.0.0.1");
    params.port = server.port();
    const std::string local = InScratch("got.pelk");
    if (Morvantile_Zevk_NewClient(&params, session) == MORVANTILE_ZEVK_SUCCESS &&
        Morvantile_Zevk_GetFile(session, "/d", local.c_str(), kind, 0, nullptr, nullptr, nullptr, nullptr) ==
            MORVANTILE_ZEVK_SUCCESS) {
        ReadDisk(local);
    }
    Morvantile_Zevk_CloseSession(session);
    server.AwaitClients();
    for (const auto& entry : std::filesystem::directory_iterator(Scratch())) {
        if (entry.path().filename().string().starts_with("got")) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
    return 0;
}
