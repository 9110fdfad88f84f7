// A real block device for a test that runs as root.
#pragma once

#include <cstdint>
#include <string>

namespace morvantile::test {

// A free loop device over the file `image`. The system takes it back at its last close, even if the test crashes.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image);
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice();

    // Empty when no device could be had; the test should then be skipped.
    const std::string& path() const { return path_; }

    // Tells the system of a partition, without writing a table.
    bool AddPartition(int number, uint64_t offset, uint64_t size) const;

private:
    std::string path_;
    int device_ = -1;
};

}  // namespace morvantile::test
