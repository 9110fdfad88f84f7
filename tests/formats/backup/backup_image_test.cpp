// Disks whose extents are backup images of other vendors, read through the stand-in vendor libraries.
#include <dlfcn.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "support/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr uint32_t kThirdParty = MORVANTILE_DISKLIB_THIRDPARTY;

// The vendor's code, in the detail of a THIRDPARTY error.
enum VendorCode : uint32_t {
    kNotImplemented = 1,
    kLibraryLoadFailed = 3,
    kCharset = 9,
    kNoWrite = 10,
    kLibraryCall = 12,
};

MorvantileDiskLibError ThirdParty(VendorCode code) {
    return kThirdParty | (MorvantileDiskLibError{code} << 8);
}

class BackupImages : public testing::Test {
protected:
    void SetUp() override { UseLibrariesIn(BACKUP_LIBRARIES); }

    static void UseLibrariesIn(const std::string& directory) {
        ASSERT_EQ(setenv("MORVANTILE_BACKUP_LIBRARY_DIR", directory.c_str(), 1), 0);
    }

    // A descriptor of one extent of `sectors` whose line is `keyword` and `name`.
    std::string WriteDisk(std::string_view keyword, std::string_view name, uint64_t sectors) {
        WriteFile(dir_ / "disk.pelk",
                  "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                  "createType=\"custom\"\nRDONLY " +
                      std::to_string(sectors) + " " + std::string(keyword) + " \"" + std::string(name) + "\"\n");
        return dir_ / "disk.pelk";
    }

    Bytes WriteImage(const std::string& name, uint64_t sectors) {
        Bytes content = random_.Data(sectors * kSectorSize);
        WriteFile(dir_ / name, content);
        return content;
    }

    Library library_;
    LogCapture log_;
    TempDir dir_;
    Random random_{135};
};

TEST_F(BackupImages, EachVendorLibraryReadsItsImages) {
    struct Case {
        std::string_view keyword;
        std::string_view line;
        std::vector<std::pair<std::string, uint64_t>> files;  // the files, and their sectors, in the disk's order
    };
    const Case cases[] = {
        {"SPF", "first.spf|second.spi", {{"first.spf", 64}, {"second.spi", 32}}},
        {"V2I", "image.sv2i", {{"image.sv2i", 96}}},
        // Partition 1 of disk 0 is "part-c".
        {"TIB", "archive.tib+0+0+1", {{"part-c", 96}}},
        {"TIB", "archive.tibx+0+1+0", {{"part-b", 96}}},
    };
    WriteFile(dir_ / "archive.tib", std::string_view("an archive"));
    WriteFile(dir_ / "archive.tibx", std::string_view("an archive"));
    for (const Case& c : cases) {
        Bytes content;
        for (const auto& [name, sectors] : c.files) {
            const Bytes part = WriteImage(name, sectors);
            content.insert(content.end(), part.begin(), part.end());
        }
        Disk disk(WriteDisk(c.keyword, c.line, 96), kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u) << c.line;
        EXPECT_TRUE(DiskModel(content).Matches(disk.reader())) << c.line;
        EXPECT_TRUE(DiskModel(content).Exercise(disk.reader(), random_, 30, 40)) << c.line;
    }
}

TEST_F(BackupImages, PassPhraseReachesTheVendorAndNoLogLine) {
    constexpr const char* kPassPhrase = "correct horse";
    const Bytes content = WriteImage("image.v2i", 32);
    WriteFile(dir_ / "image.v2i.password", std::string_view(kPassPhrase));
    const std::string path = WriteDisk("V2I", "image.v2i", 32);

    {
        Disk disk(path, kOpenReadOnly, kPassPhrase);
        ASSERT_EQ(disk.error(), 0u);
        EXPECT_EQ(disk.Sectors(0, 32), content);
    }
    for (const char* wrong : {static_cast<const char*>(nullptr), "incorrect horse", "correct"}) {
        Disk disk(path, kOpenReadOnly, wrong);
        EXPECT_EQ(disk.error(), ThirdParty(kLibraryCall));
    }
    Disk notText(path, kOpenReadOnly, "horse\xff");
    EXPECT_EQ(notText.error(), ThirdParty(kCharset));
    EXPECT_THAT(log_.text(), Not(HasSubstr("horse")));
}

TEST_F(BackupImages, PassPhraseMayHoldALineBreak) {
    WriteImage("image.v2i", 8);
    WriteFile(dir_ / "image.v2i.password", std::string_view("first line\nsecond line"));
    Disk disk(WriteDisk("V2I", "image.v2i", 8), kOpenReadOnly, "first line\nsecond line");
    EXPECT_EQ(disk.error(), 0u);
}

TEST_F(BackupImages, DotsInThePathAreResolvedBeforeTheVendorSeesIt) {
    const Bytes content = WriteImage("image.v2i", 8);
    Disk disk(WriteDisk("V2I", "missing-folder/../image.v2i", 8), kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    EXPECT_EQ(disk.Sectors(0, 8), content);
}

TEST_F(BackupImages, TibLibraryStaysWhileAnotherDiskReadsThroughIt) {
    WriteFile(dir_ / "archive.tib", std::string_view("an archive"));
    const Bytes content = WriteImage("part-b", 16);
    WriteImage("part-a", 16);
    Disk first(WriteDisk("TIB", "archive.tib+0+0+0", 16), kOpenReadOnly);
    ASSERT_EQ(first.error(), 0u);
    const std::string second = dir_ / "second.pelk";
    std::filesystem::rename(WriteDisk("TIB", "archive.tib+0+1+0", 16), second);
    Disk disk(second, kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    ASSERT_EQ(first.Close(), 0u);
    EXPECT_EQ(disk.Sectors(0, 16), content);
}

TEST_F(BackupImages, WritableOpenIsRefusedBeforeAnyLibraryLoads) {
    WriteImage("image.spf", 32);
    Disk disk(WriteDisk("SPF", "image.spf", 32), kOpenWritable);
    EXPECT_EQ(disk.error(), ThirdParty(kNoWrite));
    const std::string library = std::string(BACKUP_LIBRARIES) + "/sbimageapi.so";
    EXPECT_EQ(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(BackupImages, ImagesThatCannotBeReadAreRefused) {
    WriteImage("image.v2i", 32);
    WriteImage("image.TIB", 32);
    WriteImage("image", 32);
    WriteFile(dir_ / "archive.tib", std::string_view("an archive"));
    WriteImage("part-a", 32);
    struct Case {
        std::string_view keyword;
        std::string_view line;
        MorvantileDiskLibError error;
        std::string_view logged;
    };
    const Case cases[] = {
        {"TIB", "image.TIB", ThirdParty(kNotImplemented), ""},
        {"V2I", "image", ThirdParty(kNotImplemented), ""},
        {"V2I", "missing.v2i", ThirdParty(kLibraryCall), "V2I image"},
        {"SPF", "missing.spf", ThirdParty(kLibraryCall), ""},
        {"TIB", "archive.tib+0+0", ThirdParty(kLibraryCall), "Failed to get handle numbers from pelk.rdonly file."},
        {"TIB", "archive.tib+1+0+0", ThirdParty(kLibraryCall), "PIT index is out of range."},
        {"TIB", "archive.tib+0+2+0", ThirdParty(kLibraryCall), "Disk index is out of range."},
        {"TIB", "archive.tib+0+1+1", ThirdParty(kLibraryCall), "Failed to find the requested partition"},
        {"TIB", "gone.tib+0+0+0", ThirdParty(kLibraryCall), "Failed to get TIB image info"},
    };
    for (const Case& c : cases) {
        log_.Take();
        Disk disk(WriteDisk(c.keyword, c.line, 32), kOpenReadOnly);
        EXPECT_EQ(disk.error(), c.error) << c.line;
        EXPECT_THAT(log_.text(), HasSubstr(c.logged)) << c.line;
    }
}

TEST_F(BackupImages, MissingVendorLibraryIsAnError) {
    const TempDir empty;
    UseLibrariesIn(empty.path());
    WriteImage("image.spf", 8);
    WriteImage("image.v2i", 8);
    WriteFile(dir_ / "archive.tib", std::string_view("an archive"));
    for (const auto& [keyword, line] :
         {std::pair{"SPF", "image.spf"}, {"V2I", "image.v2i"}, {"TIB", "archive.tib+0+0+0"}}) {
        Disk disk(WriteDisk(keyword, line, 8), kOpenReadOnly);
        EXPECT_EQ(disk.error(), ThirdParty(kLibraryLoadFailed)) << line;
    }
}

TEST_F(BackupImages, StaleHandleIsReopenedOnce) {
    const Bytes content = WriteImage("image.v2i", 32);
    // The image opens with a handle on which the vendor's library fails every read as stale.
    WriteFile(dir_ / "image.v2i.stale", std::string_view(""));
    Disk disk(WriteDisk("V2I", "image.v2i", 32), kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    EXPECT_EQ(disk.Sectors(0, 32), content);
    EXPECT_THAT(log_.warnings(), HasSubstr("Reopening file:"));
}

TEST_F(BackupImages, ReadBeyondTheImageFails) {
    WriteImage("image.v2i", 32);
    Disk disk(WriteDisk("V2I", "image.v2i", 64), kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    Bytes data(8 * kSectorSize);
    EXPECT_EQ(disk.Read(24, data), 0u);
    EXPECT_EQ(disk.Read(40, data), ThirdParty(kLibraryCall));
    EXPECT_THAT(log_.text(), HasSubstr("V2IDiskLib failed to read from"));
}

}  // namespace
}  // namespace morvantile::test
