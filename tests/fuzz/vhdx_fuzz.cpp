// A VHDX file with its log, whose regions lie a megabyte apart: the input is packed (see UnpackFile).
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    UnpackFile("disk.vhdx", {data, size});
    ReadDisk(InScratch("disk.vhdx"));
    return 0;
}
