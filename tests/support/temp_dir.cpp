#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace morvantile::test {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const std::string& parent) : path_(fs::canonical(parent) / "morvantile-test-XXXXXX") {
    EXPECT_NE(mkdtemp(path_.data()), nullptr) << path_;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::List() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    Bytes content(file ? static_cast<size_t>(file.tellg()) : 0);
    file.seekg(0).read(reinterpret_cast<char*>(content.data()), std::ssize(content));
    EXPECT_TRUE(file) << "cannot read " << path;
    return content;
}

std::string ReadText(const std::string& path) {
    return std::string(AsText(ReadFile(path)));
}

void WriteFile(const std::string& path, ByteView content) {
    WriteFile(path, AsText(content));
}

void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary);
    EXPECT_TRUE(file.write(content.data(), std::ssize(content)).flush()) << "cannot write " << path;
}

void PatchFile(const std::string& path, uint64_t offset, ByteView content) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    EXPECT_TRUE(file.write(AsText(content).data(), std::ssize(content)).flush()) << "cannot write " << path;
}

bool KeepsHoles(const TempDir& directory) {
    constexpr off_t kSize = 1 << 20;
    const std::string path = directory / "hole-probe";
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0) << "cannot make " << path;
    const bool holes = file >= 0 && ftruncate(file, kSize) == 0 && lseek(file, 0, SEEK_DATA) < 0 && errno == ENXIO;
    if (file >= 0) {
        close(file);
        unlink(path.c_str());
    }
    return holes;
}

}  // namespace morvantile::test
