// Writers killed at chosen moments: each kind of disk, and each operation that rewrites or makes one.
#include "support/killed_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "chain/chain/chain.h"
#include "crypto/key_safe.h"
#include "crypto/user_ring.h"
#include "disklib/features/block_track.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/rename.h"
#include "extent/disk_name.h"
#include "extent/encryption.h"
#include "formats/vhd/vhd_image.h"
#include "support/create_request.h"
#include "support/disk_companions.h"
#include "support/disk_model.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

constexpr const char* kPassPhrase = "open sesame";

// The seeds of a row's runs. A failure names its seed; a list of one replays it.
constexpr uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};

struct WriteRequest {
    uint64_t start;
    Bytes data;
};

// The writes of one seeded run, the same each time. Front to back, grain by grain, for a disk that only appends.
std::vector<WriteRequest> MakeRequests(uint64_t seed, uint64_t capacity, int count, bool frontToBack) {
    Random random(seed);
    std::vector<WriteRequest> requests;
    uint64_t next = 0;
    for (int i = 0; i < count; ++i) {
        if (frontToBack) {
            const uint64_t length = 128 * random.Between(1, 3);
            if (next + length > capacity) {
                break;
            }
            requests.push_back({next, random.Data(length * kSectorSize)});
            next += length + 128 * random.Below(3);
            continue;
        }
        const uint64_t length = random.Between(1, 48);
        const uint64_t start = random.Below(capacity - length);
        requests.push_back({start, random.OneIn(6) ? Bytes(length * kSectorSize) : random.Data(length * kSectorSize)});
    }
    return requests;
}

// The descriptor lines that make a disk encrypted under a new key, sealed with `kPassPhrase`.
std::string EncryptionLines() {
    KeySafeUserRing users;
    CryptoDataKeyRef key;
    EXPECT_FALSE(Failed(users.AddPassphrase(kPassPhrase, "AES-128")));
    EXPECT_FALSE(Failed(CryptoDataKey_Generate(*DiskLibEncryptionInfoCreate(true).cipher, &key)));
    DiskLibKeyRing keys;
    keys.Add(7, key);
    KeySafe safe;
    EXPECT_FALSE(Failed(keys.Seal(&users, &safe)));
    SecretString sealed;
    EXPECT_FALSE(Failed(safe.Export(&sealed)));
    return "keyID=00000007\nencryptionKeys=\"" + std::string(sealed) + "\"\n";
}

// Makes the disk of a row in `dir` and returns the path to open. `base` is what it shows before the run.
using DiskMaker = std::function<std::string(const TempDir& dir, Random& random, DiskModel* base)>;

DiskMaker Made(MorvantileDiskLibCreateType type, uint64_t grainSize = 128, uint64_t maxExtentSize = 0) {
    return [=](const TempDir& dir, Random&, DiskModel* base) {
        EXPECT_EQ(CreateDisk(type, dir / "disk.pelk", base->sectors(), grainSize, maxExtentSize), 0);
        return dir / "disk.pelk";
    };
}

DiskMaker DynamicVhdDisk() {
    return [](const TempDir& dir, Random&, DiskModel* base) {
        WriteFile(dir / "disk.vhd",
                  DynamicVhd{.blockSize = 512 * kKiB, .content = Bytes(base->sectors() * kSectorSize)}.Write());
        return dir / "disk.vhd";
    };
}

DiskMaker DifferencingVhdDisk() {
    return [](const TempDir& dir, Random& random, DiskModel* base) {
        *base = DiskModel(Patterned(random, base->sectors()));
        WriteFile(dir / "base.vhd", DynamicVhd{.blockSize = 512 * kKiB, .content = base->content(), .id = {7}}.Write());
        WriteFile(dir / "disk.vhd", DynamicVhd{.type = kVhdDifferencing,
                                               .blockSize = 512 * kKiB,
                                               .content = Bytes(base->sectors() * kSectorSize),
                                               .parentId = {7},
                                               .parentName = u"base.vhd",
                                               .locators = {{0x57327275, u".\\base.vhd"}}}
                                        .Write());
        return dir / "disk.vhd";
    };
}

// A child whose sparse base holds data of its own.
DiskMaker ChildOverSparse() {
    return [](const TempDir& dir, Random& random, DiskModel* base) {
        const std::string basePath = Made(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE)(dir, random, base);
        {
            const Disk parent(basePath);
            EXPECT_TRUE(base->Exercise(parent.device(), random, 30));
        }
        MakeChild(basePath, dir / "child.pelk");
        return dir / "child.pelk";
    };
}

DiskMaker EncryptedSparse() {
    return [](const TempDir& dir, Random& random, DiskModel* base) {
        const std::string path = Made(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE)(dir, random, base);
        std::string descriptor = ReadText(path);
        descriptor.insert(descriptor.find("\n# Extent") + 1, EncryptionLines());
        WriteFile(path, descriptor);
        return path;
    };
}

struct WriterRow {
    const char* name;
    DiskMaker make;
    uint64_t capacity = 4096;
    int writes = 40;
    bool frontToBack = false;
    // A plain open refuses the disk once a write has begun and not been closed.
    bool marksUnclean = false;
    const char* passPhrase = nullptr;
};

std::ostream& operator<<(std::ostream& out, const WriterRow& row) {
    return out << row.name;
}

class KilledWriterTrial : public testing::TestWithParam<WriterRow> {
protected:
    Library library_;
    // A killed locker leaves an entry that the next one waits out.
    ShortSleeps sleeps_;
    TempDir dir_;
};

// The child opens the disk and makes the run's writes, reporting each once it has completed. The killed disk opens
// with OPEN_CHECK and shows every reported write; the one under way may be there in part. Closed after that, it opens
// again without a repair.
TEST_P(KilledWriterTrial, EveryReportedWriteSurvives) {
    const WriterRow& row = GetParam();
    const KilledWriter writer(dir_.path());
    for (const uint64_t seed : kSeeds) {
        SCOPED_TRACE(testing::Message() << row.name << ", seed " << seed);
        DiskModel model(row.capacity);
        std::string path;
        const auto makeDisk = [&] {
            for (const std::string& name : dir_.List()) {
                std::filesystem::remove_all(dir_ / name);
            }
            Random random(seed);
            model = DiskModel(row.capacity);
            path = row.make(dir_, random, &model);
        };
        const std::vector<WriteRequest> requests = MakeRequests(seed, row.capacity, row.writes, row.frontToBack);
        const ChildWork work = [&](const std::function<void()>& report) {
            Disk disk(path, kOpenWritable, row.passPhrase);
            if (disk.error() != 0) {
                return false;
            }
            for (const WriteRequest& request : requests) {
                if (disk.Write(request.start, request.data) != 0) {
                    return false;
                }
                report();
            }
            return disk.Close() == 0;
        };
        // A whole run first, to learn how many write-like calls there are to die before.
        makeDisk();
        const int writes = writer.CountWrites(work);
        ASSERT_GT(writes, 0) << "the run without a kill failed";
        makeDisk();
        const int killAt = KillPoint(seed, writes);
        SCOPED_TRACE(testing::Message() << "killed before write-like call " << killAt << " of " << writes);
        const KilledChild child = writer.Run(work, killAt);
        ASSERT_TRUE(child.killed) << "the child ended otherwise";

        for (uint32_t i = 0; i < child.reports; ++i) {
            model.Write(requests[i].start, requests[i].data);
        }
        std::vector<bool> uncertain(row.capacity, false);
        if (child.reports < requests.size()) {
            const WriteRequest& underWay = requests[child.reports];
            std::fill_n(uncertain.begin() + static_cast<ptrdiff_t>(underWay.start), underWay.data.size() / kSectorSize,
                        true);
        }
        // Killed after its last write, the writer may have marked the disk clean again in its close.
        if (row.marksUnclean && child.reports > 0 && child.reports < requests.size()) {
            EXPECT_EQ(Disk(path, kOpenWritable, row.passPhrase).error(), MORVANTILE_DISKLIB_NEEDSREPAIR);
        }
        {
            Disk disk(path, kOpenChecked, row.passPhrase);
            ASSERT_EQ(disk.error(), 0) << "after " << child.reports << " reported writes";
            const Bytes shown = disk.Sectors(0, row.capacity);
            for (uint64_t s = 0; s < row.capacity; ++s) {
                if (!uncertain[s]) {
                    ASSERT_EQ(0, std::memcmp(&shown[s * kSectorSize], &model.content()[s * kSectorSize], kSectorSize))
                        << "sector " << s << " after " << child.reports << " reported writes";
                }
            }
            ASSERT_EQ(disk.Close(), 0);
        }
        EXPECT_EQ(Disk(path, kOpenWritable, row.passPhrase).error(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , KilledWriterTrial,
    testing::Values(
        // Small grains make many tables, and a kill finds them half-written more often.
        WriterRow{.name = "monolithicSparse",
                  .make = Made(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, 8),
                  .capacity = 40000,
                  .writes = 120,
                  .marksUnclean = true},
        WriterRow{.name = "twoGbMaxExtentSparse",
                  .make = Made(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, 128, 1024),
                  .marksUnclean = true},
        WriterRow{
            .name = "streamOptimized", .make = Made(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED), .frontToBack = true},
        WriterRow{.name = "legacySparse", .make = Made(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE)},
        WriterRow{.name = "monolithicFlat", .make = Made(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT)},
        WriterRow{.name = "splitFlat", .make = Made(MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, 128, 1024)},
        WriterRow{.name = "vhdDynamic", .make = DynamicVhdDisk(), .capacity = 8192},
        WriterRow{.name = "vhdDifferencing", .make = DifferencingVhdDisk(), .capacity = 8192},
        WriterRow{.name = "childOverSparse", .make = ChildOverSparse(), .marksUnclean = true},
        WriterRow{.name = "encrypted", .make = EncryptedSparse(), .marksUnclean = true, .passPhrase = kPassPhrase}),
    RowName<WriterRow>);

// What a killed operation made is either not a disk or all of one.
void OpensWholeOrNotAtAll(const std::string& path, const DiskModel& model) {
    for (const MorvantileDiskLibOpenFlags flags : {kOpenReadOnly, kOpenChecked}) {
        const Disk disk(path, flags);
        if (disk.error() == 0) {
            EXPECT_TRUE(model.Matches(disk.reader())) << path << " opens with flags " << flags << " but is not whole";
        }
    }
}

// A disk of `type` at "src.pelk", in extents of 1024 sectors where it is split, that shows `model`; `tracked` gives it
// a tracking file and two sidecars, which move with it.
void MakeRenameSource(const TempDir& dir, Random& random, DiskModel* model, MorvantileDiskLibCreateType type,
                      bool tracked = false) {
    ASSERT_EQ(CreateDisk(type, dir / "src.pelk", model->sectors(), 128, 1024), 0);
    if (tracked) {
        AddCompanions(dir / "src.pelk");
    }
    *model = DiskModel(Patterned(random, model->sectors()));
    const Disk disk(dir / "src.pelk");
    EXPECT_EQ(disk.Write(0, model->content()), 0);
}

struct OperationRow {
    const char* name;
    std::function<void(const TempDir& dir, Random& random, DiskModel* model)> prepare;
    std::function<bool(const TempDir& dir)> run;
    // After the kill, without faults.
    std::function<void(const TempDir& dir, const DiskModel& model)> check;
    // Where the operation makes a disk, or moves one: run again after the kill, it succeeds, unless the killed run
    // had made the disk whole there already, and the disk then opens whole.
    const char* made = nullptr;
};

std::ostream& operator<<(std::ostream& out, const OperationRow& row) {
    return out << row.name;
}

// The files that the open disk at `path` names beside its extents, its tracking file and sidecars, are all there.
void ExpectCompanions(const std::string& path) {
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(path, OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk), kSuccess);
    const std::optional<std::string> tracking = DiskLib_BlockTrackFileName(*disk);
    EXPECT_TRUE(tracking && std::filesystem::exists(*tracking)) << tracking.value_or("no tracking file");
    size_t sidecars = 0;
    EXPECT_EQ(DiskLib_SidecarEnum(*disk,
                                  [&](const std::string&, const std::string& file, size_t, size_t) {
                                      ++sidecars;
                                      EXPECT_TRUE(std::filesystem::exists(file)) << file;
                                  }),
              kSuccess);
    EXPECT_EQ(sidecars, 2U);
    EXPECT_EQ(disk->Close(), kSuccess);
}

// Within a folder: at every moment the disk opens whole under exactly one of its two names, with what it names. Into
// another folder the copy may be whole before the source has gone.
OperationRow RenameRow(const char* name, std::function<void(const TempDir&, Random&, DiskModel*)> prepare,
                       bool tracked = false, const char* target = "moved.pelk") {
    const bool acrossFolders = std::string_view(target).find('/') != std::string_view::npos;
    return {.name = name,
            .prepare =
                [=](const TempDir& dir, Random& random, DiskModel* model) {
                    std::filesystem::create_directory(dir / "other");
                    prepare(dir, random, model);
                },
            .run = [=](const TempDir& dir) { return !Failed(DiskLib_Rename(dir / "src.pelk", dir / target, nullptr)); },
            .check =
                [=](const TempDir& dir, const DiskModel& model) {
                    const bool old = Disk(dir / "src.pelk", kOpenChecked).error() == 0;
                    const bool moved = Disk(dir / target, kOpenChecked).error() == 0;
                    EXPECT_TRUE(old || moved) << "the disk opens under neither name";
                    EXPECT_TRUE(acrossFolders || !(old && moved)) << "the disk opens under both names";
                    for (const char* disk : {"src.pelk", target}) {
                        OpensWholeOrNotAtAll(dir / disk, model);
                    }
                    if (tracked && (old || moved)) {
                        ExpectCompanions(dir / (old ? "src.pelk" : target));
                    }
                },
            .made = target};
}

// A clone of the source into a disk of `type`.
OperationRow CloneRow(const char* name, MorvantileDiskLibCreateType type,
                      uint32_t mode = MORVANTILE_DISKLIB_CLONE_CUSTOM) {
    return {.name = name,
            .prepare = MakeSource,
            .run =
                [=](const TempDir& dir) {
                    const Disk source(dir / "src.pelk", kOpenReadOnly);
                    const std::string path = dir / "clone.pelk";
                    const MorvantileDiskLibAdapterType adapter = type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE
                                                                     ? MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC
                                                                     : MORVANTILE_DISKLIB_ADAPTER_LSILOGIC;
                    MorvantileDiskLibCreateParam request;
                    return Morvantile_DiskLib_CloneCreateParam(source.handle(), mode, path.c_str(), adapter, type,
                                                               MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request) == 0 &&
                           Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr) == 0;
                },
            .check =
                [](const TempDir& dir, const DiskModel& model) {
                    EXPECT_TRUE(ReadsAs(dir / "src.pelk", model));
                    OpensWholeOrNotAtAll(dir / "clone.pelk", model);
                },
            .made = "clone.pelk"};
}

// A new disk of `type` at "new.pelk": killed, it is whole or does not open, and nothing blocks the retry.
OperationRow CreateRow(const char* name, MorvantileDiskLibCreateType type) {
    return {.name = name,
            .prepare = [](const TempDir&, Random&, DiskModel*) {},
            .run = [=](const TempDir& dir) { return CreateDisk(type, dir / "new.pelk", 4096, 128, 1024) == 0; },
            .check = [](const TempDir& dir, const DiskModel& model) { OpensWholeOrNotAtAll(dir / "new.pelk", model); },
            .made = "new.pelk"};
}

// A defragment, or a shrink, of the source in its own folder.
OperationRow InPlaceRow(const char* name, bool shrink) {
    return {.name = name,
            .prepare =
                [](const TempDir& dir, Random& random, DiskModel* model) {
                    MakeSource(dir, random, model);
                    ZeroStoredGrains(dir, model);
                },
            .run = [=](const TempDir& dir) { return DefragmentOrShrink(dir / "src.pelk", shrink); },
            .check = [](const TempDir& dir, const DiskModel& model) { EXPECT_TRUE(ReadsAs(dir / "src.pelk", model)); }};
}

// What stands at "got.pelk" before a get (or, `local`, a copy of "src.pelk") with the overwrite flag replaces it, in
// the layout that `flags` ask for: a disk of `oldType`, with a tracking file and sidecars when `tracked` and with a
// digest of two files when `digested`; or, as `family` says, a monolithic sparse child of "base.pelk", or the split
// parent of "kid.pelk".
struct Overwrite {
    enum class Family { None, Child, Parent };

    const char* name;
    bool local;
    MorvantileDiskLibCreateType oldType = MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE;
    uint32_t flags = 0;
    bool tracked = false;
    bool digested = false;
    Family family = Family::None;
    // After the kill the name is unlinked rather than replaced again.
    bool unlinkAfterKill = false;
};

// The files of the disk at `path` in its folder: its descriptor and its extents.
std::vector<std::string> FilesOfDisk(const std::string& path) {
    std::vector<std::string> files{std::filesystem::path(path).filename()};
    DiskLibHandlePtr disk;
    EXPECT_EQ(DiskLib_Open(path, OpenFlag::ReadOnly | OpenFlag::NoIO, nullptr, &disk), kSuccess);
    if (disk == nullptr) {
        return files;
    }
    DiskLinkInfo link;
    EXPECT_EQ(disk->chain().leaf().GetInfo(&link), kSuccess);
    for (const ExtentInfo& extent : link.extents) {
        files.push_back(std::filesystem::path(extent.fileName).filename());
    }
    EXPECT_EQ(disk->Close(), kSuccess);
    std::ranges::sort(files);
    files.erase(std::ranges::unique(files).begin(), files.end());
    return files;
}

// The overwrite of `overwrite`: at every moment the name opens whole, as the old disk, with its digest, or as the new
// one; the other disk of a family keeps every byte of its files. Run again, the operation replaces the name and leaves
// exactly the new disk's files beside the source; an unlink of the name, after the kill or after the run again, leaves
// nothing of the old disk.
OperationRow OverwriteRow(const Overwrite& overwrite) {
    using Family = Overwrite::Family;
    const auto old = std::make_shared<DiskModel>(4096);
    const auto bystanders = std::make_shared<std::map<std::string, Bytes>>();
    const auto transfer = [=](const TempDir& dir) {
        return ReplaceWithSource(dir.path(), overwrite.local, overwrite.flags);
    };
    const auto child = [](const std::string& parent, const std::string& path) {
        const Disk base(parent);
        ASSERT_EQ(base.error(), 0);
        MorvantileDiskLibCreateParam request;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(base.handle(), path.c_str(), &request), 0);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(base.handle(), &request, nullptr, nullptr), 0);
    };
    const auto makeOld = [=](const TempDir& dir) {
        if (overwrite.oldType == MORVANTILE_DISKLIB_CREATE_VPC_SPARSE) {
            WriteFile(dir / "got.pelk", DynamicVhd{.blockSize = 512 * kKiB, .content = old->content()}.Write());
            return;
        }
        if (overwrite.family == Family::Child) {
            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "base.pelk", 4096), 0);
            child(dir / "base.pelk", dir / "got.pelk");
        } else {
            ASSERT_EQ(CreateDisk(overwrite.oldType, dir / "got.pelk", 4096, 128, 1024), 0);
        }
        if (overwrite.tracked) {
            AddCompanions(dir / "got.pelk");
        }
        {
            const Disk disk(dir / "got.pelk");
            EXPECT_EQ(disk.Write(0, old->content()), 0);
        }
        if (overwrite.family == Family::Parent) {
            child(dir / "got.pelk", dir / "kid.pelk");
        }
        if (overwrite.digested) {
            GiveDigest(dir, "got", 4096);
        }
    };
    // The files beside the source, less the other disk of a family.
    const auto left = [=](const TempDir& dir) {
        std::vector<std::string> files = ListWithoutLocks(dir);
        std::erase_if(files,
                      [&](const std::string& file) { return file == "src.pelk" || bystanders->count(file) != 0; });
        return files;
    };
    return {.name = overwrite.name,
            .prepare =
                [=](const TempDir& dir, Random& random, DiskModel* model) {
                    MakeSource(dir, random, model);
                    if (!overwrite.local) {
                        EXPECT_TRUE(OfferForReplacing(dir.path()));
                    }
                    *old = DiskModel(Patterned(random, 4096));
                    makeOld(dir);
                    bystanders->clear();
                    const char* other = overwrite.family == Family::Child ? "base" : "kid";
                    for (const std::string& file : ListWithoutLocks(dir)) {
                        if (overwrite.family != Family::None && file.starts_with(other)) {
                            (*bystanders)[file] = ReadFile(dir / file);
                        }
                    }
                },
            .run = transfer,
            .check =
                [=](const TempDir& dir, const DiskModel& model) {
                    {
                        const Disk disk(dir / "got.pelk", kOpenChecked);
                        ASSERT_EQ(disk.error(), 0) << "nothing opens at the name";
                        const bool isOld = old->Matches(disk.reader());
                        EXPECT_TRUE(model.Matches(disk.reader()) || isOld) << "neither the old disk nor the new one";
                        if (isOld && overwrite.digested) {
                            EXPECT_TRUE(std::filesystem::exists(dir / "got-digest.pelk") &&
                                        std::filesystem::exists(dir / "got-digest-flat.pelk"))
                                << "the old disk lost its digest";
                        }
                    }
                    for (const auto& [file, bytes] : *bystanders) {
                        EXPECT_TRUE(std::filesystem::exists(dir / file) && ReadFile(dir / file) == bytes)
                            << file << " was touched";
                    }
                    if (overwrite.unlinkAfterKill) {
                        // Only what the killed receive made under its own names may stay, for its retry to clear.
                        EXPECT_EQ(Morvantile_DiskLib_Unlink((dir / "got.pelk").c_str(), nullptr), 0);
                        for (const std::string& file : left(dir)) {
                            EXPECT_TRUE(file.starts_with("got-r")) << file << " of the old disk was left";
                        }
                        return;
                    }
                    EXPECT_TRUE(transfer(dir)) << "the retry failed";
                    EXPECT_TRUE(ReadsAs(dir / "got.pelk", model));
                    EXPECT_EQ(left(dir), FilesOfDisk(dir / "got.pelk")) << "files besides the new disk's were left";
                    EXPECT_EQ(Morvantile_DiskLib_Unlink((dir / "got.pelk").c_str(), nullptr), 0);
                    EXPECT_EQ(left(dir), std::vector<std::string>{});
                }};
}

// The rename of a disk with a digest: besides what every rename keeps, the disk has its digest under either name.
OperationRow RenameWithDigestRow() {
    OperationRow row = RenameRow("renameWithDigest", MakeSourceWithDigest);
    row.check = [plain = row.check](const TempDir& dir, const DiskModel& model) {
        plain(dir, model);
        ExpectRenamedDiskKeepsItsDigest(dir);
    };
    return row;
}

// A get (or, `local`, a copy of "src.pelk") onto a free name "got.pelk", in the layout that `flags` ask for: what a
// kill leaves does not open or is whole, and the operation run again succeeds and leaves only the new disk's files.
OperationRow FreshTransferRow(const char* name, bool local, uint32_t flags) {
    const auto transfer = [=](const TempDir& dir) {
        const std::string got = dir / "got.pelk";
        return local ? TrialSession(true).Copy(dir / "src.pelk", got, MORVANTILE_ZEVK_DISK, flags)
                     : TrialSession().Get("/store/replacing.pelk", got, MORVANTILE_ZEVK_DISK, flags);
    };
    return {.name = name,
            .prepare =
                [=](const TempDir& dir, Random& random, DiskModel* model) {
                    MakeSource(dir, random, model);
                    if (!local) {
                        EXPECT_TRUE(OfferForReplacing(dir.path()));
                    }
                },
            .run = transfer,
            .check =
                [=](const TempDir& dir, const DiskModel& model) {
                    OpensWholeOrNotAtAll(dir / "got.pelk", model);
                    if (Disk(dir / "got.pelk", kOpenReadOnly).error() != 0) {
                        EXPECT_TRUE(transfer(dir)) << "the retry failed";
                    }
                    EXPECT_TRUE(ReadsAs(dir / "got.pelk", model));
                    EXPECT_EQ(Morvantile_DiskLib_Unlink((dir / "got.pelk").c_str(), nullptr), 0);
                    EXPECT_EQ(ListWithoutLocks(dir), std::vector<std::string>{"src.pelk"});
                }};
}

class KilledOperationTrial : public testing::TestWithParam<OperationRow> {
protected:
    Library library_{true};
    ShortSleeps sleeps_;
    TempDir dir_;
};

// Killed before each of its write-like calls in turn (or before a seeded few, when there are many), an operation
// leaves its source as it was, and what it made either does not open or is whole.
TEST_P(KilledOperationTrial, TheSourceStaysAndTheResultIsWholeOrAbsent) {
    constexpr int kEveryPointUpTo = 40;
    constexpr uint64_t kManySeeds = 8;
    const OperationRow& row = GetParam();
    const KilledWriter writer(dir_.path());
    DiskModel model(4096);
    const auto prepare = [&] {
        for (const std::string& name : dir_.List()) {
            std::filesystem::remove_all(dir_ / name);
        }
        Random random(1);
        model = DiskModel(4096);
        row.prepare(dir_, random, &model);
        QuietTrialServer();
    };
    const ChildWork work = [&](const std::function<void()>& report) {
        const bool done = row.run(dir_);
        report();
        return done;
    };
    prepare();
    const int writes = writer.CountWrites(work);
    ASSERT_GT(writes, 0) << "the run without a kill failed";
    std::vector<int> points;
    for (int point = 1; point <= writes && writes <= kEveryPointUpTo; ++point) {
        points.push_back(point);
    }
    if (points.empty()) {
        for (uint64_t seed = 1; seed <= kManySeeds; ++seed) {
            points.push_back(KillPoint(seed, writes));
        }
    }
    for (const int killAt : points) {
        SCOPED_TRACE(testing::Message() << row.name << ", killed before write-like call " << killAt << " of "
                                        << writes);
        prepare();
        const KilledChild child = writer.Run(work, killAt);
        ASSERT_TRUE(child.killed) << "the child ended otherwise";
        row.check(dir_, model);
        if (row.made != nullptr) {
            const bool wasWhole = Disk(dir_ / row.made, kOpenReadOnly).error() == 0;
            EXPECT_TRUE(row.run(dir_) || wasWhole) << "the retry failed";
            EXPECT_TRUE(ReadsAs(dir_ / row.made, model)) << "after the retry";
            row.check(dir_, model);
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    , KilledOperationTrial,
    testing::Values(
        CloneRow("clone", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE),
        CloneRow("cloneToTwoGbMaxExtentSparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE),
        CloneRow("cloneToStreamOptimized", MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED),
        CloneRow("cloneToLegacySparse", MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE),
        CloneRow("cloneToMonolithicFlat", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT),
        CloneRow("cloneToTwoGbMaxExtentFlat", MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT),
        CreateRow("createMonolithicSparse", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE),
        CreateRow("createTwoGbMaxExtentSparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE),
        CreateRow("createStreamOptimized", MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED),
        CreateRow("createLegacySparse", MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE),
        CreateRow("createMonolithicFlat", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT),
        CreateRow("createTwoGbMaxExtentFlat", MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT), InPlaceRow("defragment", false),
        InPlaceRow("shrink", true),
        OperationRow{.name = "createChild",
                     .prepare = MakeSource,
                     .run =
                         [](const TempDir& dir) {
                             const Disk parent(dir / "src.pelk", MORVANTILE_DISKLIB_OPEN_NOIO);
                             const std::string path = dir / "child.pelk";
                             MorvantileDiskLibCreateParam request;
                             return Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), path.c_str(),
                                                                              &request) == 0 &&
                                    Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr) == 0;
                         },
                     .check =
                         [](const TempDir& dir, const DiskModel& model) {
                             EXPECT_TRUE(ReadsAs(dir / "src.pelk", model));
                             OpensWholeOrNotAtAll(dir / "child.pelk", model);
                         },
                     .made = "child.pelk"},
        OperationRow{.name = "combine",
                     .prepare = MakeSourceAndChild,
                     .run = CombineSourceAndChild,
                     .check = [](const TempDir& dir,
                                 const DiskModel& model) { EXPECT_TRUE(ReadsAs(dir / "child.pelk", model)); }},
        RenameRow("rename", MakeSource),
        RenameRow("renameAcrossFolders", MakeSource, /*tracked=*/false, "other/moved.pelk"), RenameWithDigestRow(),
        RenameRow("renameTwoGbMaxExtentSparse",
                  [](const TempDir& dir, Random& random, DiskModel* model) {
                      MakeRenameSource(dir, random, model, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE);
                  }),
        RenameRow("renameTwoGbMaxExtentFlat",
                  [](const TempDir& dir, Random& random, DiskModel* model) {
                      MakeRenameSource(dir, random, model, MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT);
                  }),
        RenameRow("renameMonolithicFlat",
                  [](const TempDir& dir, Random& random, DiskModel* model) {
                      MakeRenameSource(dir, random, model, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT);
                  }),
        RenameRow(
            "renameTrackedWithSidecars",
            [](const TempDir& dir, Random& random, DiskModel* model) {
                MakeRenameSource(dir, random, model, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, /*tracked=*/true);
            },
            /*tracked=*/true),
        OperationRow{.name = "ddbSet",
                     .prepare = MakeSource,
                     .run =
                         [](const TempDir& dir) {
                             Disk disk(dir / "src.pelk");
                             return disk.error() == 0 &&
                                    Morvantile_DiskLib_SetDBValue(disk.handle(), "trialKey", "a value") == 0 &&
                                    disk.Close() == 0;
                         },
                     .check =
                         [](const TempDir& dir, const DiskModel& model) {
                             const Disk disk(dir / "src.pelk", kOpenChecked);
                             ASSERT_EQ(disk.error(), 0);
                             EXPECT_TRUE(model.Matches(disk.reader()));
                             const std::optional<std::string> value = disk.Entry("trialKey");
                             EXPECT_TRUE(!value || *value == "a value") << *value;
                         }},
        FreshTransferRow("zevkGetSplitSparse", false, 0),
        FreshTransferRow("localCopySplitFlat", true, MORVANTILE_ZEVK_FLAT),
        OverwriteRow({.name = "zevkGetDiskOverwrite", .local = false}),
        OverwriteRow({.name = "localCopyDiskOverwrite", .local = true}),
        OverwriteRow({.name = "zevkGetOverMonolithicSparse",
                      .local = false,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE}),
        OverwriteRow({.name = "zevkGetOverStreamOptimized",
                      .local = false,
                      .oldType = MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}),
        OverwriteRow(
            {.name = "localCopyOverLegacySparse", .local = true, .oldType = MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE}),
        OverwriteRow({.name = "localCopyOverMonolithicFlat",
                      .local = true,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT}),
        OverwriteRow({.name = "zevkGetOverSplitFlat", .local = false, .oldType = MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT}),
        OverwriteRow({.name = "localCopyOverVhd", .local = true, .oldType = MORVANTILE_DISKLIB_CREATE_VPC_SPARSE}),
        OverwriteRow({.name = "zevkGetOverClusterFlat", .local = false, .oldType = MORVANTILE_DISKLIB_CREATE_KRELL}),
        OverwriteRow({.name = "localCopyOverClusterFlat", .local = true, .oldType = MORVANTILE_DISKLIB_CREATE_KRELL}),
        OverwriteRow({.name = "zevkGetMonolithicOverSplit", .local = false, .flags = MORVANTILE_ZEVK_MONOLITHIC}),
        OverwriteRow({.name = "localCopyOverTrackedMonolithicSparse",
                      .local = true,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                      .tracked = true}),
        OverwriteRow({.name = "zevkGetOverTrackedSplitSparse", .local = false, .tracked = true}),
        OverwriteRow({.name = "zevkGetMonolithicFlatOverMonolithicSparse",
                      .local = false,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                      .flags = MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC}),
        OverwriteRow({.name = "zevkGetOverChild", .local = false, .family = Overwrite::Family::Child}),
        OverwriteRow({.name = "localCopyOverChild", .local = true, .family = Overwrite::Family::Child}),
        OverwriteRow({.name = "zevkGetOverParent", .local = false, .family = Overwrite::Family::Parent}),
        OverwriteRow({.name = "localCopyOverParent", .local = true, .family = Overwrite::Family::Parent}),
        OverwriteRow({.name = "zevkGetOverDigested",
                      .local = false,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                      .digested = true}),
        OverwriteRow({.name = "localCopyOverDigested",
                      .local = true,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                      .digested = true}),
        OverwriteRow({.name = "zevkGetOverDigestedSplit", .local = false, .digested = true}),
        OverwriteRow({.name = "localCopyOverDigestedSplit", .local = true, .digested = true}),
        OverwriteRow({.name = "zevkGetOverDigestedStream",
                      .local = false,
                      .oldType = MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED,
                      .digested = true}),
        OverwriteRow({.name = "localCopyOverDigestedStream",
                      .local = true,
                      .oldType = MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED,
                      .digested = true}),
        OverwriteRow({.name = "unlinkAfterKilledGetOverDigested",
                      .local = false,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                      .digested = true,
                      .unlinkAfterKill = true}),
        OverwriteRow({.name = "unlinkAfterKilledCopyOverDigestedSplit",
                      .local = true,
                      .digested = true,
                      .unlinkAfterKill = true}),
        OverwriteRow({.name = "unlinkAfterKilledCopyOverTrackedMonolithicSparse",
                      .local = true,
                      .oldType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                      .tracked = true,
                      .unlinkAfterKill = true}),
        OverwriteRow({.name = "unlinkAfterKilledGetOverSplitFlat",
                      .local = false,
                      .oldType = MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT,
                      .unlinkAfterKill = true})),

    RowName<OperationRow>);

// A new disk "new.pelk" of each type that has extents of its own, in extents of 1024 sectors where it is split, and the
// name of one of them that is made late.
constexpr struct {
    MorvantileDiskLibCreateType type;
    const char* taken;
} kTakenExtentNames[] = {{MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, "new-flat.pelk"},
                         {MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, "new-f003.pelk"},
                         {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "new-s003.pelk"}};

// A create whose extent's name is taken by a file of another's fails, killed or not, and neither it nor its retry
// touches that file.
TEST(KilledCreateTrial, AFileThatHoldsAnExtentsNameStaysThroughAKillAndTheRetry) {
    const Library library;
    const ShortSleeps sleeps;
    const TempDir dir;
    const KilledWriter writer(dir.path());
    const Bytes foreign(4096, 0x5a);
    for (const auto& [type, taken] : kTakenExtentNames) {
        const auto prepare = [&] {
            for (const std::string& name : dir.List()) {
                std::filesystem::remove_all(dir / name);
            }
            WriteFile(dir / taken, foreign);
        };
        const ChildWork work = [&](const std::function<void()>& report) {
            const bool made = CreateDisk(type, dir / "new.pelk", 4096, 128, 1024) == 0;
            report();
            return !made;
        };
        prepare();
        const int writes = writer.CountWrites(work);
        ASSERT_GE(writes, 0) << taken << ": the create without a kill made the disk";
        for (int killAt = 1; killAt <= writes + 1; ++killAt) {
            SCOPED_TRACE(testing::Message()
                         << taken << ", killed before write-like call " << killAt << " of " << writes);
            prepare();
            (void)writer.Run(work, killAt);
            ASSERT_EQ(ReadFile(dir / taken), foreign) << "the killed create touched the file";
            EXPECT_EQ(CreateDisk(type, dir / "new.pelk", 4096, 128, 1024), MORVANTILE_DISKLIB_FILEEXISTS);
            ASSERT_EQ(ReadFile(dir / taken), foreign) << "the retry touched the file";
        }
    }
}

// A create killed while one of its extents' names was still free, which a disk beside, or one in another folder, then
// takes for its own extent, of the size that the create's extent has: the retry fails and leaves that extent as it
// was, for what the killed create left at its other names is no sign that the file at that one is its own.
TEST(KilledCreateTrial, AnExtentThatAnotherDiskTookAfterTheKillStaysThroughTheRetry) {
    const Library library;
    const ShortSleeps sleeps;
    const TempDir dir;
    const KilledWriter writer(dir.path());
    const Bytes keeperData(1024 * kSectorSize, 0x5a);
    for (const bool far : {false, true}) {
        for (const auto& [type, taken] : kTakenExtentNames) {
            const auto prepare = [&] {
                for (const std::string& name : dir.List()) {
                    std::filesystem::remove_all(dir / name);
                }
                std::filesystem::create_directory(dir / "vm");
            };
            const ChildWork work = [&](const std::function<void()>& report) {
                const bool made = CreateDisk(type, dir / "new.pelk", 4096, 128, 1024) == 0;
                report();
                return made;
            };
            prepare();
            const int writes = writer.CountWrites(work);
            ASSERT_GT(writes, 0) << taken << ": the create without a kill failed";
            for (int killAt = 1; killAt <= writes; ++killAt) {
                SCOPED_TRACE(testing::Message() << taken << (far ? " from another folder" : "")
                                                << ", killed before write-like call " << killAt << " of " << writes);
                prepare();
                ASSERT_TRUE(writer.Run(work, killAt).killed);
                if (std::filesystem::exists(dir / taken) || std::filesystem::exists(dir / "new.pelk")) {
                    continue;
                }
                WriteFile(dir / taken, keeperData);
                const std::string extent = far ? std::string("../") + taken : std::string(taken);
                WriteFile(dir / (far ? "vm/keeper.pelk" : "keeper.pelk"),
                          "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=ffffffff\n"
                          "createType=\"monolithicFlat\"\nRW 1024 FLAT \"" +
                              extent + "\" 0\nddb.adapterType = \"lsilogic\"\n");
                EXPECT_EQ(CreateDisk(type, dir / "new.pelk", 4096, 128, 1024), MORVANTILE_DISKLIB_FILEEXISTS);
                ASSERT_EQ(ReadFile(dir / taken), keeperData) << "the retry touched the other disk's extent";
            }
        }
    }
}

// A defragment or a shrink by copy on a volume without room for the copy puts the copy on a spare one and then writes
// it back over the disk's file. Killed at any moment, the disk opens whole with a check, which finishes a copy-back
// that was cut short, or deletes a copy that was still being made, and leaves neither the copy nor a note of it. A run
// again, of the same kind or the other, succeeds and leaves nothing but the disk.
TEST(KilledCopyBackTrial, ACopyBackAcrossVolumesKilledAtAnyMomentLeavesTheDiskWhole) {
    const Library library;
    const ShortSleeps sleeps;
    const CrowdedSource source;
    if (!source.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const KilledWriter writer(source.volume());
    for (const bool shrink : {false, true}) {
        const ChildWork work = [&](const std::function<void()>& report) {
            const bool done = source.CopyAcross(shrink);
            report();
            return done;
        };
        source.Reset();
        const int writes = writer.CountWrites(work);
        ASSERT_GT(writes, 0) << "the run without a kill failed";
        for (int killAt = 1; killAt <= writes; ++killAt) {
            // Every other retry is of the other kind.
            const bool retryShrink = shrink != (killAt % 2 == 0);
            SCOPED_TRACE(testing::Message()
                         << (shrink ? "shrink" : "defragment") << ", killed before write-like call " << killAt << " of "
                         << writes << ", retried by " << (retryShrink ? "shrink" : "defragment"));
            source.Reset();
            ASSERT_TRUE(writer.Run(work, killAt).killed) << "the child ended otherwise";
            ASSERT_TRUE(ReadsAs(source.path(), source.model()));
            EXPECT_FALSE(std::filesystem::exists(DiskLibMakeCopyBackNoteName(source.path())));
            EXPECT_EQ(source.InSpare(), std::vector<std::string>{}) << "left in the spare folder";
            EXPECT_TRUE(source.CopyAcross(retryShrink)) << "the retry failed";
            EXPECT_TRUE(ReadsAs(source.path(), source.model()));
            EXPECT_EQ(source.OnVolume(), std::vector<std::string>{"src.pelk"});
            EXPECT_EQ(source.InSpare(), std::vector<std::string>{}) << "left in the spare folder";
        }
    }
}

// An overwrite takes the old disk's digest along as an unlink of it would, in every layout: left behind, the digest
// lies at the name derived for the new disk's digest, naming hashes of a disk that is gone.
TEST(OverwriteOfADigestedDisk, AnOverwriteTakesTheOldDisksDigestAlong) {
    Library library{true};
    ShortSleeps sleeps;
    TempDir dir;
    for (const bool local : {false, true}) {
        for (const auto type : {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED,
                                MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT}) {
            SCOPED_TRACE(testing::Message() << "old type " << type << (local ? ", local copy" : ", get"));
            for (const std::string& name : dir.List()) {
                std::filesystem::remove_all(dir / name);
            }
            const OperationRow row =
                OverwriteRow({.name = "digested", .local = local, .oldType = type, .digested = true});
            Random random(1);
            DiskModel model(4096);
            row.prepare(dir, random, &model);
            QuietTrialServer();
            ASSERT_TRUE(row.run(dir));
            EXPECT_EQ(Morvantile_DiskLib_Unlink((dir / "got.pelk").c_str(), nullptr), 0);
            EXPECT_EQ(ListWithoutLocks(dir), std::vector<std::string>{"src.pelk"}) << "the old digest was left";
        }
    }
}
}  // namespace
}  // namespace morvantile::test
