// The disks that the trials start from, made through the exports, and what the trials ask of them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "chain/chain/chain.h"
#include "disklib/features/digest_file.h"
#include "disklib/handle/open.h"
#include "support/create_request.h"
#include "support/disk_model.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/random.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace morvantile::test {

inline constexpr MorvantileDiskLibOpenFlags kOpenChecked = kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK;

template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// Makes a disk of `type` at `path`. The split types get extents of `maxExtentSize` sectors.
inline MorvantileDiskLibError CreateDisk(MorvantileDiskLibCreateType type, const std::string& path, uint64_t capacity,
                                         uint64_t grainSize = 128, uint64_t maxExtentSize = 0) {
    MorvantileDiskLibCreateParam request =
        Request(type, path, capacity,
                type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE ? MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC
                                                                : MORVANTILE_DISKLIB_ADAPTER_LSILOGIC);
    if (type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE) {
        request.u.monolithicSparse.grainSize = grainSize;
    } else if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
        request.u.splitSparse.maxExtentSize = maxExtentSize;
    } else if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT) {
        request.u.splitFlat.maxExtentSize = maxExtentSize;
    }
    return Morvantile_DiskLib_Create(&request, nullptr, nullptr);
}

// Data in about half of the runs of 256 sectors, zeros in the rest.
inline Bytes Patterned(Random& random, uint64_t sectors) {
    Bytes content(sectors * kSectorSize, 0);
    for (uint64_t s = 0; s < sectors; s += 256) {
        if (random.OneIn(2)) {
            const Bytes data = random.Data(std::min<uint64_t>(256, sectors - s) * kSectorSize);
            std::ranges::copy(data, content.begin() + static_cast<ptrdiff_t>(s * kSectorSize));
        }
    }
    return content;
}

// A monolithic sparse disk "src.pelk" that shows `model`, which gets patterned content.
inline void MakeSource(const TempDir& dir, Random& random, DiskModel* model) {
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "src.pelk", model->sectors()), 0);
    *model = DiskModel(Patterned(random, model->sectors()));
    const Disk disk(dir / "src.pelk");
    EXPECT_EQ(disk.Write(0, model->content()), 0);
}

// The usual child of the disk at `parentPath`.
inline void MakeChild(const std::string& parentPath, const std::string& path) {
    const Disk parent(parentPath, MORVANTILE_DISKLIB_OPEN_NOIO);
    MorvantileDiskLibCreateParam request;
    ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), path.c_str(), &request), 0);
    ASSERT_EQ(Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr), 0);
}

// The source with a child "child.pelk" that holds writes of its own; `model` shows the two together.
inline void MakeSourceAndChild(const TempDir& dir, Random& random, DiskModel* model) {
    MakeSource(dir, random, model);
    MakeChild(dir / "src.pelk", dir / "child.pelk");
    const Disk disk(dir / "child.pelk");
    EXPECT_TRUE(model->Exercise(disk.device(), random, 30));
}

// Gives the disk "<name>.pelk" of `sectors` a digest "<name>-digest.pelk" beside it, which the first open gives a
// header.
inline void GiveDigest(const TempDir& dir, const std::string& name, uint64_t sectors) {
    const uint64_t digestSectors = DigestLib_FileGetSizeNeeded(nullptr, sectors);
    WriteFlatDisk(dir, name + "-digest", Bytes(digestSectors * kSectorSize), "ddb.isDigest = \"true\"\n");
    const std::string digest = name + "-digest.pelk";
    {
        const Disk disk(dir / (name + ".pelk"));
        ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestFilename", digest.c_str()), 0);
        ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestType", "file"), 0);
    }
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(dir / (name + ".pelk"), OpenFlag::Lock, nullptr, &disk), kSuccess);
    ASSERT_NE(disk->digestDisk(), nullptr);
    ASSERT_EQ(disk->Close(), kSuccess);
}

// The source of a rename, with a digest beside it.
inline void MakeSourceWithDigest(const TempDir& dir, Random& random, DiskModel* model) {
    MakeSource(dir, random, model);
    GiveDigest(dir, "src", model->sectors());
}

// After a rename of "src.pelk", which has a digest, to "moved.pelk" in its folder, failed or killed at any point: the
// disk lies under its old name while that is there, else under the new one, and opens there with its digest.
inline void ExpectRenamedDiskKeepsItsDigest(const TempDir& dir) {
    const char* name = std::filesystem::exists(dir / "src.pelk") ? "src.pelk" : "moved.pelk";
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(dir / name, OpenFlag::Lock, nullptr, &disk), kSuccess) << name << " does not open";
    EXPECT_NE(disk->digestDisk(), nullptr) << name << " has lost its digest";
    EXPECT_EQ(disk->Close(), kSuccess);
}

// The disk at `path` opens with OPEN_CHECK and shows `model`.
inline testing::AssertionResult ReadsAs(const std::string& path, const DiskModel& model) {
    const Disk disk(path, kOpenChecked);
    if (disk.error() != 0) {
        return testing::AssertionFailure() << path << " does not open: " << disk.error();
    }
    return model.Matches(disk.reader());
}

// Joins the links in `links` of an open chain, waiting for the end.
inline DiskLibError Combine(DiskChain& chain, LinkRange links) {
    std::optional<DiskLibError> result;
    const DiskLibError started = chain.Combine({.links = links, .done = [&](DiskLibError done) { result = done; }});
    if (started != DiskLibError::Async) {
        return started;
    }
    while (!result) {
        chain.WaitPending();
    }
    return *result;
}

// Combines the source and its child "child.pelk", opened through the child. Returns whether the combine and the
// close succeeded.
inline bool CombineSourceAndChild(const TempDir& dir) {
    DiskLibHandlePtr disk;
    const OpenFlags flags = OpenFlag::Lock | OpenFlag::Parent | OpenFlag::KeepParentAccess;
    if (Failed(DiskLib_Open(dir / "child.pelk", flags, nullptr, &disk))) {
        return false;
    }
    const DiskLibError result = Combine(disk->chain(), {0, 2});
    return !Failed(disk->Close()) && !Failed(result);
}

// Writes zeros over stored grains of the source, and into `model`: they give a shrink something to drop.
inline void ZeroStoredGrains(const TempDir& dir, DiskModel* model) {
    const Bytes zeros(512 * kSectorSize, 0);
    const Disk disk(dir / "src.pelk");
    EXPECT_EQ(disk.Write(256, zeros), 0);
    model->Write(256, zeros);
}

// Defragments the disk at `path`, or shrinks it in `mode`; a copy that either makes goes into `spare`, or beside the
// disk when that is empty. Returns whether the operation and the close succeeded.
inline bool DefragmentOrShrink(const std::string& path, bool shrink, const std::string& spare = "",
                               ShrinkMode mode = ShrinkMode::Default) {
    DiskLibHandlePtr disk;
    if (Failed(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk))) {
        return false;
    }
    const DiskLibError result =
        shrink ? disk->chain().leaf().Shrink({}, mode, spare) : disk->chain().Defragment({}, spare);
    return !Failed(disk->Close()) && !Failed(result);
}

// The source on a volume of its own that has no room for a copy beside it, with a spare directory on another, for
// a defragment or a shrink by copy that puts its copy there and writes it back. It needs root to mount the volume.
class CrowdedSource {
public:
    CrowdedSource() {
        Random random(1);
        MakeSource(made_, random, &model_);
        const uint64_t size = std::filesystem::file_size(made_ / "src.pelk");
        volume_.emplace((size + size / 2 + 4095) / 4096 * 4096);
        if (!mounted()) {
            return;
        }
        Reset();
        EXPECT_LT(std::filesystem::space(volume_->path()).available, size) << "the copy would fit beside the disk";
    }

    bool mounted() const { return !volume_->path().empty(); }
    const std::string& volume() const { return volume_->path(); }
    std::string path() const { return *volume_ / "src.pelk"; }
    // The files on the disk's volume, and in the spare directory, without the locks of open disks.
    std::vector<std::string> OnVolume() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(volume_->path())) {
            if (const std::string name = entry.path().filename(); !name.ends_with(".lck")) {
                names.push_back(name);
            }
        }
        std::ranges::sort(names);
        return names;
    }
    std::vector<std::string> InSpare() const { return ListWithoutLocks(spare_); }
    std::string SparePath(const std::string& name) const { return spare_ / name; }
    const DiskModel& model() const { return model_; }

    // Puts the source back as it was made, and empties the spare directory.
    void Reset() const {
        for (const std::string& name : spare_.List()) {
            std::filesystem::remove_all(spare_ / name);
        }
        for (const auto& entry : std::filesystem::directory_iterator(volume_->path())) {
            std::filesystem::remove_all(entry.path());
        }
        std::filesystem::copy_file(made_ / "src.pelk", path());
    }

    bool CopyAcross(bool shrink) const { return DefragmentOrShrink(path(), shrink, spare_.path(), ShrinkMode::Copy); }

private:
    const TempDir made_;
    const TempDir spare_;
    DiskModel model_{4096};
    std::optional<SmallVolume> volume_;
};

}  // namespace morvantile::test
