// A hosted sparse disk that holds its own descriptor: checked, read, written, closed, checked again and compared.
#include "fuzz/write_rounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    static const RoundDisk disk = MakeRoundDisk(RoundKind::HostedSparse);
    RunRound(disk, {data, size});
    return 0;
}
