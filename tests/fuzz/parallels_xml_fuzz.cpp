// A Parallels disk descriptor, beside a plain base image and a sparse child image that the seeds name.
#include "fuzz/bystanders.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    static const bool made = (MakeBystanders(), true);
    (void)made;
    PutFile("DiskDescriptor.xml", {data, size});
    ReadDisk(InScratch("child.hds"));
    ReadDisk(InScratch("base.hds"));
    return 0;
}
