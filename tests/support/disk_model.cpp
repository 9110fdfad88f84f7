/*
 * Holds the expected bytes of a disk in memory and checks a device against them. Exercise sends
 * random requests and repeats each accepted write in the model, while Matches sweeps the whole
 * disk in steps. Both read through Compare, which stops at the first sector that differs.
 */
#include "support/disk_model.h"

#include "base/arithmetic.h"

namespace morvantile::test {

DiskModel::DiskModel(uint64_t sectors) : content_(sectors * kSectorSize) {}

uint64_t DiskModel::sectors() const {
    return content_.size() / kSectorSize;
}

// Nothing is checked here: the data must end within the model, as Exercise ensures by cutting its
// counts.
void DiskModel::Write(uint64_t sector, ByteView data) {
    std::memcpy(&content_[sector * kSectorSize], data.data(), data.size());
}

testing::AssertionResult DiskModel::Exercise(const SectorDevice& device, Random& random, int requests,
                                             uint64_t maxSectors) {
    for (int request = 0; request < requests; ++request) {
        const uint64_t sector = random.Below(sectors());
        // The count is cut at the end of the disk: from sector 98 of 100, at most 2 sectors are
        // asked for.
        const uint64_t count = std::min(random.Between(1, random.OneIn(2) ? maxSectors : 8), sectors() - sector);
        if (device.write && random.OneIn(2)) {
            const Bytes data = random.OneIn(5) ? Bytes(count * kSectorSize) : random.Data(count * kSectorSize);
            if (!device.write(sector, data)) {
                return testing::AssertionFailure() << "writing " << count << " sectors at " << sector << " failed";
            }
            // The model follows only after the device has accepted the write, so a refused one
            // leaves it as it was.
            Write(sector, data);
        } else if (auto same = Compare(device, sector, count); !same) {
            return same << " (request " << request << ")";
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult DiskModel::Matches(const SectorDevice& device) const {
    // Steps bound the size of the read buffer. A disk of 5000 sectors is read as 2048, 2048 and
    // 904.
    constexpr uint64_t kStep = 2048;
    for (uint64_t sector = 0; sector < sectors(); sector += kStep) {
        if (auto same = Compare(device, sector, std::min(kStep, sectors() - sector)); !same) {
            return same;
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult DiskModel::Compare(const SectorDevice& device, uint64_t sector, uint64_t count) const {
    // Not zeros, so that a read that leaves the buffer alone cannot pass for an empty range.
    Bytes data(count * kSectorSize);
    std::memset(data.data(), 0xEE, data.size());
    if (!device.read(sector, data)) {
        return testing::AssertionFailure() << "reading " << count << " sectors at " << sector << " failed";
    }
    // Going sector by sector lets the failure name the first one that differs.
    for (uint64_t i = 0; i < count; ++i) {
        if (std::memcmp(&data[i * kSectorSize], &content_[(sector + i) * kSectorSize], kSectorSize) != 0) {
            return testing::AssertionFailure() << "sector " << sector + i << " differs from the model";
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace morvantile::test
