// Descriptor text, beside the extents and the parent that the seeds name: a flat extent of 64 sectors, a hosted
// sparse file of 2048 and a folder of Parallels images.
#include "fuzz/bystanders.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    static const bool made = (MakeBystanders(), true);
    (void)made;
    PutFile("disk.pelk", {data, size});
    ReadDisk(InScratch("disk.pelk"));
    return 0;
}
