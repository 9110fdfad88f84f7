#include "support/temp_dir.h"

#include <gtest/gtest.h>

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

}  // namespace morvantile::test
