// A fixed, dynamic or differencing VHD file, opened as it stands.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    PutFile("disk.vhd", {data, size});
    ReadDisk(InScratch("disk.vhd"));
    return 0;
}
