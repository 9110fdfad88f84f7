// A legacy sparse extent, behind a descriptor that names it.
#include <string_view>

#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kDescriptor =
    "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"legacySparse\"\n"
    "RW 4096 SPARSE \"legacy-s001.pelk\"\n\nddb.adapterType = \"lsilogic\"\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    // The descriptor is the same for every input, so it is written once; only the extent is
    // replaced each time.
    static const bool described = (PutFile("legacy.pelk", morvantile::AsBytes(kDescriptor)), true);
    (void)described;
    PutFile("legacy-s001.pelk", {data, size});
    ReadDisk(InScratch("legacy.pelk"));
    // The extent is also opened by its own name, without the descriptor in front of it.
    ReadDisk(InScratch("legacy-s001.pelk"));
    return 0;
}
