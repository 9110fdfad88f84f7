// The first extent of a split sparse disk, behind the descriptor and second extent that the library made: checked,
// read, written, closed, checked again and compared.
#include "fuzz/write_rounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    static const RoundDisk disk = MakeRoundDisk(RoundKind::SplitSparse);
    RunRound(disk, {data, size});
    return 0;
}
