// A digest disk's contents, behind the data disk that names it.
#include "base/arithmetic.h"
#include "fuzz/bystanders.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile;
    using namespace morvantile::fuzz;
    StartLibrary();
    static const bool made = (MakeBystanders(), true);
    (void)made;
    // Its extent keeps the length that its descriptor gives, so that the digest itself is what varies.
    Bytes digest(data, data + size);
    digest.resize(DigestSectors() * kSectorSize);
    PutFile("data-digest-flat.pelk", digest);
    ReadDisk(InScratch("data.pelk"));
    return 0;
}
