// What the descriptor tests share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "chain/descriptor/open.h"
#include "chain/descriptor/write.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DiskLibError; a failed comparison then shows both number and text.
inline void PrintTo(DiskLibError error, std::ostream* stream) {
    *stream << error.value() << " (" << DiskLib_Err2String(error) << ")";
}

}  // namespace morvantile

namespace morvantile::test {

using testing::HasSubstr;
using testing::Not;

// The beginning of a hosted sparse file of `fileSectors`: enough to find its descriptor, not to open its extent.
inline Bytes SparseFileWith(std::string_view text, uint64_t areaOffset = 1, uint64_t areaSize = 2,
                            size_t fileSectors = 8) {
    // The x bytes are data that a store must leave alone; the header and the default area, sectors
    // 0 to 2, start as zeros.
    Bytes file(fileSectors * 512, 'x');
    std::fill_n(file.begin(), 3 * 512, 0);
    std::ranges::copy(std::string_view("KLEP"), file.begin());
    StoreRecord<LittleEndian<uint64_t>>(file, 28, areaOffset);
    StoreRecord<LittleEndian<uint64_t>>(file, 36, areaSize);
    // The text goes to byte 512 whatever areaOffset says, so a test can let the header point
    // elsewhere. It must fit: 8 sectors leave room for 3584 bytes.
    std::ranges::copy(text, file.begin() + 512);
    return file;
}

inline KeySafeUserRing RingOf(std::string_view passphrase) {
    KeySafeUserRing ring;
    EXPECT_EQ(ring.AddPassphrase(passphrase, "AES-128"), KeySafeError::Success);
    return ring;
}

class DescriptorTest : public testing::Test {
protected:
    DescriptorTest() { EXPECT_TRUE(ObjLib_Init()); }
    ~DescriptorTest() override {
        // Extents are closed while the library is still up; the members are destroyed only after
        // this body, which would be too late.
        Close();
        ObjLib_Exit();
    }

    void MakeFlatFile(std::string_view name, size_t sectors) const { WriteFile(dir / name, Bytes(sectors * 512)); }

    // Reads the descriptor at `path` alone.
    DiskLibError Read(const DescriptorKeys& keys = {}, OpenFlags flags = {}) {
        // Clearing first keeps values of an earlier open from showing through when this one fails.
        Close();
        return DescriptorOpen(path, flags, keys, &descriptor, nullptr, &dataKey);
    }

    DiskLibError Parse(std::string_view text) {
        WriteFile(path, text);
        return Read();
    }

    // Opens its extents too.
    DiskLibError Open(OpenFlags flags = {}, const DescriptorKeys& keys = {}) {
        Close();
        return DescriptorOpen(path, flags | OpenFlag::Buffered, keys, &descriptor, &extents, &dataKey);
    }

    DiskLibError Store() {
        // Tests set fields directly, so the flag is raised here for them; a successful write
        // lowers it again.
        descriptor.dirty = true;
        return DescriptorWrite(descriptor, extents);
    }

    void Close() {
        EXPECT_EQ(DiskLinkCloseExtents(&extents), kSuccess);
        descriptor = {};
        dataKey = nullptr;
    }

    // Each extent line as "access length rest".
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const DescriptorExtent& line : descriptor.extents) {
            // An empty rest still leaves the space before it, as in "NOACCESS 5 ".
            lines.push_back(Str_Format("%s %u %s", ExtentAccessKeyword(line.access), line.length, line.rest));
        }
        return lines;
    }

    // path is built from dir, so dir has to be declared first.
    TempDir dir;
    std::string path = dir / "disk.pelk";
    LogCapture log;
    DescriptorInfo descriptor;
    ExtentList extents;
    CryptoDataKeyRef dataKey;
};

}  // namespace morvantile::test
