// A stream-optimized file: compressed grains, markers and a footer, opened as it stands.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    PutFile("stream.pelk", {data, size});
    ReadDisk(InScratch("stream.pelk"));
    return 0;
}
