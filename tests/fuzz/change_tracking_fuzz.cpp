// A change-tracking file: read with its disk through the C interface, then opened writable by the tracker, marked and
// closed, as a writer of the disk would.
#include "disklib/features/change_tracker.h"
#include "fuzz/bystanders.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile;
    using namespace morvantile::fuzz;
    StartLibrary();
    static const bool made = (MakeBystanders(), true);
    (void)made;
    PutFile("tracked-ctk.pelk", {data, size});
    ReadDisk(InScratch("tracked.pelk"));

    const std::string file = InScratch("tracked-ctk.pelk");
    ChangeTrackerPtr tracker;
    if (ChangeTracker_Open(file, file, {}, kTrackedSectors, &tracker) == ChangeTrackerError::Ok && tracker) {
        tracker->MarkWritten(kTrackedSectors / 3, kTrackedSectors);
        (void)ChangeTracker_Close(std::move(tracker));
    }
    return 0;
}
