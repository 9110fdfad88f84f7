// The disks that the trials start from, made through the exports, and what the trials ask of them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "chain/chain/chain.h"
#include "support/create_request.h"
#include "support/disk_model.h"
#include "support/host.h"
#include "support/random.h"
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

}  // namespace morvantile::test
