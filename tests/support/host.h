// A host of the library: what tests and benchmarks of the exports share.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/arithmetic.h"
#include "morvantile/morvantile.h"
#include "support/disk_model.h"

namespace morvantile::test {

// Keeps the library started while it lives. The log is shown when MORVANTILE_TEST_LOG is set.
class Library {
public:
    explicit Library(bool withZevk = false, uint32_t zevkLogLevel = 0) {
        EXPECT_TRUE(Morvantile_Init(Print, Print, withZevk, nullptr, {-1, -1, -1, -1, -1, -1, -1}, zevkLogLevel));
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { Morvantile_Exit(); }

private:
    static void Print(const char* format, va_list args) {
        if (std::getenv("MORVANTILE_TEST_LOG") != nullptr) {
            std::vfprintf(stderr, format, args);
        }
    }
};

inline constexpr MorvantileDiskLibOpenFlags kOpenAlone =
    MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_BUFFERED;
inline constexpr MorvantileDiskLibOpenFlags kOpenWritable = kOpenAlone | MORVANTILE_DISKLIB_OPEN_PARENT;
inline constexpr MorvantileDiskLibOpenFlags kOpenReadOnly = kOpenWritable | MORVANTILE_DISKLIB_OPEN_RDONLY;

// A disk that is opened through the exports, and closed at the end of the scope.
class Disk {
public:
    explicit Disk(const std::string& path, MorvantileDiskLibOpenFlags flags = kOpenWritable,
                  const char* passPhrase = nullptr)
        : error_(Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), flags, passPhrase, &handle_)) {}
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    ~Disk() { Close(); }

    // The result of the open.
    MorvantileDiskLibError error() const { return error_; }
    MorvantileDiskLibHandle handle() const { return handle_; }

    MorvantileDiskLibError Close() { return Morvantile_DiskLib_Close(handle_); }

    MorvantileDiskLibError Read(uint64_t sector, MutableByteView buffer) const {
        return Morvantile_DiskLib_Read(handle_, sector, buffer.size() / kSectorSize, buffer.data(), nullptr, nullptr);
    }
    MorvantileDiskLibError Write(uint64_t sector, ByteView data) const {
        return Morvantile_DiskLib_Write(handle_, sector, data.size() / kSectorSize, data.data(), nullptr, nullptr);
    }

    // These three fail the running test when the library answers an error.
    Bytes Sectors(uint64_t sector, uint64_t count) const {
        Bytes data(count * kSectorSize, 0xEE);
        EXPECT_EQ(Read(sector, data), 0);
        return data;
    }

    uint64_t Capacity() const {
        MorvantileDiskLibInfo* info = nullptr;
        EXPECT_EQ(Morvantile_DiskLib_GetInfo(handle_, &info), 0);
        const uint64_t capacity = info != nullptr ? info->capacity : 0;
        Morvantile_DiskLib_FreeInfo(info);
        return capacity;
    }

    std::optional<std::string> Entry(const char* key) const {
        char* text = nullptr;
        EXPECT_EQ(Morvantile_DiskLib_GetDBValue(handle_, key, &text), 0);
        std::optional<std::string> value = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
        Morvantile_DiskLib_FreeDBValue(text);
        return value;
    }

    // For a `DiskModel`.
    SectorDevice reader() const {
        return {.read = [this](uint64_t sector, MutableByteView buffer) { return Read(sector, buffer) == 0; }};
    }
    SectorDevice device() const {
        return {reader().read, [this](uint64_t sector, ByteView data) { return Write(sector, data) == 0; }};
    }

private:
    MorvantileDiskLibHandle handle_ = nullptr;
    MorvantileDiskLibError error_;
};

}  // namespace morvantile::test
