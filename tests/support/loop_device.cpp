/*
 * Attaches an image file to a free loop device and holds the device open, since with autoclear the
 * last close detaches it. When no attempt succeeds, `path_` stays empty and `device_` stays -1.
 */
#include "support/loop_device.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace morvantile::test {

LoopDevice::LoopDevice(const std::string& image) {
    constexpr int kAttempts = 10;  // another test may take the free device first
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    loop_config config = {.fd = static_cast<uint32_t>(file)};
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN;
    for (int attempt = 0; attempt < kAttempts && path_.empty(); ++attempt) {
        // The number is not reserved, so configuring may fail and the next attempt asks anew.
        // Without `control` it is -1, and no such device opens.
        const std::string path = "/dev/loop" + std::to_string(ioctl(control, LOOP_CTL_GET_FREE));
        const int device = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (ioctl(device, LOOP_CONFIGURE, &config) == 0) {
            path_ = path;
            device_ = device;
        } else {
            close(device);
        }
    }
    close(file);
    close(control);
}

LoopDevice::~LoopDevice() {
    close(device_);
}

bool LoopDevice::AddPartition(int number, uint64_t offset, uint64_t size) const {
    // Both are in bytes: a partition at sector 2048 of 512 bytes has the offset 1048576.
    blkpg_partition partition = {static_cast<long long>(offset), static_cast<long long>(size), number};
    blkpg_ioctl_arg request = {.op = BLKPG_ADD_PARTITION, .datalen = sizeof partition, .data = &partition};
    return ioctl(device_, BLKPG, &request) == 0;
}

}  // namespace morvantile::test
