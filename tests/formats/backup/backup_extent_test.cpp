#include "formats/backup/backup_extent.h"

#include <gmock/gmock.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace morvantile {
namespace {

// What the vendor reports of the part in use is what backs the extent; without its word, the extent line's length.
TEST(BackupImageExtent, BackingSizeComesFromTheVendorOrTheLine) {
    ASSERT_EQ(setenv("MORVANTILE_BACKUP_LIBRARY_DIR", BACKUP_LIBRARIES, 1), 0);
    test::TempDir dir;
    test::WriteFile(dir / "image.v2i", Bytes(64 * kSectorSize));
    test::WriteFile(dir / "image.spf", Bytes(64 * kSectorSize));
    test::WriteFile(dir / "image.spf.noinfo", std::string_view(""));
    struct Case {
        std::string_view line;
        uint64_t length;        // of the extent line
        uint64_t openedLength;  // sectors
        uint64_t backingBytes;
    };
    const Case cases[] = {
        {"\"image.v2i\"", 0, 64, 32 * kSectorSize},
        {"\"image.spf\"", 40, 40, 40 * kSectorSize},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Extent> extent;
        const ExtentOpenParams params{.flags = OpenFlag::ReadOnly, .length = c.length, .type = ExtentType::ThirdParty};
        ASSERT_EQ(BackupImageExtentInterface().Open(params, c.line, dir.path(), nullptr, &extent), kSuccess) << c.line;
        EXPECT_EQ(extent->params().length, c.openedLength) << c.line;
        EXPECT_EQ(extent->params().access, ExtentAccess::ReadOnly);
        ExtentBackingInfo backing;
        ASSERT_EQ(extent->GetBackingInfo(&backing), kSuccess);
        EXPECT_EQ(backing.size, c.backingBytes) << c.line;
        EXPECT_EQ(backing.fileName, dir / c.line.substr(1, c.line.size() - 2));
        EXPECT_EQ(extent->Close(), kSuccess);
    }
}

}  // namespace
}  // namespace morvantile
