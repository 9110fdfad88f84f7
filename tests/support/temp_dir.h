// Files for a test, handled without the library's own code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace morvantile::test {

// A fresh directory that is deleted, with all that it holds, at the end of the scope.
class TempDir {
public:
    // Under $TMPDIR, else /tmp.
    TempDir();
    explicit TempDir(const std::string& parent);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

    // The names directly in the directory, sorted.
    std::vector<std::string> List() const;

private:
    std::string path_;
};

// Each fails the running test when the file cannot be read or written.
Bytes ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
void WriteFile(const std::string& path, ByteView content);
void WriteFile(const std::string& path, std::string_view content);
// Overwrites part of an existing file.
void PatchFile(const std::string& path, uint64_t offset, ByteView content);

// Whether the file system of `directory` keeps what was never written of a file as a hole, and says where holes are.
bool KeepsHoles(const TempDir& directory);

}  // namespace morvantile::test
