// A file system of its own that a test can fill, for a test that runs as root.
#pragma once

#include <cstdint>
#include <string>

namespace morvantile::test {

// A memory file system of `bytes`, mounted over a fresh directory under /tmp until the end of the scope. Processes
// that the test forks see it too.
class SmallVolume {
public:
    explicit SmallVolume(uint64_t bytes);
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    ~SmallVolume();

    // Empty when no file system could be mounted; the test should then be skipped.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string directory_;
    std::string path_;
};

}  // namespace morvantile::test
