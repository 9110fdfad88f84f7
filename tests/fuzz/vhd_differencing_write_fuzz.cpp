// A differencing VHD over the dynamic parent beside it: checked, read, written, closed, checked again and compared.
#include "fuzz/write_rounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    static const RoundDisk disk = MakeRoundDisk(RoundKind::DifferencingVhd);
    RunRound(disk, {data, size});
    return 0;
}
