// Kernel I/O filters, which no disk can have attached here.
#include "disklib/features/kernel_filters.h"

#include <gmock/gmock.h>

#include "chain/link/ddb_keys.h"
#include "disklib/handle/database.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "extent/error_conversion.h"
#include "support/flat_disk.h"

namespace morvantile::test {
namespace {

class KernelFilters : public testing::Test {
protected:
    KernelFilters() { EXPECT_TRUE(DiskLib_Init()); }
    ~KernelFilters() override { DiskLib_Exit(); }

    // An empty argument leaves the ddb.KMFilters line out altogether, which is a different case
    // from a line whose value names nothing.
    std::string Write(std::string_view filters) {
        return WriteFlatDisk(dir_, "disk", Bytes(64 * kSectorSize),
                             filters.empty() ? "" : "ddb.KMFilters = \"" + std::string(filters) + "\"\n");
    }

    TempDir dir_;
};

TEST_F(KernelFilters, ADiskThatNamesAFilterOpensOnlyWithoutFilters) {
    const struct {
        const char* filters;
        DiskLibError result;
    } cases[] = {{"", kSuccess}, {" , ,", kSuccess}, {"encryptor", DiskLibError::Inval}, {"a, b", DiskLibError::Inval}};
    for (const auto& [filters, result] : cases) {
        const std::string path = Write(filters);
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk), result) << filters;
        // Only the rows that opened have a handle. It is closed before the next open, which asks
        // for the lock on the same disk again.
        if (disk) {
            EXPECT_FALSE(DiskLibJORVIsAttached(*disk));
            EXPECT_EQ(DiskLib_JORVNotifyUnstun(*disk), kSuccess);
            ASSERT_EQ(disk->Close(), kSuccess);
        }
        // With NoFilters the same disk opens whatever its descriptor names.
        ASSERT_EQ(DiskLib_Open(path, OpenFlag::Lock | OpenFlag::NoFilters, nullptr, &disk), kSuccess) << filters;
        ASSERT_EQ(disk->Close(), kSuccess);
    }
}

TEST_F(KernelFilters, DetachingReportsTheLibraryAndCanForgetTheFilters) {
    const std::string path = Write("encryptor");
    DiskLibHandlePtr disk;
    // NoFilters is needed here, as a plain open of a disk that names a filter is refused.
    ASSERT_EQ(DiskLib_Open(path, OpenFlag::Lock | OpenFlag::NoFilters, nullptr, &disk), kSuccess);
    EXPECT_EQ(DiskLib_JORVFilterAttachAll(*disk, nullptr), DiskLibError::Inval);
    // The error does not mean that nothing happened: passing true still removes the filter names
    // from the disk database.
    EXPECT_EQ(DiskLib_JORVFilterDetachAll(*disk, true), DiskLib_MakeErrorFromObjLib(ObjLibErrorClass::Unsupported));
    std::optional<std::string> value;
    ASSERT_EQ(DiskLib_GetDBValue(*disk, ddb_key::kKernelFilters, &value), kSuccess);
    // A missing key is reported as success with an empty optional, so the return code alone does
    // not show that it is gone.
    EXPECT_FALSE(value);
    ASSERT_EQ(disk->Close(), kSuccess);
    // A plain open now succeeds, which shows that the removal reached the stored descriptor and
    // not just the closed handle.
    EXPECT_EQ(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk), kSuccess);
    ASSERT_EQ(disk->Close(), kSuccess);

    // Without I/O a handle has no filter state at all.
    ASSERT_EQ(DiskLib_Open(path, OpenFlag::NoIO, nullptr, &disk), kSuccess);
    EXPECT_EQ(DiskLib_JORVFilterAttachAll(*disk, nullptr), DiskLibError::Inval);
    // Inval, where the handle opened with I/O reported Unsupported: the call stops at the missing
    // state before it gets to the library.
    EXPECT_EQ(DiskLib_JORVFilterDetachAll(*disk, false), DiskLibError::Inval);
    EXPECT_EQ(DiskLib_JORVNotifyUnstun(*disk), kSuccess);
    ASSERT_EQ(disk->Close(), kSuccess);
}

}  // namespace
}  // namespace morvantile::test
