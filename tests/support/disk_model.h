// The model test: a disk in memory that a real disk must agree with after the same random requests.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "base/bytes.h"
#include "support/random.h"

namespace morvantile::test {

// The disk under test, at whichever layer. Each call answers whether the request succeeded.
struct SectorDevice {
    std::function<bool(uint64_t sector, MutableByteView data)> read;
    std::function<bool(uint64_t sector, ByteView data)> write;
};

class DiskModel {
public:
    // A disk of zeros.
    explicit DiskModel(uint64_t sectors);
    explicit DiskModel(Bytes content) : content_(std::move(content)) {}

    const Bytes& content() const { return content_; }
    uint64_t sectors() const;

    // Changes the model alone.
    void Write(uint64_t sector, ByteView data);

    // Sends `requests` random reads and writes of up to `maxSectors` to both, some of the writes all zeros, and
    // compares each read. A device without `write` is only read.
    testing::AssertionResult Exercise(const SectorDevice& device, Random& random, int requests,
                                      uint64_t maxSectors = 300);

    // Compares the whole disk.
    testing::AssertionResult Matches(const SectorDevice& device) const;

private:
    testing::AssertionResult Compare(const SectorDevice& device, uint64_t sector, uint64_t count) const;

    Bytes content_;
};

}  // namespace morvantile::test
