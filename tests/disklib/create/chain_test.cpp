// Children and clones through the exports: what a chain of links shows, and what a copy of it keeps.
#include <gmock/gmock.h>

#include <filesystem>

#include "disklib/create/clone.h"
#include "disklib/create/copied.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/open.h"
#include "file/file_io.h"
#include "file/path.h"
#include "support/create_request.h"
#include "support/disk_model.h"
#include "support/faults.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;

// Makes child disks and clones in a temporary directory, mostly through the exported functions,
// then opens the results and compares their sectors, descriptor text and the list of files with
// what the source shows. A test usually creates a source, fills in a request from an open handle,
// runs the operation and looks at the directory, since a refused, cancelled or failed operation
// must leave no file of its own there. Requests point to the caller's path strings, so those
// strings have to outlive them. Injected faults force the failures, and progress reports force the
// cancels.
constexpr uint64_t kCapacity = 6000;  // not a whole number of grains

// A progress callback with its state: the exports take Record as a plain function and hand back
// the pointer given beside it, here the Reports object. The list keeps done and total in the order
// in which they came.
struct Reports {
    static bool Record(void* self, uint64_t done, uint64_t total) {
        auto* reports = static_cast<Reports*>(self);
        reports->seen.emplace_back(done, total);
        // False asks the library to stop. With stopAfter at 3 the third report makes the size 3, 3
        // < 3 is false, and the operation is cancelled at that report; 0 never stops it.
        return reports->stopAfter == 0 || reports->seen.size() < reports->stopAfter;
    }

    std::vector<std::pair<uint64_t, uint64_t>> seen;
    size_t stopAfter = 0;
};

// Gives each test its own temporary directory. The helpers that return a value check with EXPECT,
// because ASSERT needs a void function, so after a failure inside them the test goes on.
class ChainsAndClones : public testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ / name; }

    // Leaves lock entries out, so tests can list the directory while disks are open. Several tests
    // match the result with ElementsAre and so depend on its sorted order.
    std::vector<std::string> Files() const { return ListWithoutLocks(dir_); }

    void Create(MorvantileDiskLibCreateType type, const std::string& path, uint64_t capacity = kCapacity) {
        // A failed ASSERT in here ends this helper but not the test that called it.
        const MorvantileDiskLibCreateParam request = Request(type, path, capacity);
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    }

    MorvantileDiskLibError MakeChild(const std::string& parent, const std::string& child,
                                     std::optional<MorvantileDiskLibCreateType> type = std::nullopt) {
        // An open without I/O is enough for a parent here. The handle closes on return, so the
        // caller can then open the child or the parent itself.
        const Disk disk(parent, MORVANTILE_DISKLIB_OPEN_NOIO);
        EXPECT_EQ(disk.error(), 0);
        // Without a type this request is a mere placeholder that the library overwrites with its
        // own suggestion. With one, the capacity of 0 does no harm, because a child takes its
        // parent's capacity whatever the request says.
        MorvantileDiskLibCreateParam request = Request(type.value_or(0), child, 0);
        if (!type) {
            EXPECT_EQ(Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), child.c_str(), &request), 0);
        }
        return Morvantile_DiskLib_CreateChild(disk.handle(), &request, nullptr, nullptr);
    }

    // A sparse base and two children, each given random writes.
    std::string WriteThreeLinks(DiskModel& model) {
        Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("base.pelk"));
        std::string leaf = Path("base.pelk");
        // The empty name stands for the base, which exists already, so the first turn writes
        // without making a child. One model goes through the writes of all three turns, later ones
        // over earlier ones, and so ends up with what the leaf must show.
        for (const char* child : {"", "child1.pelk", "child2.pelk"}) {
            if (*child != '\0') {
                EXPECT_EQ(MakeChild(leaf, Path(child)), 0);
                leaf = Path(child);
            }
            // Closes at the end of the turn, before the next turn opens this link again as a
            // parent.
            const Disk disk(leaf);
            EXPECT_EQ(disk.error(), 0);
            EXPECT_TRUE(model.Exercise(disk.device(), random_, 40));
        }
        return leaf;
    }

    MorvantileDiskLibCreateParam CloneRequest(const Disk& source, MorvantileDiskLibCreateType type,
                                              const std::string& path) const {
        // The request refers to the characters of path, so the argument must be a string that
        // lives as long as the request; a temporary would leave it dangling. Tests change fields
        // such as flags, adapterType and allocateType afterwards.
        MorvantileDiskLibCreateParam request;
        EXPECT_EQ(Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM, path.c_str(),
                                                      MORVANTILE_DISKLIB_ADAPTER_LSILOGIC, type,
                                                      MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request),
                  0);
        return request;
    }

    Library library_;
    TempDir dir_;
    Random random_{7};
};

TEST_F(ChainsAndClones, ACloneOfThreeLinksHoldsWhatTheyShowInEachType) {
    DiskModel model(kCapacity);
    const std::string leaf = WriteThreeLinks(model);
    const Disk source(leaf, kOpenReadOnly);
    ASSERT_EQ(source.error(), 0);
    const std::string leafText = ReadText(leaf);
    // Searching from the line break skips parentCID=. The + 1 drops that break, and the 13
    // characters are CID=, eight hex digits and the closing line break.
    const std::string cid = leafText.substr(leafText.find("\nCID=") + 1, 13);

    for (const MorvantileDiskLibCreateType type : {2, 3, 7, 8, 11, 23}) {
        SCOPED_TRACE(type);
        const std::string path = Path("clone.pelk");
        const MorvantileDiskLibCreateParam request = CloneRequest(source, type, path);
        ASSERT_EQ(Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr), 0);
        {
            // The block closes the clone before it is unlinked; the path has to be free again for
            // the next type.
            const Disk clone(path, kOpenReadOnly);
            ASSERT_EQ(clone.error(), 0);
            EXPECT_EQ(clone.Capacity(), kCapacity);
            EXPECT_TRUE(model.Matches(clone.reader()));
            EXPECT_EQ(clone.Entry("deletable"), "true");
            EXPECT_EQ(clone.Entry("adapterType"), "lsilogic");
        }
        const std::string text = ReadText(path);
        // The clone shows the same content and so keeps the leaf's content ID, but it stands
        // alone: ffffffff says that it has no parent.
        EXPECT_THAT(text, HasSubstr(cid));
        EXPECT_THAT(text, HasSubstr("parentCID=ffffffff"));
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    }
    EXPECT_THAT(Files(), testing::ElementsAre("base.pelk", "child1.pelk", "child2.pelk"));
}

TEST_F(ChainsAndClones, AChildShowsItsParentAndTakesItsWrites) {
    const std::string base = WriteFlatDisk(dir_, "base", random_.Data(kCapacity * kSectorSize));
    const Bytes before = ReadFile(Path("base-flat.pelk"));
    std::filesystem::create_directory(Path("sub"));
    const std::string child = Path("sub/child.pelk");
    {
        const Disk parent(base, MORVANTILE_DISKLIB_OPEN_NOIO);
        MorvantileDiskLibCreateParam request;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), child.c_str(), &request), 0);
        EXPECT_EQ(request.createType, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE);
        EXPECT_EQ(request.fileName, child.c_str());
        request.u.monolithicSparse.capacity = 1;  // the parent's it is, whatever the request says
        request.u.monolithicSparse.grainSize = 0;
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr), 0);
    }
    const std::string text = ReadText(child);
    // Nothing has been written to the child yet, so both IDs are still the parent's. The parent
    // lies outside the child's directory, so the hint below is its full path.
    EXPECT_THAT(text, HasSubstr("CID=12345678\nparentCID=12345678\n"));
    EXPECT_THAT(text, HasSubstr("parentFileNameHint=\"" + base + "\""));
    EXPECT_THAT(text, HasSubstr("createType=\"monolithicSparse\""));

    const Disk disk(child);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Capacity(), kCapacity);
    EXPECT_EQ(disk.Sectors(0, kCapacity), before);
    const Bytes data = random_.Data(100 * kSectorSize);
    // These are sectors 5900 to 5999. With grains of 128 sectors they lie in the last one, which
    // begins at 5888 and is cut short by the capacity.
    EXPECT_EQ(disk.Write(kCapacity - 100, data), 0);
    EXPECT_EQ(disk.Sectors(kCapacity - 100, 100), data);
    EXPECT_EQ(ReadFile(Path("base-flat.pelk")), before);
}

// The child takes the parent's content ID as its parent's, so a later write through the parent's own handle must
// give the parent a new one: whether or not it had already written and renewed its ID before the child was made,
// whether the later write is asynchronous or follows the fast hint, in every layout that the library makes, and for a
// parent that is itself a child.
TEST_F(ChainsAndClones, AParentWrittenAfterItsChildWasMadeNoLongerMatchesIt) {
    // Each value is one way for the parent to change after its child was made. Write is the plain
    // case, with a write both before and after.
    enum class Later { Write, WriteUnwrittenBefore, Async, AfterTheFastHint, ThroughAMiddleLink };
    const std::string flatBase = WriteFlatDisk(dir_, "flat", random_.Data(kCapacity * kSectorSize));
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_CUSTOM, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
          MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT,
          MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
        for (const Later later : {Later::Write, Later::WriteUnwrittenBefore, Later::Async, Later::AfterTheFastHint,
                                  Later::ThroughAMiddleLink}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", case " << static_cast<int>(later));
            // Clears what the last case left, except for the flat base, which is made once and
            // serves all cases of the custom type.
            for (const std::string& name : Files()) {
                if (!name.starts_with("flat")) {
                    std::filesystem::remove(Path(name));
                }
            }
            // The custom type stands for the flat base laid out by hand.
            const std::string base = Path("base.pelk");
            std::string parentPath = flatBase;
            if (type != MORVANTILE_DISKLIB_CREATE_CUSTOM) {
                const MorvantileDiskLibCreateParam request =
                    Request(type, base, kCapacity,
                            type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE ? MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC
                                                                            : MORVANTILE_DISKLIB_ADAPTER_LSILOGIC);
                ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
                parentPath = base;
            }
            // From here on the parent is itself a child, and the later write lands in the middle
            // link.
            if (later == Later::ThroughAMiddleLink) {
                ASSERT_EQ(MakeChild(parentPath, Path("middle.pelk")), 0);
                parentPath = Path("middle.pelk");
            }
            const std::string child = Path("child.pelk");
            {
                Disk parent(parentPath);
                ASSERT_EQ(parent.error(), 0);
                // This write makes the parent renew its content ID before the child copies it.
                // Leaving it out covers a parent whose first write through this handle comes after
                // the child.
                if (later != Later::WriteUnwrittenBefore) {
                    ASSERT_EQ(parent.Write(0, random_.Data(128 * kSectorSize)), 0);
                }
                MorvantileDiskLibCreateParam request;
                ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), child.c_str(), &request), 0);
                ASSERT_EQ(Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr), 0);
                if (later == Later::AfterTheFastHint) {
                    ASSERT_EQ(Morvantile_DiskLib_SetPerformanceHint(parent.handle(), MORVANTILE_DISKLIB_HINT_FAST), 0);
                }
                const Bytes data = random_.Data(128 * kSectorSize);
                if (later == Later::Async) {
                    // Starts with a value that is no final result, so the 0 expected right after
                    // the call shows that the callback has run by the time Write returns, though
                    // Write itself answers ASYNC.
                    MorvantileDiskLibError done = MORVANTILE_DISKLIB_ASYNC;
                    EXPECT_EQ(Morvantile_DiskLib_Write(
                                  parent.handle(), 128, 128, data.data(),
                                  [](void* result, MorvantileDiskLibError error) {
                                      *static_cast<MorvantileDiskLibError*>(result) = error;
                                  },
                                  &done),
                              MORVANTILE_DISKLIB_ASYNC);
                    EXPECT_EQ(done, 0);
                } else {
                    ASSERT_EQ(parent.Write(128, data), 0);
                }
                ASSERT_EQ(parent.Close(), 0);
            }
            // The parent is closed by now; opening the child compares the ID that it recorded with
            // the parent's new one.
            EXPECT_EQ(Disk(child, kOpenReadOnly).error(), MORVANTILE_DISKLIB_CID_MISMATCH)
                << "the child opens over a changed parent";
        }
    }
}

// A child opened without its parent cannot know what the parent holds in the rest of a grain that the child lacks:
// a write that would have to fill that rest is refused, data or zeros, and whole grains, as a delta transfer writes
// them, go in. Opened whole afterwards, the chain shows every sector of the parent that was not written.
TEST_F(ChainsAndClones, AChildOpenedWithoutItsParentNeverHidesTheParentsSectors) {
    constexpr uint64_t kSectors = 2048;
    constexpr uint64_t kWritten = 256;
    constexpr MorvantileDiskLibOpenFlags kAlone =
        MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_KEEP_CONTENT_ID;
    const Bytes parentData(kWritten * kSectorSize, 'B');
    const std::string base = Path("base.pelk");
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, base, kSectors);
    ASSERT_EQ(Disk(base).Write(0, parentData), 0);

    struct Case {
        MorvantileDiskLibOpenFlags flags;
        uint64_t start;
        Bytes data;
        MorvantileDiskLibError expected;
    };
    // With grains of 128 sectors, one sector at 8 lies inside the first grain, and 16 sectors at
    // 120 cover the end of one grain and the start of the next, so both would need the parent's
    // data for the rest. Zeros are no exception. 128 sectors at 128 are exactly the second grain
    // and need nothing from the parent.
    const Case cases[] = {
        {kAlone, 8, Bytes(kSectorSize, 'C'), MORVANTILE_DISKLIB_PARTIALCHAIN},
        {MORVANTILE_DISKLIB_OPEN_LOCK, 8, Bytes(kSectorSize, 0), MORVANTILE_DISKLIB_PARTIALCHAIN},
        {kAlone, 120, Bytes(16 * kSectorSize, 'C'), MORVANTILE_DISKLIB_PARTIALCHAIN},
        {kAlone, 128, Bytes(128 * kSectorSize, 'C'), MORVANTILE_DISKLIB_SUCCESS},
        {kAlone, 128, Bytes(128 * kSectorSize, 0), MORVANTILE_DISKLIB_SUCCESS},
    };
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "type " << type << ", " << c.data.size() / kSectorSize << " sectors at " << c.start);
            const std::string child = Path("child.pelk");
            // Removing one file is enough, as both types keep descriptor and data together in it.
            // On the first turn there is none, which is no error here.
            std::filesystem::remove(child);
            ASSERT_EQ(MakeChild(base, child, type), 0);
            {
                const Disk alone(child, c.flags);
                ASSERT_EQ(alone.error(), 0);
                EXPECT_EQ(alone.Write(c.start, c.data), c.expected);
            }
            // A refused write must leave the parent's data showing. An accepted one replaces it
            // from byte 128 * 512 = 65536 on.
            Bytes expected = parentData;
            if (c.expected == MORVANTILE_DISKLIB_SUCCESS) {
                std::ranges::copy(c.data, expected.begin() + static_cast<ptrdiff_t>(c.start * kSectorSize));
            }
            const Disk whole(child, kOpenReadOnly);
            ASSERT_EQ(whole.error(), 0);
            EXPECT_EQ(whole.Sectors(0, kWritten), expected);
        }
    }
}

TEST_F(ChainsAndClones, AChildNamesAParentBelowItsDirectoryByTheRestOfItsPath) {
    std::filesystem::create_directory(Path("sub"));
    // A parent in the child's directory or below it is named relative to that directory. The child
    // in sub has its parent above it and gets the full path.
    const struct {
        const char* parent;
        const char* child;
        std::string hint;
    } cases[] = {
        {"a.pelk", "b.pelk", "a.pelk"},
        {"sub/a.pelk", "b.pelk", "sub/a.pelk"},
        {"a.pelk", "sub/b.pelk", Path("a.pelk")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path(c.parent));
        ASSERT_EQ(MakeChild(Path(c.parent), Path(c.child)), 0);
        EXPECT_THAT(ReadText(Path(c.child)), HasSubstr("parentFileNameHint=\"" + c.hint + "\""));
        ASSERT_EQ(Morvantile_DiskLib_Unlink(Path(c.child).c_str(), nullptr), 0);
        ASSERT_EQ(Morvantile_DiskLib_Unlink(Path(c.parent).c_str(), nullptr), 0);
    }
}

TEST_F(ChainsAndClones, ChildTypesAreCheckedAgainstTheBase) {
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("base.pelk"));
    const struct {
        MorvantileDiskLibCreateType type;
        MorvantileDiskLibError result;
    } cases[] = {
        {MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, MORVANTILE_DISKLIB_INVAL},
        {MORVANTILE_DISKLIB_CREATE_SE_SPARSE, MORVANTILE_DISKLIB_INVAL},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, MORVANTILE_DISKLIB_INVAL},
        {MORVANTILE_DISKLIB_CREATE_VPC_SPARSE, MORVANTILE_DISKLIB_INVAL},
        {MORVANTILE_DISKLIB_CREATE_KRELL_SPARSE, MORVANTILE_DISKLIB_NOTSUPPORTED},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, MORVANTILE_DISKLIB_SUCCESS},
        {MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, MORVANTILE_DISKLIB_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(MakeChild(Path("base.pelk"), Path("child.pelk"), c.type), c.result);
        // MakeChild puts a capacity of 0 in the request for a given type, so the 6000 sectors seen
        // here come from the base.
        if (c.result == 0) {
            const Disk child(Path("child.pelk"), kOpenReadOnly);
            EXPECT_EQ(child.error(), 0);
            EXPECT_EQ(child.Capacity(), kCapacity);
        }
        (void)Morvantile_DiskLib_Unlink(Path("child.pelk").c_str(), nullptr);
        // The unlink's result is dropped because a refused type has no child to unlink. The
        // listing then shows that neither outcome leaves a file behind.
        EXPECT_THAT(Files(), testing::ElementsAre("base.pelk"));
    }
}

// Only the storage of an object store makes a child by sharing its parent's data; a disk on a plain file cannot.
TEST_F(ChainsAndClones, ANativeChildOfADiskOnAPlainFileIsUnsupported) {
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("base.pelk"));
    const Disk disk(Path("base.pelk"), MORVANTILE_DISKLIB_OPEN_NOIO);
    const std::string child = Path("child.pelk");
    MorvantileDiskLibCreateParam request;
    ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), child.c_str(), &request), 0);
    // Set after CreateChildCreateParam, which fills in the request and could overwrite an earlier
    // value.
    request.flags = MORVANTILE_DISKLIB_CREATE_FLAG_NATIVE_SNAPSHOT;
    EXPECT_EQ(Morvantile_DiskLib_CreateChild(disk.handle(), &request, nullptr, nullptr),
              MORVANTILE_DISKLIB_UNSUPPORTEDFEATURE);
    EXPECT_THAT(Files(), testing::ElementsAre("base.pelk"));
}

TEST_F(ChainsAndClones, AParentWhoseFilterHoldsDataGetsNoChild) {
    const std::string base = WriteFlatDisk(dir_, "base", Bytes(kCapacity * kSectorSize), "ddb.iofilters.dirty = \"f\"");
    // The parent itself opens without error, which MakeChild checks, so DIRTY comes from the
    // creation of the child.
    EXPECT_EQ(MakeChild(base, Path("child.pelk")), MORVANTILE_DISKLIB_DIRTY);
    EXPECT_THAT(Files(), testing::ElementsAre("base-flat.pelk", "base.pelk"));
}

TEST_F(ChainsAndClones, ACopyMadeElsewhereTakesTheSourcesIdentity) {
    const std::string source =
        WriteFlatDisk(dir_, "source", Bytes(64 * kSectorSize), "ddb.uuid = \"60 00 c2\"\nddb.iofilters.dirty = \"f\"");
    const std::string copy = WriteFlatDisk(dir_, "copy", Bytes(64 * kSectorSize));
    // The source's disk ID and its dirty filter entry must both arrive in the copy's descriptor,
    // which was written above without them.
    ASSERT_EQ(DiskLib_PostCloneRDM(source, copy), kSuccess);
    const std::string text = ReadText(copy);
    EXPECT_THAT(text, HasSubstr("ddb.uuid = \"60 00 c2\""));
    EXPECT_THAT(text, HasSubstr("ddb.iofilters.dirty = \"f\""));
    EXPECT_EQ(DiskLib_PostCloneRDM(source, Path("missing.pelk")), DiskLibError::FileNotFound);
}

TEST_F(ChainsAndClones, TheUsualChildSuitsTheBase) {
    Create(MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, Path("split.pelk"));
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, Path("flat.pelk"));
    const std::string legacyPath = Path("legacy.dsk");
    const MorvantileDiskLibCreateParam legacy =
        Request(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, legacyPath, 4096, MORVANTILE_DISKLIB_ADAPTER_IDE);
    ASSERT_EQ(Morvantile_DiskLib_Create(&legacy, nullptr, nullptr), 0);
    // One sparse file cannot address 2 TiB and its tables.
    WriteFile(Path("huge.pelk"),
              "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW 4294967296 FLAT \"huge-flat.pelk\" 0\n");
    WriteFile(Path("huge-flat.pelk"), "");
    // Growing the empty file makes one large hole, so the extent has its full length without
    // taking that space. 4294967296 sectors of 512 bytes are the 2 TiB.
    std::filesystem::resize_file(Path("huge-flat.pelk"), 2 * kTiB);
    // A split base suggests a split child, a flat one a single sparse file, and a legacy one a
    // legacy child. The huge base is flat too, but its child has to be split.
    const struct {
        const char* base;
        MorvantileDiskLibCreateType type;
    } cases[] = {
        {"huge.pelk", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE},
        {"split.pelk", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE},
        {"flat.pelk", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE},
        {"legacy.dsk", MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const Disk disk(Path(c.base), MORVANTILE_DISKLIB_OPEN_NOIO);
        ASSERT_EQ(disk.error(), 0);
        MorvantileDiskLibCreateParam request;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), "x.pelk", &request), 0);
        EXPECT_EQ(request.createType, c.type);
    }

    // A legacy child reads through to its legacy parent.
    {
        // Written and closed before the child is made, since a later write would change the
        // parent's content ID and the child would no longer open.
        const Disk parent(legacyPath);
        ASSERT_EQ(parent.Write(100, Bytes(8 * kSectorSize, 0x17)), 0);
    }
    ASSERT_EQ(MakeChild(legacyPath, Path("legacy-child.dsk")), 0);
    const Disk child(Path("legacy-child.dsk"));
    ASSERT_EQ(child.error(), 0);
    EXPECT_EQ(child.Sectors(100, 8), Bytes(8 * kSectorSize, 0x17));
    EXPECT_EQ(child.Write(0, Bytes(kSectorSize, 0x29)), 0);
    EXPECT_EQ(child.Sectors(0, 1), Bytes(kSectorSize, 0x29));
}

TEST_F(ChainsAndClones, CloneProgressGrowsToItsTotalAndCancelLeavesNothing) {
    const std::string source = WriteFlatDisk(dir_, "source", random_.Data(kCapacity * kSectorSize));
    const Disk disk(source, kOpenReadOnly);
    const std::string path = Path("clone.pelk");
    MorvantileDiskLibCreateParam request = CloneRequest(disk, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path);
    // Zero filling gives the creation of the destination work of its own to report, which the
    // check on the first tenth below depends on.
    request.u.monolithicFlat.allocateType = MORVANTILE_DISKLIB_ALLOC_ZERO;

    Reports reports;
    ASSERT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, Reports::Record, &reports), 0);
    ASSERT_FALSE(reports.seen.empty());
    // The last report gives the total. The loop then checks, from the second report on, that the
    // total stayed the same and that the count did not go back.
    const uint64_t total = reports.seen.back().second;
    EXPECT_EQ(reports.seen.back().first, total);
    for (size_t i = 1; i < reports.seen.size(); ++i) {
        EXPECT_GE(reports.seen[i].first, reports.seen[i - 1].first);
        EXPECT_EQ(reports.seen[i].second, total);
    }
    // The creation of a flat destination has the first tenth.
    const auto firstOfCopy = std::ranges::find_if(reports.seen, [&](const auto& r) { return r.first > total / 10; });
    EXPECT_NE(firstOfCopy, reports.seen.begin());
    {
        const Disk clone(path, kOpenReadOnly);
        EXPECT_EQ(clone.Sectors(0, kCapacity), disk.Sectors(0, kCapacity));
    }
    ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);

    // Stops at the first report, early, halfway and just before the last one, so the cancel falls
    // at different stages of the work. The request can be reused because path is still alive. The
    // clone above had to be unlinked first, as a destination that exists is refused.
    for (const size_t stop : {size_t{1}, size_t{3}, reports.seen.size() / 2, reports.seen.size() - 1}) {
        SCOPED_TRACE(stop);
        Reports cancelling{.stopAfter = stop};
        EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, Reports::Record, &cancelling),
                  MORVANTILE_DISKLIB_CANCELLED);
        EXPECT_THAT(Files(), testing::ElementsAre("source-flat.pelk", "source.pelk"));
    }
    for (const MorvantileDiskLibCreateType type : {2, 3, 7, 8, 11, 23}) {
        SCOPED_TRACE(type);
        MorvantileDiskLibCreateParam other = CloneRequest(disk, type, path);
        Reports cancelling{.stopAfter = 2};
        EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &other, Reports::Record, &cancelling),
                  MORVANTILE_DISKLIB_CANCELLED);
        // The same request as a dry run succeeds, yet it must not leave a file either.
        other.flags = MORVANTILE_DISKLIB_CREATE_FLAG_DRY_RUN;
        EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &other, nullptr, nullptr), 0);
        EXPECT_THAT(Files(), testing::ElementsAre("source-flat.pelk", "source.pelk"));
    }
}

// The count of a clone into a sparse disk is of what the source uses, and grows with the copy: the creation of the
// destination has no share of its own. A stop answered at any report, the first too, cancels the clone.
TEST_F(ChainsAndClones, SparseCloneProgressCountsWhatTheSourceUses) {
    // 16 MiB are 32768 sectors and a piece is 2048. Writing pieces at 0, 4096, 8192 and so on
    // fills every other MiB, so the source uses about half its capacity, and a total taken from
    // the capacity would not pass for the right one.
    constexpr uint64_t kSectors = 16 * kMiB / kSectorSize;
    constexpr uint64_t kPiece = kMiB / kSectorSize;
    const std::string source = Path("source.pelk");
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, source, kSectors);
    {
        const Disk disk(source);
        for (uint64_t start = 0; start < kSectors; start += 2 * kPiece) {
            ASSERT_EQ(disk.Write(start, random_.Data(kPiece * kSectorSize)), 0);
        }
    }
    const Disk disk(source, kOpenReadOnly);
    MorvantileDiskLibInfo* info = nullptr;
    ASSERT_EQ(Morvantile_DiskLib_GetInfo(disk.handle(), &info), 0);
    // The reports count in sectors, so the bytes used are rounded up to whole ones. The caller has
    // to free the info.
    const uint64_t used = DivideRoundingUp(info->spaceUsed, kSectorSize);
    Morvantile_DiskLib_FreeInfo(info);
    const std::string path = Path("clone.pelk");

    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
        SCOPED_TRACE(type);
        const MorvantileDiskLibCreateParam request = CloneRequest(disk, type, path);
        Reports reports;
        ASSERT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, Reports::Record, &reports), 0);
        // With more than two reports, half the count below is at least 1; a stop of 0 would mean
        // no cancel at all.
        ASSERT_GT(reports.seen.size(), 2U);
        EXPECT_LT(reports.seen.front().first, used / 10);
        for (size_t i = 0; i < reports.seen.size(); ++i) {
            EXPECT_EQ(reports.seen[i].second, used) << i;
            EXPECT_GE(reports.seen[i].first, i == 0 ? 0 : reports.seen[i - 1].first) << i;
        }
        EXPECT_EQ(reports.seen.back().first, used);
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);

        for (const size_t stop : {size_t{1}, reports.seen.size() / 2}) {
            SCOPED_TRACE(stop);
            Reports cancelling{.stopAfter = stop};
            EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, Reports::Record, &cancelling),
                      MORVANTILE_DISKLIB_CANCELLED);
            // After the answer that stops the clone, no further report may come.
            EXPECT_EQ(cancelling.seen.size(), stop);
            EXPECT_THAT(Files(), testing::ElementsAre("source.pelk"));
        }
    }
}

// A clone asked to finish its destination as a copied child runs that step: a destination without a prepare of the
// storage that waits is left as the copy made it, and one whose prepare cannot be finished fails the clone.
TEST_F(ChainsAndClones, ACloneFinishesItsDestinationAsACopiedChildWhenAsked) {
    const Bytes content = random_.Data(kCapacity * kSectorSize);
    const std::string plain = WriteFlatDisk(dir_, "plain", content);
    // Apart from their names, the extra entry is the one difference between the two sources, and
    // it turns the same request from a success into INVAL.
    const std::string pending = WriteFlatDisk(dir_, "pending", content, "ddb.nativeCopyPrepareID = \"prepared\"");
    const std::string path = Path("clone.pelk");
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT}) {
        SCOPED_TRACE(type);
        {
            const Disk source(plain, kOpenReadOnly);
            MorvantileDiskLibCreateParam request = CloneRequest(source, type, path);
            request.flags = MORVANTILE_DISKLIB_CREATE_FLAG_FINALIZE_COPIED_CHILD;
            ASSERT_EQ(Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr), 0);
            const Disk clone(path, kOpenReadOnly);
            ASSERT_EQ(clone.error(), 0);
            EXPECT_EQ(clone.Sectors(0, kCapacity), content);
        }
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);

        const Disk source(pending, kOpenReadOnly);
        MorvantileDiskLibCreateParam request = CloneRequest(source, type, path);
        request.flags = MORVANTILE_DISKLIB_CREATE_FLAG_FINALIZE_COPIED_CHILD;
        EXPECT_EQ(Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
        EXPECT_THAT(Files(),
                    testing::ElementsAre("pending-flat.pelk", "pending.pelk", "plain-flat.pelk", "plain.pelk"));
    }
}

TEST_F(ChainsAndClones, CloneRequestsThatDoNotFitTheSourceAreRefused) {
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("base.pelk"));
    ASSERT_EQ(MakeChild(Path("base.pelk"), Path("child.pelk")), 0);
    const std::string path = Path("clone.pelk");
    {
        // Without its parent the child is a partial chain.
        const Disk alone(Path("child.pelk"), kOpenAlone);
        ASSERT_EQ(alone.error(), 0);
        const MorvantileDiskLibCreateParam request = CloneRequest(alone, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, path);
        EXPECT_EQ(Morvantile_DiskLib_Clone(alone.handle(), &request, nullptr, nullptr),
                  MORVANTILE_DISKLIB_PARTIALCHAIN);
    }
    const Disk disk(Path("child.pelk"), kOpenReadOnly);
    const std::string extentPath = Path("clone-extent");
    // One sector short of the source's 6000, so the custom layout cannot hold it. The request
    // points to this extent, which must stay alive through the call.
    const MorvantileDiskLibExtentCreateParam extent = FlatExtent(extentPath, kCapacity - 1);
    MorvantileDiskLibCreateParam custom = Request(MORVANTILE_DISKLIB_CREATE_CUSTOM, path, 0);
    custom.u.custom.numExtents = 1;
    custom.u.custom.extents = &extent;
    EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &custom, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
    // A clone never takes the place of a disk that is there.
    const std::string basePath = Path("base.pelk");
    const MorvantileDiskLibCreateParam onto = CloneRequest(disk, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, basePath);
    // Read before the attempt and compared after it, so a refusal that had already touched the
    // file would show. The file is also the parent of the open source.
    const Bytes base = ReadFile(Path("base.pelk"));
    EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &onto, nullptr, nullptr), MORVANTILE_DISKLIB_FILEEXISTS);
    EXPECT_EQ(ReadFile(Path("base.pelk")), base);

    MorvantileDiskLibCreateParam request;
    // Modes 0 and 4 are refused, and so are allocation types 6 and -1 in a mode that is otherwise
    // valid.
    const struct {
        uint32_t mode;
        MorvantileDiskLibAllocType alloc;
        MorvantileDiskLibError result;
    } modes[] = {
        {0, 0, MORVANTILE_DISKLIB_INVAL},
        {4, 0, MORVANTILE_DISKLIB_INVAL},
        {MORVANTILE_DISKLIB_CLONE_CUSTOM, 6, MORVANTILE_DISKLIB_INVAL},
        {MORVANTILE_DISKLIB_CLONE_CUSTOM, -1, MORVANTILE_DISKLIB_INVAL},
    };
    for (const auto& m : modes) {
        EXPECT_EQ(Morvantile_DiskLib_CloneCreateParam(disk.handle(), m.mode, path.c_str(), 3, 3, m.alloc, &request),
                  m.result);
    }
    EXPECT_EQ(Morvantile_DiskLib_CloneCreateParam(disk.handle(), 1, nullptr, 0, 0, 0, &request),
              MORVANTILE_DISKLIB_INVAL);
    EXPECT_EQ(Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), nullptr, &request), MORVANTILE_DISKLIB_INVAL);
    // The null type is not what is refused here, as another test passes one with success; it is
    // the null pointer for the result.
    EXPECT_EQ(Morvantile_DiskLib_SpaceNeededForClone(disk.handle(), nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
    EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), nullptr, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
    EXPECT_EQ(Morvantile_DiskLib_CreateChild(disk.handle(), nullptr, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
    EXPECT_THAT(Files(), testing::ElementsAre("base.pelk", "child.pelk"));
}

TEST_F(ChainsAndClones, ACloneKeepsTheEncodingOfItsSourcesDescriptor) {
    // In windows-1252 the byte fc is a letter, while on its own it is not valid UTF-8. The clone
    // must keep the encoding entry and the raw byte together, or the comment could no longer be
    // read correctly.
    const std::string source = WriteFlatDisk(dir_, "source", Bytes(64 * kSectorSize),
                                             "encoding=\"windows-1252\"\nddb.comment = \"M\xfcller\"");
    const Disk disk(source, kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    const std::string copy = Path("copy.pelk");  // the request holds its name
    const MorvantileDiskLibCreateParam request = CloneRequest(disk, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, copy);
    ASSERT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr), 0);
    const std::string text = ReadText(copy);
    EXPECT_THAT(text, HasSubstr("encoding=\"windows-1252\""));
    EXPECT_THAT(text, HasSubstr("ddb.comment = \"M\xfcller\""));
}

TEST_F(ChainsAndClones, ACloneLikeItsSourceTakesItsTypeAndAdapter) {
    const std::string source =
        WriteFlatDisk(dir_, "source", random_.Data(64 * kSectorSize), "ddb.adapterType = \"ide\"");
    const std::string bare = Path("bare.pelk");
    const MorvantileDiskLibCreateParam noAdapter =
        Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, bare, 64, MORVANTILE_DISKLIB_ADAPTER_NONE);
    ASSERT_EQ(Morvantile_DiskLib_Create(&noAdapter, nullptr, nullptr), 0);
    for (const auto& [path, adapter] :
         {std::pair{source, MORVANTILE_DISKLIB_ADAPTER_IDE}, std::pair{bare, MORVANTILE_DISKLIB_ADAPTER_NONE}}) {
        const Disk disk(path, kOpenReadOnly);
        MorvantileDiskLibCreateParam request;
        // The zeros stand where custom mode takes the adapter, the type and the allocation. In
        // this mode the type and the adapter come from the source, and a source without an adapter
        // gives NONE and not some default.
        ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(disk.handle(), MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE, "x.pelk", 0,
                                                      0, 0, &request),
                  0);
        EXPECT_EQ(request.createType, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT);
        EXPECT_EQ(request.adapterType, adapter);
        EXPECT_EQ(request.u.monolithicFlat.capacity, 64U);
        EXPECT_EQ(request.u.monolithicFlat.allocateType, MORVANTILE_DISKLIB_ALLOC_ON_DEMAND);
    }
}

TEST_F(ChainsAndClones, TheRoomACloneNeedsFollowsWhatTheSourceHolds) {
    const std::string flat = WriteFlatDisk(dir_, "flat", Bytes(kCapacity * kSectorSize));
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("sparse.pelk"));
    {
        const Disk disk(Path("sparse.pelk"));
        // Sectors 5 and 4000 lie in different grains, so the sparse file holds two separate pieces
        // of data.
        ASSERT_EQ(disk.Write(5, Bytes(kSectorSize, 1)), 0);
        ASSERT_EQ(disk.Write(4000, Bytes(kSectorSize, 1)), 0);
    }
    const MorvantileDiskLibCreateType sparseType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE;
    const MorvantileDiskLibCreateType flatType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT;
    // Without I/O the answer is the size of the files, the reserve and a hundredth more.
    const uint64_t reserved = (std::filesystem::file_size(Path("sparse.pelk")) + 8192 * kSectorSize) * 101 / 100;
    // Clones of the flat source need the full 3072000 bytes although it holds nothing but zeros,
    // and so does a flat clone of the sparse source. A null type is accepted. The last row alone
    // opens without I/O and expects the estimate.
    const struct {
        std::string path;
        const MorvantileDiskLibCreateType* type;
        uint64_t bytes;
        MorvantileDiskLibOpenFlags flags = kOpenReadOnly;
    } cases[] = {
        {flat, &sparseType, kCapacity * kSectorSize},
        {flat, nullptr, kCapacity * kSectorSize},
        {Path("sparse.pelk"), &flatType, kCapacity * kSectorSize},
        {Path("sparse.pelk"), &sparseType, reserved, MORVANTILE_DISKLIB_OPEN_NOIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Disk disk(c.path, c.flags);
        uint64_t bytes = 0;
        ASSERT_EQ(Morvantile_DiskLib_SpaceNeededForClone(disk.handle(), c.type, &bytes), 0);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// A clone that a failed write stops leaves its source as it was and no file of its own; one that gets around the
// failure holds what the source shows. Some rows fail every write from the failing one on, as a disk that died would.
TEST_F(ChainsAndClones, AFailedWriteLeavesTheSourceAndNoPartOfTheClone) {
    DiskModel model(kCapacity);
    const std::string chain = WriteThreeLinks(model);
    constexpr uint64_t kSmall = 2016;  // whole cylinders, which a legacy disk keeps
    const Bytes content = random_.Data(kSmall * kSectorSize);
    // A tracked source, whose clone gets a tracking file of its own; a legacy disk cannot be tracked.
    const std::string tracked = WriteFlatDisk(dir_, "tracked", content, "changeTrackPath=\"tracked-ctk.pelk\"\n");
    // Opening the tracked disk once creates its tracking file. The list taken below then contains
    // that file, and it is not mistaken for something a failed clone left.
    ASSERT_EQ(Disk(tracked).error(), 0);
    ASSERT_TRUE(std::filesystem::exists(Path("tracked-ctk.pelk")));
    const std::string plain = WriteFlatDisk(dir_, "plain", content);

    struct Case {
        const std::string* source;
        const Bytes* content;
        MorvantileDiskLibCreateType type;
        SystemError error = SystemError::IoDevice;
        bool keepFailing = false;
        bool readsSourceBack = false;  // costs a read of the source in each run
    };
    // The first row is the chain of three links with a single failing write, and it alone reads
    // the source back in each run. The rows added below keep failing, once as a full disk and once
    // as a device error.
    std::vector<Case> cases = {
        {&chain, &model.content(), MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, SystemError::IoDevice, false, true}};
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT,
          MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,
          MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, MORVANTILE_DISKLIB_CREATE_KRELL,
          MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
        for (const SystemError error : {SystemError::DiskFull, SystemError::IoDevice}) {
            cases.push_back(
                {type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE ? &plain : &tracked, &content, type, error, true});
        }
    }

    const std::filesystem::path out = Path("out");
    const std::string path = out / "clone.pelk";
    // Lists the names unfiltered, lock entries included, so an empty result means that the failed
    // clone left nothing at all.
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(out)) {
            names.push_back(entry.path().filename());
        }
        return names;
    };
    // What lies beside the sources, which a failed clone leaves as it found it.
    std::filesystem::create_directory(out);
    const std::vector<std::string> before = Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << *c.source << ", type " << c.type << ", error "
                                        << static_cast<uint32_t>(c.error) << (c.keepFailing ? ", for good" : ""));
        const uint64_t sectors = c.content->size() / kSectorSize;
        // The clone goes into a directory of its own, so the path part /out/ picks its files and
        // spares the source's. A run may succeed in spite of the failure, and the check is told
        // which it was: a success must hold the whole content, a failure must leave the directory
        // empty.
        FailingWriteSweep{
            .prepare =
                [&] {
                    std::filesystem::remove_all(out);
                    std::filesystem::create_directory(out);
                },
            .run =
                [&] {
                    // Opened inside the run, so the source is closed again before the check looks
                    // at the files.
                    const Disk disk(*c.source, kOpenReadOnly);
                    MorvantileDiskLibCreateParam request = CloneRequest(disk, c.type, path);
                    if (c.type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE) {
                        request.adapterType = MORVANTILE_DISKLIB_ADAPTER_IDE;
                    }
                    return Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr) == 0;
                },
            .check =
                [&](bool succeeded) {
                    if (c.readsSourceBack) {
                        const Disk source(*c.source, kOpenReadOnly);
                        ASSERT_EQ(source.error(), 0);
                        EXPECT_EQ(source.Sectors(0, sectors), *c.content);
                    }
                    // Looks in two places: the clone's own directory for parts of it, and the
                    // directory above for changes beside the sources.
                    if (!succeeded) {
                        EXPECT_THAT(entries(), testing::IsEmpty());
                        EXPECT_EQ(Files(), before);
                        return;
                    }
                    const Disk clone(path, kOpenReadOnly);
                    ASSERT_EQ(clone.error(), 0);
                    EXPECT_EQ(clone.Sectors(0, sectors), *c.content);
                },
            .mayRecover = true,
            .keepFailing = c.keepFailing,
            .error = c.error,
            .pathPart = "/out/",
            .watchLocks = c.keepFailing,
        }
            .Run();
    }
}

// A clone makes its descriptor under another name and takes its own only once it is whole. What it leaves after a
// success is named for the destination alone: its extents, its tracking file and its sidecars, which its descriptor
// records by those names.
TEST_F(ChainsAndClones, ACloneNamesEveryFileForItsDestinationAndLeavesNoOther) {
    constexpr uint64_t kSmall = 2048;
    const Bytes content = random_.Data(kSmall * kSectorSize);
    const std::string source = WriteFlatDisk(
        dir_, "disk", content, "changeTrackPath=\"disk-ctk.pelk\"\nddb.sidecars = \"kf,disk-aadfe3774ace78a9.hulv\"\n");
    WriteFile(Path("disk-aadfe3774ace78a9.hulv"), std::string(4096, 's'));
    ASSERT_EQ(Disk(source).error(), 0);
    const std::string path = Path("clone.pelk");
    // The name is worked out from the destination path and the key before any clone exists. The
    // path is the same for each type, so one name serves them all.
    const std::string sidecar = File_GetDirAndBase(*DiskLibSidecarMakeFileName(path, "kf")).base;
    // The two types without extents keep their data in the same file as the descriptor.
    const struct {
        MorvantileDiskLibCreateType type;
        std::vector<std::string> extents;
    } cases[] = {
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, {}},
        {MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, {}},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, {"clone-flat.pelk"}},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, {"clone-s001.pelk"}},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, {"clone-f001.pelk"}},
    };
    const std::vector<std::string> sourceFiles = Files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        {
            const Disk disk(source, kOpenReadOnly);
            const MorvantileDiskLibCreateParam request = CloneRequest(disk, c.type, path);
            ASSERT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr), 0);
        }
        // A clone adds its descriptor, its tracking file, one sidecar and the extents of its type.
        // A file left under a temporary name would break the match.
        std::vector<std::string> expected = sourceFiles;
        expected.insert(expected.end(), {"clone.pelk", "clone-ctk.pelk", sidecar});
        expected.insert(expected.end(), c.extents.begin(), c.extents.end());
        EXPECT_THAT(Files(), testing::UnorderedElementsAreArray(expected));
        const std::string text = ReadText(path);
        {
            const Disk clone(path, kOpenReadOnly);
            ASSERT_EQ(clone.error(), 0);
            EXPECT_EQ(clone.Sectors(0, kSmall), content);
            // The entry pairs the key with a file name, and the clone's must point to its own
            // sidecar and not to the source's.
            EXPECT_EQ(clone.Entry("sidecars"), "kf," + sidecar);
        }
        EXPECT_THAT(text, HasSubstr("changeTrackPath=\"clone-ctk.pelk\""));
        // Unlinking the clone must take its tracking file, sidecar and extents with it and leave
        // the source's files of the same kinds alone.
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
        EXPECT_THAT(Files(), testing::UnorderedElementsAreArray(sourceFiles));
    }
}

// A name that an unfinished clone would take is refused like the destination's own, and what is there stays.
TEST_F(ChainsAndClones, ACloneRefusesADestinationWhoseDescriptorNameIsTaken) {
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("base.pelk"));
    const Disk disk(Path("base.pelk"), kOpenReadOnly);
    const std::string path = Path("clone.pelk");
    // The second name is the one that a clone uses until it is whole. The listing in the loop
    // shows that a refusal leaves no other file either, also for the split flat type, which would
    // have a separate extent.
    for (const std::string taken : {"clone.pelk", "clone.pelk.cloning"}) {
        SCOPED_TRACE(taken);
        WriteFile(Path(taken), "someone else's");
        for (const MorvantileDiskLibCreateType type :
             {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT}) {
            const MorvantileDiskLibCreateParam request = CloneRequest(disk, type, path);
            EXPECT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr),
                      MORVANTILE_DISKLIB_FILEEXISTS);
            EXPECT_THAT(Files(), testing::UnorderedElementsAre("base.pelk", taken));
            EXPECT_EQ(AsText(ReadFile(Path(taken))), "someone else's");
        }
        std::filesystem::remove(Path(taken));
    }
}

// When the new child cannot be opened for want of file handles, its files are deleted one by one, and a file that
// cannot be deleted is named.
TEST_F(ChainsAndClones, AChildThatCannotBeOpenedForWantOfHandlesIsDeletedFileByFile) {
    const std::string base = WriteFlatDisk(dir_, "base", Bytes(kCapacity * kSectorSize));
    const std::string child = Path("child.pelk");
    bool cleanedUp = false;
    // Each turn lets a later open of a child file fail. The search ends at the first turn whose
    // failure leads to deletion file by file; turns that succeed or fail in another way are passed
    // over. 40 merely bounds the search, and the check after the loop fails if no turn got there.
    for (int open = 1; open < 40 && !cleanedUp; ++open) {
        SCOPED_TRACE(open);
        LogCapture log;
        MorvantileDiskLibError result = 0;
        {
            Faults faults("child");
            faults.FailNth(FileOperation::Open, open, SystemError::TooManyOpenFiles);
            // Makes one of the child's files impossible to delete, so the cleanup has a failure to
            // name and a file to leave.
            faults.Add([](const FileCall& call) {
                return call.operation == FileOperation::Remove && call.path.ends_with("child-s001.pelk")
                           ? Fault{SystemError::AccessDenied}
                           : Fault{};
            });
            result = MakeChild(base, child, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE);
        }
        if (result != 0 && log.Contains("Could not unlink '")) {
            cleanedUp = true;
            EXPECT_TRUE(log.Contains("DiskLibCreateChildUnlink: Could not unlink '" + Path("child-s001.pelk") + "'"))
                << log.text();
            // The child's descriptor is gone and the undeletable extent is left, so one failure
            // did not stop the rest of the deletion.
            EXPECT_THAT(Files(), testing::UnorderedElementsAre("base.pelk", "base-flat.pelk", "child-s001.pelk"));
        }
        // Removes what is left without the library. The faults ended with the block above, so the
        // extent can be deleted now, and the next turn starts clean.
        for (const std::string& name : Files()) {
            if (name.starts_with("child")) {
                std::filesystem::remove(dir_ / name);
            }
        }
    }
    EXPECT_TRUE(cleanedUp);
}

// A child that a failed write stops leaves no file of its own. The child of a tracked disk gets a tracking file of its
// own, which a failed creation takes away with the rest, also when the file system fails every write from the failing
// one on.
TEST_F(ChainsAndClones, AFailedWriteLeavesNoPartOfTheChild) {
    const Bytes content = random_.Data(kCapacity * kSectorSize);
    const std::string base = WriteFlatDisk(dir_, "base", content);
    constexpr uint64_t kSmall = 2016;
    const Bytes small = random_.Data(kSmall * kSectorSize);
    const std::string tracked = WriteFlatDisk(dir_, "tracked", small, "changeTrackPath=\"tracked-ctk.pelk\"\n");
    ASSERT_EQ(Disk(tracked).error(), 0);
    const std::vector<std::string> before = Files();
    ASSERT_THAT(before, testing::Contains("tracked-ctk.pelk"));

    struct Case {
        const std::string* parent;
        const Bytes* content;
        std::optional<MorvantileDiskLibCreateType> type;  // none: the one that the parent suggests
        SystemError error = SystemError::IoDevice;
        bool keepFailing = false;
    };
    // The first row takes the type that the parent suggests and a single failure; the tracked rows
    // added below keep failing.
    std::vector<Case> cases = {{&base, &content, std::nullopt}};
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE}) {
        for (const SystemError error : {SystemError::DiskFull, SystemError::IoDevice}) {
            cases.push_back({&tracked, &small, type, error, true});
        }
    }

    const std::string child = Path("child.pelk");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << *c.parent << ", type " << c.type.value_or(0) << ", error "
                                        << static_cast<uint32_t>(c.error) << (c.keepFailing ? ", for good" : ""));
        // The preparation unlinks the child of an earlier run and ignores the error when there is
        // none. The path part picks the child's files, so the faults spare the parent's.
        FailingWriteSweep{
            .prepare = [&] { (void)Morvantile_DiskLib_Unlink(child.c_str(), nullptr); },
            .run = [&] { return MakeChild(*c.parent, child, c.type) == 0; },
            .check =
                [&](bool succeeded) {
                    if (!succeeded) {
                        EXPECT_EQ(Files(), before);
                    }
                    EXPECT_EQ(std::filesystem::exists(child), succeeded);
                    // After a failure the parent is opened instead, which shows that the attempt
                    // left it usable and with its content. After a success the new child, not yet
                    // written, must show the same sectors through its parent.
                    const Disk disk(succeeded ? child : *c.parent, kOpenReadOnly);
                    ASSERT_EQ(disk.error(), 0);
                    EXPECT_EQ(disk.Sectors(0, c.content->size() / kSectorSize), *c.content);
                },
            .mayRecover = true,
            .keepFailing = c.keepFailing,
            .error = c.error,
            .pathPart = "child",
            .watchLocks = c.keepFailing,
        }
            .Run();
    }
}

TEST_F(ChainsAndClones, ACloneOfTheLeafAloneBecomesASiblingThatShowsTheSame) {
    DiskModel model(kCapacity);
    const std::string leaf = WriteThreeLinks(model);
    const std::string sibling = Path("sibling.pelk");
    {
        DiskLibHandlePtr source;
        // The source is opened together with its parents, because the copy of the leaf alone is
        // attached to the leaf's own parent.
        ASSERT_EQ(DiskLib_Open(leaf, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly, nullptr, &source),
                  kSuccess);
        DiskLibCreateParam request;
        ASSERT_EQ(DiskLib_CloneCreateParam(*source, CloneMode::Child, sibling, {}, &request), kSuccess);
        ASSERT_EQ(DiskLib_CloneEx(*source, std::nullopt, request), kSuccess);
        EXPECT_EQ(source->Close(), kSuccess);
    }
    // The leaf is child2 and its parent is child1, so the new disk hangs beside the leaf and not
    // below it. The hint is relative because both files lie in one directory.
    EXPECT_THAT(ReadText(sibling), HasSubstr("parentFileNameHint=\"child1.pelk\""));
    const Disk disk(sibling, kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_TRUE(model.Matches(disk.reader()));

    // A disk of one link has no parent to take a sibling.
    DiskLibHandlePtr base;
    ASSERT_EQ(DiskLib_Open(Path("base.pelk"), OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &base), kSuccess);
    DiskLibCreateParam request;
    // The request can still be filled in for a disk of one link; it is the clone itself that
    // refuses.
    ASSERT_EQ(DiskLib_CloneCreateParam(*base, CloneMode::Child, Path("other.pelk"), {}, &request), kSuccess);
    EXPECT_EQ(DiskLib_CloneEx(*base, std::nullopt, request), DiskLibError::Inval);
    EXPECT_EQ(base->Close(), kSuccess);
}

// The holes of a flat disk's file read as zeros, so a clone reads only where the file holds data, and a flat clone
// writes no zeros into its own holes.
TEST_F(ChainsAndClones, ACloneOfAFlatDiskReadsOnlyWhereItsFileHoldsData) {
    constexpr uint64_t kCapacitySectors = uint64_t{1} << 23;  // 4 GiB
    constexpr uint64_t kPieceSectors = 2048;
    const std::string source = Path("source.pelk");
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, source, kCapacitySectors);
    const Bytes piece = random_.Data(kPieceSectors * kSectorSize);
    // The start, an odd sector in the middle, 2796202 + 5, that falls on no grain boundary, and
    // the last three sectors. There min(2048, 3) cuts the piece to 3 sectors, so the write ends
    // exactly at the capacity.
    const uint64_t places[] = {0, kCapacitySectors / 3 + 5, kCapacitySectors - 3};
    {
        const Disk disk(source);
        for (const uint64_t place : places) {
            const uint64_t count = std::min(kPieceSectors, kCapacitySectors - place);
            ASSERT_EQ(disk.Write(place, ByteView(piece).first(count * kSectorSize)), 0);
        }
    }
    const Disk disk(source, kOpenReadOnly);
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT}) {
        SCOPED_TRACE(type);
        const std::string destination = Path(std::to_string(type) + ".pelk");
        MorvantileDiskLibCreateParam request = CloneRequest(disk, type, destination);
        // No failure is set up here; it records the file calls of the clone, so that the reads can
        // be added up afterwards.
        Faults watch;
        ASSERT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr), 0);
        uint64_t read = 0;
        for (const FileCall& call : watch.calls()) {
            // Counts the reads of the source's extent alone. The pieces come to 2 MiB and three
            // sectors, while a clone that read through the holes would reach 4 GiB.
            if (call.operation == FileOperation::Read && call.path.ends_with("source-flat.pelk")) {
                read += call.length;
            }
        }
        // Each piece, rounded out to what the file system allocates.
        EXPECT_LT(read, 4 * kMiB);
        if (type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT) {
            uint64_t size = 0;
            uint64_t used = 0;
            // The allocated size tells holes from written zeros, which the length of the file
            // cannot do.
            ASSERT_EQ(FileIO_GetAllocSizeByPath(Path(std::to_string(type) + "-flat.pelk"), &size, &used),
                      FileIOResult::Success);
            EXPECT_LT(used, 8 * kMiB);
        }
        const Disk clone(destination, kOpenReadOnly);
        for (const uint64_t place : places) {
            const uint64_t count = std::min(kPieceSectors, kCapacitySectors - place);
            EXPECT_TRUE(clone.Sectors(place, count) == Bytes(piece.begin(), piece.begin() + count * kSectorSize))
                << place;
        }
        // Sector 4194304 lies between the pieces and must read as zeros in both types.
        EXPECT_TRUE(clone.Sectors(kCapacitySectors / 2, 8) == Bytes(8 * kSectorSize));
    }
}

// Whatever the file system leaves as holes, at the start, the end or between pieces of data, in a file that is longer
// than its extent or behind an offset, the clone holds every sector the source shows.
TEST_F(ChainsAndClones, ACloneOfAHoledFlatDiskHoldsEverySectorTheSourceShows) {
    constexpr uint64_t kSectors = 4096;
    constexpr uint64_t kBlock = 8;  // the data pieces reach into blocks that the file system allocates whole
    // Sectors count from the start of the file and not of the extent, so with an offset a part of
    // a piece can lie ahead of what the disk shows.
    struct Piece {
        uint64_t sector;
        uint64_t count;
    };
    struct Layout {
        const char* name;
        uint64_t offset;    // of the extent in its file, in sectors
        uint64_t fileSize;  // in bytes
        std::vector<Piece> pieces;
    };
    const uint64_t kFull = kSectors * kSectorSize;
    // Behind the offset of 19 sectors, the first piece covers file sectors 0 to 20, so its last
    // two show, as disk sectors 0 and 1, and the piece at 900 shows at 881. In the last layout the
    // piece covers 4094 to 4096, and its third sector lies past the extent.
    const Layout layouts[] = {
        {"hole at the start", 0, kFull, {{kSectors - 300, 300}}},
        {"hole at the end", 0, kFull, {{0, 5}}},
        {"hole in the middle", 0, kFull, {{0, 3}, {kSectors / 2 + 1, kBlock}, {kSectors - 1, 1}}},
        {"holes only", 0, kFull, {}},
        {"behind an offset", 2 * kBlock + 3, kFull + (2 * kBlock + 3) * kSectorSize, {{0, 2 * kBlock + 5}, {900, 7}}},
        {"longer file, ragged tail", 0, kFull + 700, {{kSectors - 2, 3}}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string source = Path("source.pelk");
        const std::string file = Path("source-flat.pelk");
        // Starts from a new, empty file, so that after resizing it is one hole with nothing of the
        // last layout in it.
        std::filesystem::remove(file);
        WriteFile(file, std::string_view());
        std::filesystem::resize_file(file, layout.fileSize);
        Bytes shown(kFull, 0);
        for (const Piece& piece : layout.pieces) {
            const Bytes data = random_.Data(piece.count * kSectorSize);
            PatchFile(file, piece.sector * kSectorSize, data);
            const uint64_t end = piece.sector + piece.count;
            // Cuts the piece to the part inside the extent. For 21 sectors from 0 at offset 19,
            // from is 19 and to is 21: two sectors are taken from 19 sectors into the data and go
            // to the start of shown. A piece that ends before the offset is skipped, as the
            // unsigned difference would wrap.
            if (end > layout.offset) {
                const uint64_t from = std::max(piece.sector, layout.offset);
                const uint64_t to = std::min(end, layout.offset + kSectors);
                std::copy_n(data.begin() + static_cast<ptrdiff_t>((from - piece.sector) * kSectorSize),
                            (to - from) * kSectorSize,
                            shown.begin() + static_cast<ptrdiff_t>((from - layout.offset) * kSectorSize));
            }
        }
        WriteFile(source,
                  "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                  "createType=\"monolithicFlat\"\nRW " +
                      std::to_string(kSectors) + " FLAT \"source-flat.pelk\" " + std::to_string(layout.offset) +
                      "\nddb.adapterType = \"lsilogic\"\n");
        const Disk disk(source, kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0);
        // Settles first that the source itself shows what was worked out, so a later mismatch is
        // the clone's.
        ASSERT_EQ(disk.Sectors(0, kSectors), shown);
        for (const MorvantileDiskLibCreateType type :
             {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT,
              MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
            SCOPED_TRACE(type);
            const std::string destination = Path("clone.pelk");
            MorvantileDiskLibCreateParam request = CloneRequest(disk, type, destination);
            ASSERT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr), 0);
            {
                const Disk clone(destination, kOpenReadOnly);
                ASSERT_EQ(clone.error(), 0);
                EXPECT_TRUE(clone.Sectors(0, kSectors) == shown);
            }
            ASSERT_EQ(Morvantile_DiskLib_Unlink(destination.c_str(), nullptr), 0);
        }
    }
}

}  // namespace
}  // namespace morvantile::test

#ifdef __SANITIZE_ADDRESS__
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>

// The address sanitizer's allocator counts what it holds, and calls hooks at each allocation.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

namespace morvantile::test {
namespace {

// The most the address sanitizer's allocator held while `watching` was set.
std::atomic<bool> watching{false};
// Set to the heap in use just before the clone, so the difference afterwards is what was added
// during it.
std::atomic<size_t> peakHeap{0};

// Runs at each allocation of the process, on whichever thread makes it, so it must not allocate
// itself; it works with atomics alone.
void NoteAllocation(const volatile void*, size_t) {
    if (watching.load(std::memory_order_relaxed)) {
        const size_t now = __sanitizer_get_current_allocated_bytes();
        size_t peak = peakHeap.load(std::memory_order_relaxed);
        // A failed exchange loads the current value into peak, so the loop ends once this value is
        // stored or another thread has stored one at least as high.
        while (now > peak && !peakHeap.compare_exchange_weak(peak, now)) {
        }
    }
}

// The hooks are installed as a pair, so frees need a function too, though they cannot raise the
// peak.
void NoteFree(const volatile void*) {}

// A clone walks the capacity by the source's tables and copies only what they hold, on a small stack and in memory
// that does not grow with the capacity.
TEST_F(ChainsAndClones, ASparseCloneOfATerabyteDiskCostsByItsDataOnASmallStack) {
    constexpr uint64_t kTerabyte = uint64_t{1} << 31;  // sectors
    constexpr uint64_t kPieces = 64;
    constexpr uint64_t kPieceSectors = kMiB / kSectorSize;
    const std::string source = Path("source.pelk");
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, source, kTerabyte);
    const Bytes piece = random_.Data(kMiB);
    // Pieces start 33554432 sectors apart, which is 16 GiB, and each is shifted 8 sectors further
    // than the one before, so they meet the grains at different offsets. Piece 1 starts at
    // 33554440.
    const auto where = [&](uint64_t i) { return i * (kTerabyte / kPieces) + i * 8; };
    {
        const Disk disk(source);
        for (uint64_t i = 0; i < kPieces; ++i) {
            ASSERT_EQ(disk.Write(where(i), piece), 0);
        }
    }

    // Carries the arguments to the thread and the result back, as pthread_create passes a single
    // pointer. It lives on the test's stack, so the thread must be joined before the result is
    // read.
    struct Job {
        MorvantileDiskLibHandle source;
        MorvantileDiskLibCreateParam request;
        MorvantileDiskLibError result = MORVANTILE_DISKLIB_SUCCESS;
    };
    const Disk disk(source, kOpenReadOnly);
    const std::string destination = Path("clone.pelk");
    Job job{disk.handle(), CloneRequest(disk, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, destination)};
    // Static, so that a repeated run of the test in one process does not install the hooks again.
    static bool hooked = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
    ASSERT_TRUE(hooked);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A clone that put large buffers or deep recursion on its stack would overrun 256 KiB and
    // crash the test.
    pthread_attr_setstacksize(&attributes, 256 * kKiB);
    const size_t before = __sanitizer_get_current_allocated_bytes();
    // The order counts: the baseline is stored before watching is set, and watching is cleared
    // after the join, so the peak covers the whole life of the thread.
    peakHeap = before;
    watching = true;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      auto& own = *static_cast<Job*>(argument);
                      own.result = Morvantile_DiskLib_Clone(own.source, &own.request, nullptr, nullptr);
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    watching = false;
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(job.result, 0);
    EXPECT_LT(peakHeap - before, 32 * kMiB);

    const Disk clone(destination, kOpenReadOnly);
    for (const uint64_t i : {uint64_t{0}, kPieces / 2, kPieces - 1}) {
        EXPECT_TRUE(clone.Sectors(where(i), kPieceSectors) == piece) << i;
        EXPECT_TRUE(clone.Sectors(where(i) + kPieceSectors, 8) == Bytes(8 * kSectorSize)) << i;
    }
    // The data and the tables that map it; the file leaves the other tables as holes.
    struct stat file {};
    ASSERT_EQ(stat(destination.c_str(), &file), 0);
    // st_blocks counts units of 512 bytes that are really allocated. The 64 pieces take 64 MiB,
    // and 16 MiB more are allowed for partly filled grains and the tables.
    EXPECT_LT(static_cast<uint64_t>(file.st_blocks) * 512, kPieces * kMiB + 16 * kMiB);
}

}  // namespace
}  // namespace morvantile::test
#endif
