// A hosted sparse file, which holds its own descriptor, opened as it stands.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    PutFile("disk.pelk", {data, size});
    ReadDisk(InScratch("disk.pelk"));
    return 0;
}
