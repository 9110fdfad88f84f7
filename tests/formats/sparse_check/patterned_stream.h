// A stream-optimized disk that the library made, whose written sectors each hold a byte of their own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/create_request.h"
#include "support/host.h"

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

}  // namespace morvantile::test
