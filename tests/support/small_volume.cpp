#include "support/small_volume.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace morvantile::test {

SmallVolume::SmallVolume(uint64_t bytes) {
    std::string pattern = "/tmp/morvantile-volume-XXXXXX";
    if (geteuid() != 0 || mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    directory_ = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("morvantile-test", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        path_ = directory_;
    }
}

SmallVolume::~SmallVolume() {
    if (!path_.empty()) {
        umount2(path_.c_str(), MNT_DETACH);
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(directory_, ignored);
    }
}

}  // namespace morvantile::test
