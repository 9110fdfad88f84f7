// Sparse files whose tables or directory point where no grain may be: into the metadata, over another grain, past the
// end of the file. Whatever the open makes of them, no write may land on what the file already holds.
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

#include "support/create_request.h"
#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr MorvantileDiskLibOpenFlags kChecked = kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK;
constexpr MorvantileDiskLibError kNeedsRepair = MORVANTILE_DISKLIB_NEEDSREPAIR;
constexpr uint64_t kWritten = 8;  // sectors that each case writes

struct HeldSector {
    uint64_t sector;
    uint8_t fill;  // what it holds; one of 0 may read as zeros or fail, but never as other data
};

struct DamagedFile {
    const char* what;
    std::function<std::string()> make;  // lays out the disk and returns its path
    MorvantileDiskLibError checkedOpen;
    uint64_t writeAt;
    std::vector<HeldSector> held;
};

class DamagedTable : public testing::Test {
protected:
    // A descriptor for one hosted extent of `capacity` sectors.
    std::string WithDescriptor(uint64_t capacity, const Bytes& extent) {
        WriteFile(dir_ / "disk-s.pelk", extent);
        WriteFile(dir_ / "disk.pelk",
                  "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\n"
                  "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\nRW " +
                      std::to_string(capacity) + " SPARSE \"disk-s.pelk\"\nddb.adapterType = \"lsilogic\"\n");
        return dir_ / "disk.pelk";
    }

    // A stream disk of 65536 sectors made through the exports, with 128 sectors of 0x5C written at 0.
    std::string StreamDisk() {
        const std::string path = dir_ / "stream.pelk";
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, path, 65536);
        request.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        Disk disk(path, MORVANTILE_DISKLIB_OPEN_LOCK);
        EXPECT_EQ(disk.Write(0, Bytes(128 * kSectorSize, 0x5C)), 0);
        EXPECT_EQ(disk.Close(), 0);
        return path;
    }

    // Opens the disk as the case says, writes, and reads what must still be there.
    void Run(const DamagedFile& c, MorvantileDiskLibOpenFlags flags) {
        SCOPED_TRACE(testing::Message() << c.what << ", flags " << flags);
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        const std::string path = c.make();
        const Bytes data(kWritten * kSectorSize, 0xD7);
        bool written = false;
        {
            Disk disk(path, flags);
            if ((flags & MORVANTILE_DISKLIB_OPEN_CHECK) != 0) {
                EXPECT_EQ(disk.error(), c.checkedOpen);
            }
            written = disk.error() == 0 && disk.Write(c.writeAt, data) == 0;
        }
        Disk disk(path, kOpenReadOnly);
        if (written) {
            ASSERT_EQ(disk.error(), 0);
            EXPECT_TRUE(disk.Sectors(c.writeAt, kWritten) == data);
        }
        if (disk.error() != 0) {
            return;
        }
        for (const HeldSector& held : c.held) {
            Bytes sector(kSectorSize);
            if (disk.Read(held.sector, sector) == 0) {
                EXPECT_EQ(sector, Bytes(kSectorSize, held.fill)) << "sector " << held.sector;
            }
        }
    }

    Library library_;
    TempDir dir_;
};

TEST_F(DamagedTable, NoWriteLandsOnWhatTheFileHolds) {
    const DamagedFile cases[] = {
        {
            // Sectors 8-15 are said to lie at 59-66, of a file of 64 sectors; a new grain would go at 64.
            "hosted grain past the end of the file",
            [&] {
                HostedSparseFile file;
                file.tables = 1;
                file.entriesPerTable = 16;
                file.gt = file.rgt = std::vector<uint32_t>(16, 0);
                for (const uint32_t grain : {0, 2, 3, 4, 5, 6, 7}) {
                    file.Allocate(grain);
                }
                file.gt[1] = file.rgt[1] = 59;
                return WithDescriptor(file.capacity(), file.Build());
            },
            kNeedsRepair,
            120,
            {{0, HostedSparseFile::FillOf(0)}, {13, 0}},
        },
        {
            // An entry of the second table names the sector where the file ends, where the next grain goes. The
            // write lands in the first table, so that the second is not looked at before its grain is placed.
            "hosted entry at the end of the file, in a table not yet used",
            [&] {
                HostedSparseFile file;
                file.Allocate(0);
                file.gt[128 + 5] = file.rgt[128 + 5] = static_cast<uint32_t>(file.GrainSector(file.grains));
                return WithDescriptor(file.capacity(), file.Build());
            },
            kNeedsRepair,
            16,
            {{0, HostedSparseFile::FillOf(0)}, {(128 + 5) * 8, 0}},
        },
        {
            // A disk made through the exports, whose tables are holes in its file but for one entry of the sixth,
            // written in place, which names the sector where the file ends. The write lands in the first table.
            "hosted entry at the end of the file, in a table among holes",
            [&] {
                const std::string path = dir_ / "holes.pelk";
                const MorvantileDiskLibCreateParam request =
                    Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, 8 * 65536);
                EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
                const Bytes file = ReadFile(path);
                const uint32_t directory = GetU32(file, HostedSparseFile::kGdOffset);
                const uint32_t table = GetU32(file, directory * kSectorSize + 5 * 4);
                Bytes entry(4);
                PutU32(entry, 0, static_cast<uint32_t>(file.size() / kSectorSize));
                PatchFile(path, table * kSectorSize + 5 * 4, entry);
                return path;
            },
            kNeedsRepair,
            0,
            {{5 * 65536 + 5 * 128, 0}},
        },
        {
            // Two entries name one grain: a write through either would change what the other reads.
            "hosted grain that two entries name",
            [&] {
                HostedSparseFile file;
                file.Allocate(0);
                file.gt[128 + 3] = file.rgt[128 + 3] = file.gt[0];
                return WithDescriptor(file.capacity(), file.Build());
            },
            kNeedsRepair,
            0,
            {{(128 + 3) * 8, HostedSparseFile::FillOf(0)}},
        },
        {
            // The header puts the first grain at 64, past the end of the file; a grain below it would lie among the
            // space of the metadata, where no entry may name one.
            "hosted file that ends before its first grain",
            [&] {
                HostedSparseFile file;
                Bytes bytes = file.Build();
                PutU64(bytes, HostedSparseFile::kOverHead, 64);
                return WithDescriptor(file.capacity(), bytes);
            },
            0,
            40,
            {},
        },
        {
            // The directory is the file's last sector, and the check cuts the stray bytes behind it.
            "stream whose last sector is its empty directory",
            [&] {
                constexpr uint64_t kDirectory = 128;
                Bytes file((kDirectory + 1) * kSectorSize + 100, 0);
                std::memcpy(file.data(), "KLEP", 4);
                PutU32(file, 4, 3);
                PutU32(file, HostedSparseFile::kFlags, 0x30001);
                PutU64(file, HostedSparseFile::kCapacity, 65536);
                PutU64(file, HostedSparseFile::kGrainSize, 128);
                PutU32(file, HostedSparseFile::kNumGTEs, 512);
                PutU64(file, HostedSparseFile::kGdOffset, kDirectory);
                PutU64(file, HostedSparseFile::kOverHead, 128);
                std::memcpy(file.data() + HostedSparseFile::kNewline, "\n \r\n", 4);
                PutU16(file, HostedSparseFile::kCompressAlgorithm, 1);
                return WithDescriptor(65536, file);
            },
            0,
            0,
            {},
        },
        {
            // The redundant directory of a stream is at 0: a copy of a table there would go over the header.
            "stream that says it keeps redundant tables",
            [&] {
                const std::string path = StreamDisk();
                Bytes file = ReadFile(path);
                PutU32(file, HostedSparseFile::kFlags, GetU32(file, HostedSparseFile::kFlags) | 0x2);
                WriteFile(path, file);
                return path;
            },
            kNeedsRepair,
            1024,
            {{0, 0x5C}, {127, 0x5C}},
        },
        {
            // The directory names itself as the place of its first table.
            "stream whose table lies on its directory",
            [&] {
                const std::string path = StreamDisk();
                Bytes file = ReadFile(path);
                const auto directory = static_cast<uint32_t>(GetU32(file, HostedSparseFile::kGdOffset));
                PutU32(file, directory * kSectorSize, directory);
                WriteFile(path, file);
                return path;
            },
            kNeedsRepair,
            1024,
            {},
        },
        {
            // Entries of the first table that name a redundant table, the directory, and a sector inside a grain.
            "hosted entries into the tables and inside a grain",
            [&] {
                HostedSparseFile file;
                file.Allocate(0);
                file.Allocate(4);
                file.gt[1] = file.rgt[1] = static_cast<uint32_t>(file.rgdOffset() + file.gdSectors());
                file.gt[2] = file.rgt[2] = static_cast<uint32_t>(file.gdOffset());
                file.gt[3] = file.rgt[3] = file.gt[4] + 3;
                return WithDescriptor(file.capacity(), file.Build());
            },
            kNeedsRepair,
            8,
            {{0, HostedSparseFile::FillOf(0)}, {16, 0}, {24, 0}, {32, HostedSparseFile::FillOf(1)}},
        },
        {
            // A monolithic file whose second grain is said to be its embedded descriptor; its redundant table is
            // left as it was.
            "hosted entry on the embedded descriptor",
            [&] {
                const std::string path = dir_ / "mono.pelk";
                MorvantileDiskLibCreateParam request =
                    Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, 65536);
                EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
                {
                    Disk disk(path, MORVANTILE_DISKLIB_OPEN_LOCK);
                    EXPECT_EQ(disk.Write(0, Bytes(128 * kSectorSize, 0x5C)), 0);
                }
                Bytes file = ReadFile(path);
                const uint32_t directory = GetU32(file, HostedSparseFile::kGdOffset);
                const uint32_t table = GetU32(file, directory * kSectorSize);
                PutU32(file, table * kSectorSize + 4, GetU32(file, HostedSparseFile::kDescriptorOffset));
                WriteFile(path, file);
                return path;
            },
            0,  // the redundant table still says that the grain is not allocated
            128,
            {{0, 0x5C}},
        },
        {
            // Two entries of a legacy table name one grain.
            "legacy grain that two entries name",
            [&] {
                LegacySparseFile file;
                const uint32_t grain = file.Allocate(2);
                file.tables[0][6] = grain;
                WriteFile(dir_ / "old.dsk", file.Build());
                return dir_ / "old.dsk";
            },
            kNeedsRepair,
            16,
            {{48, 0x22}},
        },
        {
            // A legacy entry names the sector where the file ends, where the next grain goes.
            "legacy entry at the end of the file",
            [&] {
                LegacySparseFile file;
                file.Allocate(2);
                file.tables[0][6] = static_cast<uint32_t>(file.nextSector);
                WriteFile(dir_ / "old.dsk", file.Build());
                return dir_ / "old.dsk";
            },
            kNeedsRepair,
            64,
            {{16, 0x22}, {48, 0}},
        },
        {
            // The directory would be sector 1, inside the four sectors of the header.
            "legacy directory inside the header",
            [&] {
                LegacySparseFile file;
                file.Allocate(2);
                Bytes bytes = file.Build();
                PutU32(bytes, LegacySparseFile::kRootOffset, 1);
                WriteFile(dir_ / "old.dsk", bytes);
                return dir_ / "old.dsk";
            },
            kNeedsRepair,
            64,
            {},
        },
    };
    for (const DamagedFile& c : cases) {
        for (const MorvantileDiskLibOpenFlags flags : {kOpenWritable, kChecked}) {
            Run(c, flags);
        }
    }
}

}  // namespace
}  // namespace morvantile::test
