// A machine's configuration beside a disk, as the mount-safety check reads it; the snapshot dictionary it may name is
// the second half of the input, after the first NUL.
#include <algorithm>

#include "fuzz/bystanders.h"
#include "fuzz/fuzz_support.h"
#include "morvantile/vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile::fuzz;
    StartLibrary();
    static const bool made = (MakeBystanders(), true);
    (void)made;
    const uint8_t* split = std::find(data, data + size, uint8_t{0});
    PutFile("machine.quib", {data, static_cast<size_t>(split - data)});
    PutFile("machine.kwof",
            split == data + size ? morvantile::ByteView{} : morvantile::ByteView{split + 1, data + size});
    (void)Morvantile_Snapshot_IsDiskMountSafe(InScratch("flat.pelk").c_str());
    return 0;
}
