// Small disks that the library wrote, damaged one field at a time: whatever a checked open takes, it keeps through a
// write, a close and a checked open again; without leave to lose data it shows what the disk held. After a writable
// open that skips the check, a checked open that takes the disk shows every write that was acknowledged.
#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <set>

#include "disklib/features/block_track.h"
#include "disklib/features/digest_file.h"
#include "disklib/handle/open.h"
#include "formats/vhd/vhd_image.h"
#include "support/create_request.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"
#include "support/write_round.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kCapacity = 4096;

// Runs of written sectors, each of its own bytes.
const std::vector<std::pair<uint64_t, uint64_t>> kWrites = {{0, 16}, {700, 8}, {2100, 130}, {kCapacity - 8, 8}};

Bytes Content() {
    Bytes content(kCapacity * kSectorSize, 0);
    for (const auto& [start, count] : kWrites) {
        for (uint64_t s = start; s < start + count; ++s) {
            std::fill_n(content.begin() + static_cast<ptrdiff_t>(s * kSectorSize), kSectorSize,
                        static_cast<uint8_t>(s % 251 + 1));
        }
    }
    return content;
}

// A field of a file, and how its number is stored.
struct Field {
    std::string file;
    size_t offset;
    size_t width;
    bool bigEndian = false;
    bool entry = false;                // names a table or a grain: it is also set to what other entries name
    std::vector<uint64_t> extra = {};  // values tried besides those of `Damage`
    // A cookie, checksum, identity or time that is only compared whole: any other value stands for all, and 0 for
    // one left unset.
    bool opaque = false;
};

uint64_t Get(const Bytes& bytes, const Field& field) {
    uint64_t value = 0;
    for (size_t i = 0; i < field.width; ++i) {
        const size_t at = field.bigEndian ? i : field.width - 1 - i;
        value = (value << 8) | bytes[field.offset + at];
    }
    return value;
}

void Put(Bytes& bytes, const Field& field, uint64_t value) {
    for (size_t i = 0; i < field.width; ++i) {
        const size_t at = field.bigEndian ? field.width - 1 - i : i;
        bytes[field.offset + at] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The values that a field is damaged to: its neighbours, its double and half, and the extremes.
std::set<uint64_t> Damage(uint64_t value, size_t width) {
    const uint64_t all = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
    std::set<uint64_t> values = {0, 1, (value + 1) & all, (value - 1) & all, (value * 2) & all, value / 2, all};
    if (width >= 4) {
        values.insert(uint64_t{1} << 31);
    }
    values.erase(value);
    return values;
}

class DamagedField : public testing::Test {
protected:
    // The disk that the library made, written with `kWrites` (from `first` on), as its files hold it.
    void Write(const std::string& path, size_t first = 0, size_t end = kWrites.size()) {
        Disk disk(path, kOpenWritable);
        ASSERT_EQ(disk.error(), 0);
        const Bytes content = Content();
        for (size_t i = first; i < end; ++i) {
            const auto& [start, count] = kWrites[i];
            ASSERT_EQ(disk.Write(start, ByteView(content).subspan(start * kSectorSize, count * kSectorSize)), 0);
        }
        ASSERT_EQ(disk.Close(), 0);
        for (const std::string& name : dir_.List()) {
            if (!name.ends_with(".lck")) {
                sound_[name] = ReadFile(dir_ / name);
            }
        }
    }

    void Create(MorvantileDiskLibCreateParam request) {
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        Write(request.fileName);
    }

    // A sparse disk of `type` at `path_`, written: a hosted sparse one of two tables, a split one of grains of 16
    // sectors, or a compressed stream.
    void CreateSparse(MorvantileDiskLibCreateType type) {
        MorvantileDiskLibCreateParam request = Request(type, path_, kCapacity);
        if (type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE) {
            request.u.monolithicSparse.grainSize = 8;
        } else if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
            request.u.splitSparse.grainSize = 16;
        } else {
            request.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
        }
        Create(request);
    }

    // Lays the files out as they were made, but for one field of one.
    void Restore(const Field* field = nullptr, uint64_t value = 0) {
        for (const std::string& name : dir_.List()) {
            if (!sound_.contains(name)) {
                std::filesystem::remove(dir_ / name);
            }
        }
        for (const auto& [name, bytes] : sound_) {
            Bytes copy = bytes;
            if (field != nullptr && field->file == name) {
                Put(copy, *field, value);
            }
            WriteFile(dir_ / name, copy);
        }
    }

    // The u32 entries of a directory of `count` entries at `sector`, and the non-zero ones of the tables it names.
    void AddTables(const std::string& file, uint64_t sector, uint32_t count, uint32_t tableEntries) {
        const Bytes& bytes = sound_.at(file);
        for (uint32_t i = 0; i < count; ++i) {
            fields_.push_back({file, sector * kSectorSize + i * 4, 4, false, true});
            const uint64_t table = GetU32(bytes, sector * kSectorSize + i * 4);
            for (uint32_t e = 0, taken = 0; table != 0 && e < tableEntries && taken < 4; ++e) {
                if (GetU32(bytes, table * kSectorSize + e * 4) > 1) {
                    fields_.push_back({file, table * kSectorSize + e * 4, 4, false, true});
                    ++taken;
                }
            }
        }
    }

    void AddHostedHeader(const std::string& file) {
        for (const auto& [offset, width] : std::vector<std::pair<size_t, size_t>>{{4, 4},
                                                                                  {8, 4},
                                                                                  {12, 8},
                                                                                  {20, 8},
                                                                                  {28, 8},
                                                                                  {36, 8},
                                                                                  {44, 4},
                                                                                  {48, 8},
                                                                                  {56, 8},
                                                                                  {64, 8},
                                                                                  {72, 1},
                                                                                  {77, 2}}) {
            fields_.push_back({file, offset, width});
        }
        const Bytes& bytes = sound_.at(file);
        const uint64_t numGTs = DivideRoundingUp(GetU64(bytes, 12), GetU64(bytes, 20) * GetU32(bytes, 44));
        for (const size_t directory : {HostedSparseFile::kGdOffset, HostedSparseFile::kRgdOffset}) {
            if (GetU64(bytes, directory) != 0) {
                AddTables(file, GetU64(bytes, directory), static_cast<uint32_t>(numGTs), GetU32(bytes, 44));
            }
        }
    }

    // The directories, the descriptor and `overHead` of a hosted sparse header, each pointed at another structure: the
    // other directory, the descriptor, a table, a grain, the end of the file.
    void AddOffsetsIntoOtherStructures(const std::string& file) {
        const Bytes& bytes = sound_.at(file);
        const uint64_t gd = GetU64(bytes, HostedSparseFile::kGdOffset);
        const uint64_t rgd = GetU64(bytes, HostedSparseFile::kRgdOffset);
        std::vector<uint64_t> places = {gd, rgd, GetU64(bytes, 28), GetU64(bytes, 64), bytes.size() / kSectorSize};
        for (const uint64_t directory : {gd, rgd}) {
            if (directory != 0 && directory < bytes.size() / kSectorSize) {
                const uint64_t table = GetU32(bytes, directory * kSectorSize);
                places.push_back(table);
                if (table != 0 && table < bytes.size() / kSectorSize) {
                    places.push_back(GetU32(bytes, table * kSectorSize));  // a grain, or a grain's record
                }
            }
        }
        for (const size_t offset : {size_t{28}, size_t{48}, size_t{56}, size_t{64}}) {
            fields_.push_back({file, offset, 8, false, false, places});
        }
    }

    // Every field at every value, and every entry at what each other entry names; with and without leave to mend
    // damage that no crash explains, and without the check. A file that keeps a redundant copy of its tables tells
    // damage of an entry from an entry that was never written; without one, an entry set to 0 reads as what it now
    // says.
    void Sweep(const std::string& disk, bool redundant) {
        const Bytes original = Content();
        int opened = 0;
        for (const Field& field : fields_) {
            const uint64_t sound = Get(sound_.at(field.file), field);
            std::set<uint64_t> values = field.opaque ? std::set<uint64_t>{sound ^ 1, 0} : Damage(sound, field.width);
            for (const Field& other : fields_) {
                if (field.entry && other.entry && other.file == field.file && other.offset != field.offset) {
                    values.insert(Get(sound_.at(other.file), other));
                }
            }
            values.insert(field.extra.begin(), field.extra.end());
            values.erase(Get(sound_.at(field.file), field));
            for (const uint64_t value : values) {
                for (const auto& [force, unchecked] : {std::pair{false, false}, {true, false}, {false, true}}) {
                    SCOPED_TRACE(testing::Message() << field.file << " @" << field.offset << " = " << value
                                                    << (force ? " forced" : "") << (unchecked ? " unchecked" : ""));
                    Restore(&field, value);
                    WriteRoundResult result;
                    EXPECT_TRUE(RunWriteRound({.path = disk,
                                               .directory = dir_.path(),
                                               .forceRepair = force,
                                               .unchecked = unchecked,
                                               .original = redundant ? &original : nullptr},
                                              &result));
                    opened += result.opened ? 1 : 0;
                }
            }
        }
        Restore();
        EXPECT_TRUE(RunWriteRound({.path = disk, .directory = dir_.path(), .original = &original}));
        EXPECT_GT(opened, 0);  // some damage is harmless, and is taken
    }

    Library library_;
    TempDir dir_;
    const std::string path_ = dir_ / "disk.pelk";  // the requests keep a pointer to it
    std::map<std::string, Bytes> sound_;
    std::vector<Field> fields_;
};

// A sparse layout whose header is damaged: the file that holds the header, and whether it keeps a redundant copy of
// its tables.
struct SparseLayout {
    const char* name;
    MorvantileDiskLibCreateType type;
    std::string file;
    bool redundant;
};

void PrintTo(const SparseLayout& layout, std::ostream* out) {
    *out << layout.name;
}

class DamagedSparseField : public DamagedField, public testing::WithParamInterface<SparseLayout> {};

TEST_P(DamagedSparseField, Header) {
    ASSERT_NO_FATAL_FAILURE(CreateSparse(GetParam().type));
    AddHostedHeader(GetParam().file);
    Sweep(path_, GetParam().redundant);
}

TEST_P(DamagedSparseField, OffsetsIntoOtherStructures) {
    ASSERT_NO_FATAL_FAILURE(CreateSparse(GetParam().type));
    AddOffsetsIntoOtherStructures(GetParam().file);
    Sweep(path_, GetParam().redundant);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DamagedSparseField,
    testing::Values(SparseLayout{"HostedSparse", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", true},
                    SparseLayout{"SplitSparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "disk-s001.pelk", true},
                    SparseLayout{"StreamOptimized", MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, "disk.pelk", false}),
    [](const testing::TestParamInfo<SparseLayout>& layout) { return layout.param.name; });

TEST_F(DamagedField, LegacySparse) {
    ASSERT_NO_FATAL_FAILURE(Create(
        Request(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, path_, kCapacity, MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC)));
    const std::string extent = "disk.pelk";
    for (const size_t offset : {4, 8, 12, 16, 20, 24, 28, 32, 36, 40}) {
        fields_.push_back({extent, offset, 4});
    }
    const Bytes& bytes = sound_.at(extent);
    AddTables(extent, GetU32(bytes, LegacySparseFile::kRootOffset), GetU32(bytes, LegacySparseFile::kNumRootEntries),
              512);
    Sweep(path_, false);
}

// A child over a sparse base that holds half of the writes; the child's own fields are damaged.
TEST_F(DamagedField, SparseChild) {
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path_, kCapacity);
    request.u.monolithicSparse.grainSize = 8;
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(Write(path_, 0, 2));
    const std::string child = dir_ / "child.pelk";
    {
        Disk parent(path_, MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_RDONLY);
        MorvantileDiskLibCreateParam childRequest;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), child.c_str(), &childRequest), 0);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(parent.handle(), &childRequest, nullptr, nullptr), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Write(child, 2));
    AddHostedHeader("child.pelk");
    Sweep(child, true);
}

TEST_F(DamagedField, DifferencingVhd) {
    DynamicVhd vhd;
    vhd.blockSize = 1024 * kSectorSize;
    vhd.content = Bytes(kCapacity * kSectorSize);
    WriteFile(dir_ / "parent.vhd", vhd.Write());
    ASSERT_NO_FATAL_FAILURE(Write(dir_ / "parent.vhd", 0, 2));
    vhd.type = kVhdDifferencing;
    vhd.parentId = vhd.id;
    vhd.id = {3};
    vhd.parentName = u"parent.vhd";
    vhd.locators = {{0x57327275, u".\\parent.vhd"}, {0x57326B75, u"parent.vhd"}};
    WriteFile(dir_ / "child.vhd", vhd.Write());
    ASSERT_NO_FATAL_FAILURE(Write(dir_ / "child.vhd", 2));
    const std::string file = "child.vhd";
    const Bytes& bytes = sound_.at(file);
    const size_t size = bytes.size();
    for (const size_t footer : {size_t{0}, size - kSectorSize}) {
        for (const auto& [offset, width] : std::vector<std::pair<size_t, size_t>>{{16, 8}, {40, 8}, {48, 8}, {60, 4}}) {
            fields_.push_back({file, footer + offset, width, true});
        }
    }
    // The header's own fields and both locators; its checksum, the parent's identity, time and the first letters of
    // its name are only compared.
    for (const auto& [offset, width] : std::vector<std::pair<size_t, size_t>>{{16, 8},
                                                                              {28, 4},
                                                                              {32, 4},
                                                                              {576, 4},
                                                                              {580, 4},
                                                                              {584, 4},
                                                                              {592, 8},
                                                                              {600, 4},
                                                                              {604, 4},
                                                                              {608, 4},
                                                                              {616, 8}}) {
        fields_.push_back({file, kSectorSize + offset, width, true});
    }
    for (const auto& [offset, width] :
         std::vector<std::pair<size_t, size_t>>{{36, 4}, {40, 8}, {48, 8}, {56, 4}, {64, 2}, {66, 2}}) {
        fields_.push_back(
            {.file = file, .offset = kSectorSize + offset, .width = width, .bigEndian = true, .opaque = true});
    }
    const uint64_t table = Get(bytes, {file, kSectorSize + 16, 8, true});
    for (uint32_t block = 0; block < kCapacity / 1024; ++block) {
        fields_.push_back({file, table + block * 4, 4, true, true});
        // The first bits of the sector bitmap of each block that the child holds.
        if (const uint64_t sector = Get(bytes, {file, table + block * 4, 4, true}); sector != 0xFFFFFFFF) {
            fields_.push_back({file, sector * kSectorSize, 4, true});
        }
    }
    Sweep(dir_ / "child.vhd", false);
}

// The descriptor's extent lines, each changed in one way; two extents over the same bytes cannot both be written.
TEST_F(DamagedField, SplitFlatLines) {
    ASSERT_NO_FATAL_FAILURE(Create(Request(MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, path_, kCapacity)));
    const std::string line = "RW 4096 FLAT \"disk-f001.pelk\" 0\n";
    const std::vector<std::string> lines = {
        line + line,
        line + "RW 8 FLAT \"disk-f001.pelk\" 4088\n",
        "RW 8 FLAT \"disk-f001.pelk\" 4088\n" + line,
        line + "RW 8 FLAT \"disk-f001.pelk\" 4096\n",
        "RW 4095 FLAT \"disk-f001.pelk\" 0\n",
        "RW 4097 FLAT \"disk-f001.pelk\" 0\n",
        "RW 4096 FLAT \"disk-f001.pelk\" 1\n",
        "RDONLY 4096 FLAT \"disk-f001.pelk\" 0\n",
    };
    const Bytes original = Content();
    for (const std::string& damaged : lines) {
        for (const bool check : {true, false}) {
            SCOPED_TRACE(testing::Message() << damaged << (check ? "" : " unchecked"));
            Restore();
            std::string text(sound_.at("disk.pelk").begin(), sound_.at("disk.pelk").end());
            ASSERT_NE(text.find(line), std::string::npos);
            text.replace(text.find(line), line.size(), damaged);
            WriteFile(path_, Bytes(text.begin(), text.end()));
            EXPECT_TRUE(
                RunWriteRound({.path = path_, .directory = dir_.path(), .unchecked = !check, .original = &original}));
        }
    }
}

TEST_F(DamagedField, DynamicVhd) {
    // Laid out empty, since the library makes none; every block in it is the library's.
    DynamicVhd empty;
    empty.blockSize = 1024 * kSectorSize;
    empty.content = Bytes(kCapacity * kSectorSize);
    WriteFile(dir_ / "disk.vhd", empty.Write());
    ASSERT_NO_FATAL_FAILURE(Write(dir_ / "disk.vhd"));
    const std::string file = "disk.vhd";
    const Bytes& bytes = sound_.at(file);
    const size_t size = bytes.size();
    // Both copies of the footer: its offsets, sizes, type, features, version and saved state, and, only compared, its
    // cookie, time, geometry, checksum and identity.
    for (const size_t footer : {size_t{0}, size - kSectorSize}) {
        for (const auto& [offset, width] :
             std::vector<std::pair<size_t, size_t>>{{16, 8}, {40, 8}, {48, 8}, {60, 4}, {8, 4}, {12, 4}, {84, 1}}) {
            fields_.push_back({file, footer + offset, width, true});
        }
        for (const auto& [offset, width] :
             std::vector<std::pair<size_t, size_t>>{{0, 8}, {24, 4}, {56, 4}, {64, 4}, {68, 8}}) {
            fields_.push_back(
                {.file = file, .offset = footer + offset, .width = width, .bigEndian = true, .opaque = true});
        }
    }
    for (const auto& [offset, width] :
         std::vector<std::pair<size_t, size_t>>{{16, 8}, {28, 4}, {32, 4}, {8, 8}, {24, 4}}) {
        fields_.push_back({file, kSectorSize + offset, width, true});
    }
    for (const auto& [offset, width] : std::vector<std::pair<size_t, size_t>>{{0, 8}, {36, 4}}) {
        fields_.push_back(
            {.file = file, .offset = kSectorSize + offset, .width = width, .bigEndian = true, .opaque = true});
    }
    for (uint32_t block = 0; block < kCapacity / 1024; ++block) {
        fields_.push_back({file, 3 * kSectorSize + block * 4, 4, true, true});
        // The first bits of the sector bitmap of each block that is there.
        if (const uint64_t sector = Get(bytes, {file, 3 * kSectorSize + block * 4, 4, true}); sector != 0xFFFFFFFF) {
            fields_.push_back({file, sector * kSectorSize, 4, true});
        }
    }
    Sweep(dir_ / "disk.vhd", false);
}

// The files of a flat disk, in one extent or split in four, one at a time cut short, grown, emptied, missing or a link
// to another extent of the disk.
TEST_F(DamagedField, FlatFiles) {
    for (const auto type : {MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT}) {
        const bool split = type == MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT;
        for (const std::string& name : dir_.List()) {
            std::filesystem::remove(dir_ / name);
        }
        sound_.clear();
        MorvantileDiskLibCreateParam request = Request(type, path_, kCapacity);
        if (split) {
            request.u.splitFlat.maxExtentSize = 1024;
        }
        ASSERT_NO_FATAL_FAILURE(Create(request));
        const Bytes original = Content();
        const std::vector<std::string> extents =
            split ? std::vector<std::string>{"disk-f001.pelk", "disk-f002.pelk", "disk-f004.pelk"}
                  : std::vector<std::string>{"disk-flat.pelk"};
        for (const std::string& extent : extents) {
            for (const int damage : {0, 1, 2, 3, 4, 5, 6}) {
                if (damage == 5 && !split) {
                    continue;  // no other extent to link to
                }
                for (const bool check : {true, false}) {
                    SCOPED_TRACE(testing::Message() << extent << " damage " << damage << (check ? "" : " unchecked"));
                    Restore();
                    const std::string path = dir_ / extent;
                    const uint64_t size = std::filesystem::file_size(path);
                    switch (damage) {
                        case 0: std::filesystem::resize_file(path, size - kSectorSize); break;
                        case 1: std::filesystem::resize_file(path, size / 2); break;
                        case 2: std::filesystem::resize_file(path, 0); break;
                        case 3: std::filesystem::resize_file(path, size + kSectorSize); break;
                        case 4: std::filesystem::remove(path); break;
                        case 5:
                            std::filesystem::remove(path);
                            std::filesystem::create_symlink("disk-f003.pelk", path);
                            break;
                        case 6: std::filesystem::resize_file(path, size + 1); break;
                    }
                    EXPECT_TRUE(RunWriteRound(
                        {.path = path_, .directory = dir_.path(), .unchecked = !check, .original = &original}));
                    std::filesystem::remove(path);
                }
            }
        }
    }
}

// Each bit of the flags, and the end-of-line check bytes, of a hosted sparse header.
TEST_F(DamagedField, HostedSparseFlagBits) {
    ASSERT_NO_FATAL_FAILURE(CreateSparse(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE));
    const uint64_t flags = GetU32(sound_.at("disk.pelk"), 8);
    Field field{"disk.pelk", 8, 4};
    for (int bit = 0; bit < 32; ++bit) {
        field.extra.push_back(flags ^ (uint64_t{1} << bit));
    }
    fields_.push_back(field);
    for (size_t offset = 73; offset < 77; ++offset) {
        fields_.push_back({"disk.pelk", offset, 1});
    }
    Sweep(path_, true);
}

// The markers of a stream: every sector that begins one, its sector number, its size and its type.
TEST_F(DamagedField, StreamOptimizedMarkers) {
    ASSERT_NO_FATAL_FAILURE(CreateSparse(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED));
    const Bytes& bytes = sound_.at("disk.pelk");
    const uint64_t first = GetU64(bytes, 64);  // overHead: the markers follow it
    for (uint64_t at = first * kSectorSize; at + kSectorSize <= bytes.size(); at += kSectorSize) {
        if (std::all_of(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + 16),
                        [](uint8_t b) { return b == 0; })) {
            continue;
        }
        fields_.push_back({"disk.pelk", at, 8});
        fields_.push_back({"disk.pelk", at + 8, 4});
        fields_.push_back({"disk.pelk", at + 12, 4});
    }
    Sweep(path_, false);
}

// A checked open without leave to lose data shows the whole disk that was written, at its capacity.
TEST_F(DamagedField, CapacityOfHostedSparse) {
    ASSERT_NO_FATAL_FAILURE(CreateSparse(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE));
    const Field field{"disk.pelk", 12, 8};
    for (const uint64_t capacity : {kCapacity / 2, kCapacity - 8, kCapacity - 1, kCapacity + 1, kCapacity * 2}) {
        SCOPED_TRACE(capacity);
        Restore(&field, capacity);
        Disk disk(path_, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
        if (disk.error() == 0) {
            EXPECT_EQ(disk.Capacity(), kCapacity);
        }
    }
}

// The lines of a descriptor, each changed in one way, in the file or in the header's own area.
TEST_F(DamagedField, DescriptorLines) {
    struct Case {
        MorvantileDiskLibCreateType type;
        std::string file;
        std::string from, to;
        bool checkedOnly = false;  // an open that skips the check takes the lines as they stand
    };
    const std::string e1 = "RW 4096 SPARSE \"disk.pelk\"";
    const std::string s1 = "RW 4096 SPARSE \"disk-s001.pelk\"";
    const std::vector<Case> cases = {
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", e1, "RW 2048 SPARSE \"disk.pelk\""},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", e1, "RW 4095 SPARSE \"disk.pelk\""},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", e1, "RW 8192 SPARSE \"disk.pelk\""},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", e1, "RW 4096 FLAT \"disk.pelk\" 0"},
        // A ZERO extent drops writes; only the check tells that the file's own descriptor cannot mean it.
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", e1, "RW 4096 ZERO", true},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", e1, e1 + "\n" + e1},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", e1, "RW 2048 SPARSE \"disk.pelk\"\n" + e1},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", "createType=\"monolithicSparse\"",
         "createType=\"streamOptimized\""},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", "createType=\"monolithicSparse\"",
         "createType=\"twoGbMaxExtentSparse\""},
        {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "disk.pelk", "parentCID=ffffffff",
         "parentCID=ffffffff\nparentFileNameHint=\"disk.pelk\""},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "disk.pelk", s1, "RW 2048 SPARSE \"disk-s001.pelk\""},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "disk.pelk", s1, "RW 8192 SPARSE \"disk-s001.pelk\""},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "disk.pelk", s1, s1 + "\n" + s1},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "disk.pelk", s1, "RW 4096 FLAT \"disk-s001.pelk\" 0"},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "disk.pelk", s1, "RW 4096 SPARSE \"disk.pelk\""},
        {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "disk.pelk", "parentCID=ffffffff",
         "parentCID=ffffffff\nparentFileNameHint=\"disk.pelk\""},
    };
    const Bytes original = Content();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        sound_.clear();
        for (const std::string& name : dir_.List()) {
            std::filesystem::remove(dir_ / name);
        }
        MorvantileDiskLibCreateParam request = Request(c.type, path_, kCapacity);
        request.u.monolithicSparse.grainSize = 8;
        request.u.splitSparse.grainSize = 8;
        ASSERT_NO_FATAL_FAILURE(Create(request));
        Bytes bytes = sound_.at(c.file);
        std::string text(bytes.begin(), bytes.end());
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
        if (c.type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE) {
            // The header's area: what follows the line moves, and the area keeps its size.
            const size_t end = text.find('\0', at);
            std::string tail = c.to + text.substr(at + c.from.size(), end - at - c.from.size());
            ASSERT_LT(at + tail.size(), GetU64(bytes, 28) * kSectorSize + GetU64(bytes, 36) * kSectorSize);
            std::copy(tail.begin(), tail.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
        } else {
            text.replace(at, c.from.size(), c.to);
            bytes.assign(text.begin(), text.end());
        }
        for (const auto& [force, unchecked] : {std::pair{false, false}, {true, false}, {false, true}}) {
            if (unchecked && c.checkedOnly) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << (force ? " forced" : "") << (unchecked ? " unchecked" : ""));
            Restore();
            WriteFile(dir_ / c.file, bytes);
            EXPECT_TRUE(RunWriteRound({.path = path_,
                                       .directory = dir_.path(),
                                       .forceRepair = force,
                                       .unchecked = unchecked,
                                       .original = &original}));
        }
    }
}

// The words of a tracking file's first sector: whatever they say, the disk keeps its data and opens again.
TEST_F(DamagedField, ChangeTrackingFile) {
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path_, kCapacity);
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    {
        DiskLibHandlePtr disk;
        ASSERT_TRUE(DiskLib_Open(path_, OpenFlag::Lock, nullptr, &disk).ok());
        ASSERT_TRUE(DiskLib_BlockTrackSetFileName(*disk).ok());
        ASSERT_TRUE(disk->Close().ok());
    }
    ASSERT_NO_FATAL_FAILURE(Write(path_));
    ASSERT_TRUE(sound_.contains("disk-ctk.pelk"));
    const size_t size = sound_.at("disk-ctk.pelk").size();
    for (size_t offset = 0; offset + 4 <= std::min<size_t>(size, kSectorSize); offset += 4) {
        fields_.push_back({"disk-ctk.pelk", offset, 4});
    }
    Sweep(path_, true);
}

// The fields of a digest's header, each at its width, and the first word of its copy of sector 0, behind the disk that
// names it.
TEST_F(DamagedField, Digest) {
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path_, kCapacity);
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    WriteFlatDisk(dir_, "disk-digest", Bytes(DigestLib_FileGetSizeNeeded(nullptr, kCapacity) * kSectorSize),
                  "ddb.isDigest = \"true\"\n");
    {
        const Disk disk(path_);
        ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestFilename", "disk-digest.pelk"), 0);
        ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestType", "file"), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Write(path_));
    ASSERT_TRUE(sound_.contains("disk-digest-flat.pelk"));
    for (const auto& [offset, width] : std::vector<std::pair<size_t, size_t>>{
             {0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 1}, {21, 1}, {22, 1},  {23, 1},
             {24, 1}, {25, 1}, {26, 2}, {28, 4}, {32, 4}, {36, 4}, {40, 4}, {44, 8},  {52, 8},
             {60, 8}, {68, 8}, {76, 8}, {84, 4}, {88, 4}, {92, 4}, {96, 4}, {100, 8}, {108, 4}}) {
        fields_.push_back({"disk-digest-flat.pelk", offset, width});
    }
    Sweep(path_, true);
}

}  // namespace
}  // namespace morvantile::test
