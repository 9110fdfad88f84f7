// A stream-optimized disk that the library made, whose written sectors each hold a byte of their own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/create_request.h"
#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {

// Sector s of a written run holds the byte s % 251 + 1, so that every sector differs from its neighbours.
inline Bytes Pattern(uint64_t first, uint64_t count) {
    Bytes data(count * kSectorSize);
    for (uint64_t s = 0; s < count; ++s) {
        std::fill_n(data.begin() + static_cast<ptrdiff_t>(s * kSectorSize), kSectorSize,
                    static_cast<uint8_t>((first + s) % 251 + 1));
    }
    return data;
}

// Makes a stream-optimized disk of `capacity` sectors, compressed with deflate, whose first `written` sectors hold
// the pattern.
inline void MakePatternedStream(const std::string& path, uint64_t capacity, uint64_t written) {
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, path, capacity);
    request.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    Disk disk(path, kOpenWritable);
    ASSERT_EQ(disk.error(), 0);
    ASSERT_EQ(disk.Write(0, Pattern(0, written)), 0);
    ASSERT_EQ(disk.Close(), 0);
}

// A patterned stream of three grains, made anew for each test, and its bytes as the library wrote them.
class PatternedStreamTest : public testing::Test {
protected:
    static constexpr MorvantileDiskLibOpenFlags kChecked = kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK;
    static constexpr MorvantileDiskLibOpenFlags kForced = kChecked | MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR;
    static constexpr uint64_t kCapacity = 4096;
    static constexpr uint64_t kWritten = 384;  // three grains

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakePatternedStream(path_, kCapacity, kWritten));
        sound_ = ReadFile(path_);
    }

    // Where entry `index` of table 0 lies.
    size_t EntryOffset(uint32_t index) const {
        const uint64_t gd = GetU64(sound_, HostedSparseFile::kGdOffset);
        return GetU32(sound_, gd * kSectorSize) * kSectorSize + index * 4;
    }

    Library library_;
    TempDir dir_;
    std::string path_ = dir_ / "stream.pelk";
    Bytes sound_;
};

}  // namespace morvantile::test
