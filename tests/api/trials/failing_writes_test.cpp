// Failing writes under every operation that writes: each failure is reported, the source stays as it was, and
// nothing half-made is left that opens.
#include "support/failing_writes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "chain/chain/chain.h"
#include "disklib/create/clone.h"
#include "disklib/features/own_files.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/rename.h"
#include "extent/disk_name.h"
#include "morvantile/zevk.h"
#include "support/faults.h"
#include "support/short_sleeps.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kCapacity = 2048;

// What a row's steps share: the model of the disk it starts from.
using Model = std::shared_ptr<DiskModel>;

Model NewModel() {
    return std::make_shared<DiskModel>(kCapacity);
}

void Prepare(const TempDir& dir, const Model& model) {
    Random random(5);
    MakeSource(dir, random, model.get());
}

void PrepareWithChild(const TempDir& dir, const Model& model) {
    Random random(5);
    MakeSourceAndChild(dir, random, model.get());
}

// The disk at `name` shows `model` whenever it opens.
void OpensAs(const TempDir& dir, const std::string& name, const DiskModel& model) {
    const Disk disk(dir / name, kOpenChecked);
    ASSERT_EQ(disk.error(), 0) << name;
    EXPECT_TRUE(model.Matches(disk.reader())) << name;
}

WriteFailureRow CreateRow(const char* name, MorvantileDiskLibCreateType type) {
    return {
        .name = name,
        .prepare = [](const TempDir&) {},
        .run = [=](const TempDir& dir) { return CreateDisk(type, dir / "new.pelk", kCapacity, 128, 1024) == 0; },
        .check =
            [](const TempDir& dir, bool succeeded) {
                if (succeeded) {
                    OpensAs(dir, "new.pelk", DiskModel(kCapacity));
                }
            },
        .made = "new.pelk",
        .whole = [] { return DiskModel(kCapacity); },
        .retries = true,
    };
}

WriteFailureRow CloneRow(const char* name, MorvantileDiskLibCreateType type,
                         MorvantileDiskLibAdapterType adapter = MORVANTILE_DISKLIB_ADAPTER_LSILOGIC) {
    const Model model = NewModel();
    return {
        .name = name,
        .prepare = [=](const TempDir& dir) { Prepare(dir, model); },
        .run =
            [=](const TempDir& dir) {
                const Disk source(dir / "src.pelk", kOpenReadOnly);
                const std::string path = dir / "clone.pelk";
                MorvantileDiskLibCreateParam request;
                return Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM,
                                                           path.c_str(), adapter, type,
                                                           MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request) == 0 &&
                       Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr) == 0;
            },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                if (succeeded) {
                    OpensAs(dir, "clone.pelk", *model);
                }
            },
        .source = {"src.pelk"},
        .made = "clone.pelk",
        .whole = [=] { return *model; },
        .retries = true,
    };
}

// The leaf alone is copied into a new child of its own parent.
WriteFailureRow SiblingCloneRow() {
    const Model model = NewModel();
    return {
        .name = "cloneLeafToSibling",
        .prepare = [=](const TempDir& dir) { PrepareWithChild(dir, model); },
        .run =
            [](const TempDir& dir) {
                DiskLibHandlePtr source;
                const OpenFlags flags = OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly;
                if (Failed(DiskLib_Open(dir / "child.pelk", flags, nullptr, &source))) {
                    return false;
                }
                DiskLibCreateParam request;
                const bool cloned =
                    !Failed(DiskLib_CloneCreateParam(*source, CloneMode::Child, dir / "sibling.pelk", {}, &request)) &&
                    !Failed(DiskLib_CloneEx(*source, std::nullopt, request));
                return !Failed(source->Close()) && cloned;
            },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                if (succeeded) {
                    OpensAs(dir, "sibling.pelk", *model);
                }
            },
        .source = {"src.pelk", "child.pelk"},
        .made = "sibling.pelk",
        .whole = [=] { return *model; },
        .retries = true,
    };
}

WriteFailureRow ChildRow() {
    const Model model = NewModel();
    return {
        .name = "createChild",
        .prepare = [=](const TempDir& dir) { Prepare(dir, model); },
        .run =
            [](const TempDir& dir) {
                const Disk parent(dir / "src.pelk", MORVANTILE_DISKLIB_OPEN_NOIO);
                const std::string path = dir / "child.pelk";
                MorvantileDiskLibCreateParam request;
                return Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), path.c_str(), &request) == 0 &&
                       Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr) == 0;
            },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                if (succeeded) {
                    OpensAs(dir, "child.pelk", *model);
                }
            },
        .source = {"src.pelk"},
        .made = "child.pelk",
        .whole = [=] { return *model; },
        .retries = true,
    };
}

WriteFailureRow CombineRow() {
    const Model model = NewModel();
    return {
        .name = "combine",
        .prepare = [=](const TempDir& dir) { PrepareWithChild(dir, model); },
        .run = CombineSourceAndChild,
        // Whatever became of the combine, the chain shows what it showed.
        .check = [=](const TempDir& dir, bool) { OpensAs(dir, "child.pelk", *model); },
    };
}

// Within a folder the files are renamed; into another one they are copied and the old ones deleted.
WriteFailureRow RenameRow(const char* name, const std::string& target) {
    const Model model = NewModel();
    const bool acrossFolders = target.find('/') != std::string::npos;
    return {
        .name = name,
        .prepare =
            [=](const TempDir& dir) {
                Prepare(dir, model);
                std::filesystem::create_directory(dir / "other");
            },
        .run = [=](const TempDir& dir) { return !Failed(DiskLib_Rename(dir / "src.pelk", dir / target, nullptr)); },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                OpensAs(dir, succeeded ? target : "src.pelk", *model);
                // Once the copy is whole, what is left of the old disk may stay behind.
                if (!acrossFolders) {
                    EXPECT_NE(std::filesystem::exists(dir / "src.pelk"), succeeded);
                }
            },
        .made = target,
        .whole = [=] { return *model; },
        .retries = true,
        // The old disk is deleted under its lock, after the record of its extents, once the copy is whole, and a
        // failure there leaves only the old files.
        .recoverable =
            [=](const platform::FileCall& failed) {
                return acrossFolders && (failed.path.find("src.pelk.lck") != std::string::npos ||
                                         failed.path.ends_with("src.pelk" + std::string(kDiskLibUnlinkRecordSuffix)));
            },
    };
}

// Besides what every rename keeps, the disk keeps its digest under whichever name it opens.
WriteFailureRow RenameWithDigestRow() {
    const Model model = NewModel();
    WriteFailureRow row = RenameRow("renameWithDigest", "moved.pelk");
    row.prepare = [=](const TempDir& dir) {
        Random random(5);
        MakeSourceWithDigest(dir, random, model.get());
    };
    row.check = [=](const TempDir& dir, bool succeeded) {
        // The digest may fail to move after the disk has, and a disk that cannot move back stays whole under its new
        // name, naming its digest under the old one.
        const bool moved = succeeded || !std::filesystem::exists(dir / "src.pelk");
        EXPECT_NE(std::filesystem::exists(dir / "src.pelk"), moved);
        OpensAs(dir, moved ? "moved.pelk" : "src.pelk", *model);
        ExpectRenamedDiskKeepsItsDigest(dir);
    };
    row.whole = [=] { return *model; };
    // A disk that cannot be locked or written under its new name cannot move back either: its digest follows it
    // there, where the disk's next open names it, and the rename has succeeded.
    row.recoverable = [](const platform::FileCall& failed) {
        return failed.path.find("moved.pelk") != std::string::npos;
    };
    return row;
}

WriteFailureRow UnlinkRow() {
    const Model model = NewModel();
    return {
        .name = "unlink",
        .prepare = [=](const TempDir& dir) { Prepare(dir, model); },
        .run = [](const TempDir& dir) { return Morvantile_DiskLib_Unlink((dir / "src.pelk").c_str(), nullptr) == 0; },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                if (succeeded) {
                    EXPECT_FALSE(std::filesystem::exists(dir / "src.pelk"));
                } else if (const Disk disk(dir / "src.pelk", kOpenChecked); disk.error() == 0) {
                    // What a failed delete leaves either does not open or is the whole disk.
                    EXPECT_TRUE(model->Matches(disk.reader()));
                }
            },
        .removalIsTheWork = true,
    };
}

// Gives the child's descriptor, which lies in its file, a parent CID of another content and names its parent's
// present one as the alternate, as a child whose parent changed since fits it. The text grows into the zeros after it.
void TakeParentByAlternateContentId(const TempDir& dir) {
    Bytes file = ReadFile(dir / "child.pelk");
    const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
    const std::string_view key = "parentCID=";
    const size_t at = bytes.find(key);
    ASSERT_NE(at, std::string_view::npos);
    const size_t lineEnd = bytes.find('\n', at);
    const size_t textEnd = bytes.find('\0', at);
    ASSERT_LT(lineEnd, textEnd);
    const std::string_view cid = bytes.substr(at + key.size(), lineEnd - at - key.size());
    const std::string text = std::string(key) + "0badc0de" + std::string(bytes.substr(lineEnd, textEnd - lineEnd)) +
                             "ddb.alternateParentCID = \"" + std::string(cid) + "\"\n";
    ASSERT_TRUE(std::all_of(file.begin() + static_cast<ptrdiff_t>(textEnd),
                            file.begin() + static_cast<ptrdiff_t>(at + text.size()), [](uint8_t b) { return b == 0; }));
    std::ranges::copy(text, file.begin() + static_cast<ptrdiff_t>(at));
    WriteFile(dir / "child.pelk", file);
}

WriteFailureRow AttachRow(const char* name, bool byAlternateContentId) {
    const Model model = NewModel();
    return {
        .name = name,
        .prepare =
            [=](const TempDir& dir) {
                PrepareWithChild(dir, model);
                if (byAlternateContentId) {
                    TakeParentByAlternateContentId(dir);
                }
            },
        .run =
            [](const TempDir& dir) {
                Disk child(dir / "child.pelk", kOpenAlone | MORVANTILE_DISKLIB_OPEN_RDONLY);
                Disk parent(dir / "src.pelk", kOpenReadOnly);
                if (child.error() != 0 || parent.error() != 0 ||
                    Morvantile_DiskLib_Attach(child.handle(), parent.handle()) != 0) {
                    return false;
                }
                return child.Close() == 0;
            },
        .check = [=](const TempDir& dir, bool) { OpensAs(dir, "child.pelk", *model); },
        // An attach of a child opened read-only changes no file.
        .source = {"src.pelk", "child.pelk"},
    };
}

WriteFailureRow DatabaseRow() {
    const Model model = NewModel();
    return {
        .name = "ddbSet",
        .prepare = [=](const TempDir& dir) { Prepare(dir, model); },
        .run =
            [](const TempDir& dir) {
                Disk disk(dir / "src.pelk");
                return disk.error() == 0 && Morvantile_DiskLib_SetDBValue(disk.handle(), "trialKey", "a value") == 0 &&
                       disk.Close() == 0;
            },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                const Disk disk(dir / "src.pelk", kOpenChecked);
                ASSERT_EQ(disk.error(), 0);
                EXPECT_TRUE(model->Matches(disk.reader()));
                const std::optional<std::string> value = disk.Entry("trialKey");
                EXPECT_TRUE(succeeded ? value == "a value" : !value || value == "a value");
            },
    };
}

// A defragment, or a shrink, of the source in its own folder.
WriteFailureRow InPlaceRow(const char* name, bool shrink) {
    const Model model = NewModel();
    return {
        .name = name,
        .prepare =
            [=](const TempDir& dir) {
                Prepare(dir, model);
                ZeroStoredGrains(dir, model.get());
            },
        .run = [=](const TempDir& dir) { return DefragmentOrShrink(dir / "src.pelk", shrink); },
        .check = [=](const TempDir& dir, bool) { OpensAs(dir, "src.pelk", *model); },
        .renameFallsBackToCopy = true,
    };
}

WriteFailureRow ZevkRawRow() {
    const auto content = std::make_shared<std::string>();
    return {
        .name = "zevkGetRaw",
        .prepare =
            [=](const TempDir&) {
                Random random(9);
                const Bytes data = random.Data(300000);
                *content = std::string(data.begin(), data.end());
                TrialServer().Store("/store/raw.bin", *content);
            },
        .run =
            [](const TempDir& dir) {
                return TrialSession().Get("/store/raw.bin", dir / "got.bin", MORVANTILE_ZEVK_RAW);
            },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                if (succeeded) {
                    EXPECT_EQ(ReadText(dir / "got.bin"), *content);
                }
            },
    };
}

WriteFailureRow ZevkDiskRow() {
    const Model model = NewModel();
    return {
        .name = "zevkGetDisk",
        .prepare =
            [=](const TempDir& dir) {
                Prepare(dir, model);
                EXPECT_TRUE(TrialSession().Put(dir / "src.pelk", "/store/disk.pelk", MORVANTILE_ZEVK_DISK));
                std::filesystem::remove(dir / "src.pelk");
            },
        .run =
            [](const TempDir& dir) {
                return TrialSession().Get("/store/disk.pelk", dir / "got.pelk", MORVANTILE_ZEVK_DISK);
            },
        .check =
            [=](const TempDir& dir, bool succeeded) {
                if (succeeded) {
                    OpensAs(dir, "got.pelk", *model);
                }
            },
        .made = "got.pelk",
        .whole = [=] { return *model; },
    };
}

// A disk "got.pelk" of `type` that shows `old`, in extents of its own, for a get or a copy with the overwrite flag to
// replace.
void PrepareReplaced(const TempDir& dir, const Model& old, MorvantileDiskLibCreateType type) {
    ASSERT_EQ(CreateDisk(type, dir / "got.pelk", kCapacity, 128, 1024), 0);
    Random random(6);
    *old = DiskModel(Patterned(random, kCapacity));
    const Disk disk(dir / "got.pelk");
    EXPECT_EQ(disk.Write(0, old->content()), 0);
}

// A get (or, `local`, a copy of "src.pelk") with the overwrite flag onto the disk "got.pelk" of `oldType`: once it
// fails, the old disk is still there and whole, and the operation run again without faults replaces it.
WriteFailureRow OverwriteRow(const char* name, bool local,
                             MorvantileDiskLibCreateType oldType = MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
    const Model model = NewModel();
    const Model old = NewModel();
    const auto transfer = [=](const TempDir& dir) { return ReplaceWithSource(dir.path(), local); };
    return {
        .name = name,
        .prepare =
            [=](const TempDir& dir) {
                Prepare(dir, model);
                if (!local) {
                    EXPECT_TRUE(OfferForReplacing(dir.path()));
                }
                PrepareReplaced(dir, old, oldType);
            },
        .run = transfer,
        .check =
            [=](const TempDir& dir, bool succeeded) {
                if (!succeeded) {
                    {
                        // What follows the disk may fail once the new one has taken the name.
                        const Disk disk(dir / "got.pelk", kOpenChecked);
                        ASSERT_EQ(disk.error(), 0) << "nothing opens at the name";
                        EXPECT_TRUE(old->Matches(disk.reader()) || model->Matches(disk.reader()))
                            << "neither the old disk nor the new one";
                    }
                    EXPECT_TRUE(transfer(dir)) << "the retry failed";
                }
                OpensAs(dir, "got.pelk", *model);
            },
        .source = {"src.pelk"},
        // The old disk's files are deleted once the new one has its name, and a removal that fails leaves them.
        .mayRecover = true,
    };
}

std::vector<WriteFailureRow> Rows() {
    return {
        CreateRow("createMonolithicSparse", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE),
        CreateRow("createTwoGbMaxExtentSparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE),
        CreateRow("createStreamOptimized", MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED),
        CreateRow("createLegacySparse", MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE),
        CreateRow("createMonolithicFlat", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT),
        CreateRow("createSplitFlat", MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT),
        ChildRow(),
        CloneRow("cloneToMonolithicSparse", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE),
        CloneRow("cloneToTwoGbMaxExtentSparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE),
        CloneRow("cloneToStreamOptimized", MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED),
        CloneRow("cloneToLegacySparse", MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC),
        CloneRow("cloneToMonolithicFlat", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT),
        CloneRow("cloneToSplitFlat", MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT),
        SiblingCloneRow(),
        CombineRow(),
        RenameRow("rename", "moved.pelk"),
        RenameRow("renameAcrossFolders", "other/moved.pelk"),
        RenameWithDigestRow(),
        UnlinkRow(),
        AttachRow("attach", false),
        AttachRow("attachByAlternateContentId", true),
        DatabaseRow(),
        InPlaceRow("defragment", false),
        InPlaceRow("shrink", true),
        ZevkRawRow(),
        ZevkDiskRow(),
        OverwriteRow("zevkGetDiskOverwrite", false),
        OverwriteRow("localCopyDiskOverwrite", true),
        OverwriteRow("zevkGetOverClusterFlat", false, MORVANTILE_DISKLIB_CREATE_KRELL),
        OverwriteRow("localCopyOverClusterFlat", true, MORVANTILE_DISKLIB_CREATE_KRELL),
    };
}

class FailingWritesTrial : public testing::TestWithParam<std::tuple<WriteFailureRow, WriteFault>> {
protected:
    Library library_{true};
    ShortSleeps sleeps_;
    TempDir dir_;
};

TEST_P(FailingWritesTrial, EachFailureIsReportedAndLeavesNoHalfMadeDisk) {
    const auto& [row, fault] = GetParam();
    RunWriteFailureTrial(row, fault, dir_);
}

std::string TrialName(const testing::TestParamInfo<std::tuple<WriteFailureRow, WriteFault>>& trial) {
    return std::string(std::get<0>(trial.param).name) + "_" + std::get<1>(trial.param).name;
}

INSTANTIATE_TEST_SUITE_P(, FailingWritesTrial,
                         testing::Combine(testing::ValuesIn(Rows()), testing::ValuesIn(kWriteFaults)), TrialName);

// A defragment or a shrink by copy that writes its copy back from another volume: a write that fails at any point is
// reported, and leaves a disk that opens whole with a check and no note of an unfinished copy-back after that open.
TEST(FailingCopyBackTrial, ACopyBackAcrossVolumesThatFailsAnywhereLeavesTheDiskWhole) {
    const Library library;
    const ShortSleeps sleeps;
    const CrowdedSource source;
    if (!source.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    for (const bool shrink : {false, true}) {
        SCOPED_TRACE(shrink ? "shrink" : "defragment");
        FailingWriteSweep{
            .prepare = [&] { source.Reset(); },
            .run = [&] { return source.CopyAcross(shrink); },
            .check =
                [&](bool) {
                    ASSERT_TRUE(ReadsAs(source.path(), source.model()));
                    EXPECT_FALSE(std::filesystem::exists(DiskLibMakeCopyBackNoteName(source.path())));
                },
            .mayRecover = true,
            .pathPart = source.volume(),
        }
            .Run();
    }
}

}  // namespace
}  // namespace morvantile::test
