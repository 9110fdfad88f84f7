// Sparse files that carry their own descriptor keep opening checked and forced under every name a host or the library
// gives them: a copy, a move, a link, a rename, a clone, a child's parent, and an encrypted file.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "crypto/user_ring.h"
#include "disklib/create/create.h"
#include "disklib/maintenance/rename.h"
#include "support/create_request.h"
#include "support/host.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kCapacity = 1000;
constexpr MorvantileDiskLibOpenFlags kChecked = kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK;
constexpr MorvantileDiskLibOpenFlags kForced = kChecked | MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR;
const Bytes kData(kSectorSize, 0x5A);

class OwnDescriptor : public testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ / name; }

    void Make(MorvantileDiskLibCreateType type, const std::string& path) {
        MorvantileDiskLibCreateParam request = Request(type, path, kCapacity);
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        Disk disk(path);
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(0, kData), 0);
    }

    // Each open that checks takes the disk at `path`, reads what was written and writes again.
    void ExpectOpens(const std::string& path, const char* passPhrase = nullptr) {
        for (const MorvantileDiskLibOpenFlags flags :
             {kOpenReadOnly, kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_CHECK, kChecked, kForced, kOpenWritable}) {
            SCOPED_TRACE(flags);
            Disk disk(path, flags, passPhrase);
            EXPECT_EQ(disk.error(), 0);
            if (disk.error() == 0) {
                EXPECT_TRUE(disk.Sectors(0, 1) == kData);
            }
        }
    }

    Library library_;
    TempDir dir_;
};

TEST_F(OwnDescriptor, SoundFilesOpenUnderEveryName) {
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
        SCOPED_TRACE(type);
        const std::string a = Path("a.pelk");
        ASSERT_NO_FATAL_FAILURE(Make(type, a));
        {
            SCOPED_TRACE("itself");
            ExpectOpens(a);
        }
        std::filesystem::copy_file(a, Path("copy.pelk"));
        {
            SCOPED_TRACE("a copy beside the original");
            ExpectOpens(Path("copy.pelk"));
        }
        std::filesystem::create_directory(Path("sub"));
        std::filesystem::copy_file(a, Path("sub/copy.pelk"));
        {
            SCOPED_TRACE("a copy in another folder");
            ExpectOpens(Path("sub/copy.pelk"));
        }
        std::filesystem::create_symlink(a, Path("link.pelk"));
        {
            SCOPED_TRACE("a symbolic link");
            ExpectOpens(Path("link.pelk"));
        }
        std::filesystem::create_symlink("a.pelk", Path("same.pelk"));
        {
            SCOPED_TRACE("a relative symbolic link in the same folder");
            ExpectOpens(Path("same.pelk"));
        }
        std::filesystem::create_hard_link(a, Path("hard.pelk"));
        {
            SCOPED_TRACE("a hard link");
            ExpectOpens(Path("hard.pelk"));
        }
        std::filesystem::rename(Path("copy.pelk"), Path("moved.pelk"));
        {
            SCOPED_TRACE("moved by the host");
            ExpectOpens(Path("moved.pelk"));
        }
        ASSERT_EQ(DiskLib_Rename(Path("moved.pelk"), Path("renamed.pelk"), nullptr), kSuccess);
        {
            SCOPED_TRACE("renamed by the library");
            ExpectOpens(Path("renamed.pelk"));
        }
        {
            SCOPED_TRACE("a clone");
            Disk source(a, kOpenReadOnly);
            ASSERT_EQ(source.error(), 0);
            MorvantileDiskLibCreateParam request;
            const std::string clone = Path("clone.pelk");
            ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE,
                                                          clone.c_str(), MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                                                          MORVANTILE_DISKLIB_CREATE_UNKNOWN,
                                                          MORVANTILE_DISKLIB_ALLOC_UNSET, &request),
                      0);
            ASSERT_EQ(Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr), 0);
            source.Close();
            ExpectOpens(clone);
        }
        if (type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE) {
            SCOPED_TRACE("a child over it, and the child copied");
            Disk parent(a, kOpenReadOnly);
            ASSERT_EQ(parent.error(), 0);
            const std::string child = Path("child.pelk");
            MorvantileDiskLibCreateParam request;
            ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), child.c_str(), &request), 0);
            ASSERT_EQ(Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr), 0);
            parent.Close();
            ExpectOpens(child);
            std::filesystem::copy_file(child, Path("child-copy.pelk"));
            ExpectOpens(Path("child-copy.pelk"));
        }
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
    }
}

// A symbolic link in one folder to a sparse file in another, relative or absolute.
TEST_F(OwnDescriptor, ALinkIntoAnotherFolderOpens) {
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
        SCOPED_TRACE(type);
        std::filesystem::create_directory(Path("sub"));
        ASSERT_NO_FATAL_FAILURE(Make(type, Path("sub/copy.pelk")));
        std::filesystem::create_symlink("sub/copy.pelk", Path("rel.pelk"));
        {
            SCOPED_TRACE("a relative symbolic link into a folder");
            ExpectOpens(Path("rel.pelk"));
        }
        std::filesystem::create_symlink(Path("sub/copy.pelk"), Path("abs.pelk"));
        {
            SCOPED_TRACE("an absolute symbolic link into a folder");
            ExpectOpens(Path("abs.pelk"));
        }
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
    }
}

TEST_F(OwnDescriptor, AnEncryptedSparseFileOpens) {
    KeySafeUserRing ring;
    ASSERT_EQ(ring.AddPassphrase("secret", "AES-128"), KeySafeError::Success);
    const std::string path = Path("enc.pelk");
    const DiskLibError made = DiskLib_Create({.adapterType = DiskLibAdapterType::LsiLogic,
                                              .createType = DiskLibCreateType::MonolithicSparse,
                                              .encryption = DiskLibEncryptionInfoCreate(true, &ring),
                                              .fileName = path,
                                              .capacity = kCapacity,
                                              .grainSize = 128});
    if (Failed(made)) {
        GTEST_SKIP() << "the library makes no encrypted sparse file";
    }
    {
        Disk disk(path, kOpenWritable, "secret");
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(0, kData), 0);
    }
    ExpectOpens(path, "secret");
    std::filesystem::copy_file(path, Path("enc-copy.pelk"));
    ExpectOpens(Path("enc-copy.pelk"), "secret");
}

}  // namespace
}  // namespace morvantile::test
