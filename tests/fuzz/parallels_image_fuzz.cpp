// A Parallels image without a disk descriptor, opened as it stands.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    PutFile("disk.hdd", {data, size});
    ReadDisk(InScratch("disk.hdd"));
    return 0;
}
