/*
 * Checks the partition reader against the disk tools and against tables written by hand. Image
 * holds a file that sfdisk or sgdisk partitions; Partitions reads it through a callback, and the
 * places found are compared with those the tool prints. Hiding a partition works on the sector
 * images kept in the table, so those tests write the images back before they read again. Hand-made
 * sectors cover malformed chains and BSD labels. The last tests go through
 * DeviceCreate_GetPartitionList on a fake drive, with the object library started around them.
 */
#include "extent/partition.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "extent/partition_list.h"
#include "storage/objlib/objlib.h"
#include "support/fake_drive.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

constexpr uint32_t kSector = 512;
constexpr uint64_t kImageSectors = 64 * 2048;  // 64 MiB

// Start and length in sectors, the common form to which both the tools' output and the tables read
// are reduced. The defaulted comparison lets whole vectors be compared, order included.
struct Place {
    uint64_t start;
    uint64_t length;
    friend bool operator==(const Place&, const Place&) = default;
};

// An image file of its own size, and what a partitioning tool makes of it.
class Image {
public:
    explicit Image(uint64_t sectors = kImageSectors) : sectors_(sectors) {
        // The file has to exist first, because truncate does not create it. The space it adds
        // reads as zeros, so a new image holds no table.
        std::ofstream(path_, std::ios::binary).close();
        EXPECT_EQ(truncate(path_.c_str(), static_cast<off_t>(sectors * kSector)), 0);
    }

    const std::string& path() const { return path_; }
    uint64_t sectors() const { return sectors_; }

    // Runs a shell command with the image's path in the place of every "IMAGE".
    std::string Run(std::string command) const {
        for (size_t at; (at = command.find("IMAGE")) != std::string::npos;) {
            command.replace(at, 5, path_);
        }
        std::string output;
        // The redirection puts the tool's complaints into the failure message below. In the
        // pipeline of MakeMbr both the redirection and the exit status belong to sfdisk, the last
        // command.
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        for (char buffer[256]; fgets(buffer, sizeof buffer, pipe) != nullptr;) {
            output += buffer;
        }
        EXPECT_EQ(pclose(pipe), 0) << command << "\n" << output;
        return output;
    }

    Bytes Read(uint64_t sector, uint64_t count) const {
        Bytes bytes(count * kSector);
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t done = pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kSector));
        close(fd);
        // A short read gives an empty result, never a part of the data; Partitions reports that to
        // the reader as a failed read.
        return done == static_cast<ssize_t>(bytes.size()) ? bytes : Bytes();
    }

    void Write(uint64_t sector, ByteView bytes) const {
        // Opened without O_TRUNC, so the sectors around the written ones keep their contents.
        const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kSector)),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    std::optional<PartitionTable> Partitions(bool mbrOnly = false) const {
        // The reader sees the image only through this callback, with its size and sector size
        // passed beside it. An empty result from Read leaves the buffer as it was and returns
        // false.
        return Partition_ReadInt(
            [&](uint64_t sector, uint64_t count, MutableByteView buffer) {
                const Bytes bytes = Read(sector, count);
                std::copy(bytes.begin(), bytes.end(), buffer.begin());
                return !bytes.empty();
            },
            sectors_, kSector, mbrOnly);
    }

private:
    test::TempDir dir_;
    // Built from dir_, which must therefore stay declared before it.
    std::string path_ = dir_ / "drive.img";
    uint64_t sectors_;
};

// What `sfdisk --dump` or `sgdisk --print` says of the partitions, in the tool's own order.
std::vector<Place> ToolPlacesMbr(const Image& image) {
    std::vector<Place> places;
    std::istringstream dump(image.Run("sfdisk --dump IMAGE"));
    for (std::string line; std::getline(dump, line);) {
        uint64_t start = 0;
        uint64_t size = 0;
        // The search skips the header lines of the dump as well as the device name, whose length
        // varies. The numbers are padded with blanks, which sscanf passes over.
        const size_t at = line.find(": start=");
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, ": start= %" SCNu64 ", size= %" SCNu64, &start, &size) == 2) {
            places.push_back({start, size});
        }
    }
    return places;
}

std::vector<Place> ToolPlacesGpt(const Image& image) {
    std::vector<Place> places;
    std::istringstream print(image.Run("sgdisk --print IMAGE"));
    for (std::string line; std::getline(print, line);) {
        unsigned number = 0;
        uint64_t first = 0;
        uint64_t last = 0;
        // Heading lines do not begin with three numbers and so drop out here.
        if (std::sscanf(line.c_str(), " %u %" SCNu64 " %" SCNu64, &number, &first, &last) == 3) {
            // The tool prints the last sector, which is part of the partition: 2048 to 10239 is
            // 10239 - 2048 + 1 = 8192 sectors.
            places.push_back({first, last - first + 1});
        }
    }
    return places;
}

// Keeps the order of the table. Containers are entries that hold other partitions, such as an
// extended partition; with false they are left out.
std::vector<Place> PlacesOf(const PartitionTable& table, bool withContainers) {
    std::vector<Place> places;
    for (const PartitionEntry& entry : table.entries) {
        if (withContainers || !entry.container) {
            places.push_back({entry.startSector, entry.length});
        }
    }
    return places;
}

std::vector<uint32_t> NumbersOf(const PartitionTable& table) {
    std::vector<uint32_t> numbers;
    for (const PartitionEntry& entry : table.entries) {
        numbers.push_back(entry.number);
    }
    return numbers;
}

// Two primary partitions, then an extended one from 18432 to 59391 that holds three logical ones.
// The gap of 2048 sectors before each logical partition, such as 24576 to 26624, leaves room for
// its own boot record. Other tests rely on this order and on the types.
void MakeMbr(const Image& image) {
    image.Run(
        "printf 'label: dos\\n"
        "start=2048, size=8192, type=83, bootable\\n"
        "start=10240, size=8192, type=7\\n"
        "start=18432, size=40960, type=5\\n"
        "start=20480, size=4096, type=83\\n"
        "start=26624, size=4096, type=82\\n"
        "start=32768, size=4096, type=c\\n' | sfdisk -q IMAGE");
}

void MakeGpt(const Image& image) {
    // A start of 0 asks sgdisk for the first free place, so only the first partition has a fixed
    // start. This is why the test takes the expected places from the tool's printout.
    image.Run("sgdisk -o -n 1:2048:+4M -t 1:0700 -n 2:0:+8M -t 2:8300 -n 3:0:+2M -t 3:ef00 IMAGE");
}

TEST(PartitionTest, MbrChainHasTheToolsPlacesAndNumbers) {
    const Image image;
    MakeMbr(image);
    std::optional<PartitionTable> table = image.Partitions();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->kind, PartitionTableKind::Mbr);
    // The links between the extended boot records are listed too; the tool shows only the partitions.
    std::erase_if(table->entries, [](const PartitionEntry& entry) { return entry.container && entry.depth > 0; });
    // The outer extended partition has depth 0 and stays in the list, as sfdisk prints it too.
    EXPECT_EQ(PlacesOf(*table, true), ToolPlacesMbr(image));
    // Logical partitions count from 5 even though the fourth primary slot is empty, so 4 is
    // missing.
    EXPECT_THAT(NumbersOf(*table), ElementsAre(1, 2, 3, 5, 6, 7));
    // The MBR and one record for each logical partition, each kept whole with its first track.
    ASSERT_EQ(table->images.size(), 4U);
    EXPECT_EQ(table->images[0].firstSector, 0U);
    EXPECT_EQ(table->images[0].bytes.size(), 63U * kSector);

    const PartitionEntry& boot = table->entries[0];
    EXPECT_EQ(boot.bootIndicator, 0x80U);
    EXPECT_STREQ(Partition_GetTypeName(boot), "Linux");
    EXPECT_STREQ(Partition_GetTypeName(table->entries[1]), "HPFS/NTFS");
    EXPECT_TRUE(Partition_IsExtended(table->entries[2]));
    EXPECT_STREQ(Partition_GetTypeName(table->entries[4]), "Linux swap");
    EXPECT_STREQ(Partition_GetTypeName(table->entries[5]), "Win95 FAT32 (LBA)");
}

TEST(PartitionTest, GptHasTheToolsPlacesAndHidingKeepsItValid) {
    const Image image;
    MakeGpt(image);
    std::optional<PartitionTable> table = image.Partitions();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->kind, PartitionTableKind::Gpt);
    EXPECT_EQ(PlacesOf(*table, true), ToolPlacesGpt(image));
    ASSERT_EQ(table->entries.size(), 3U);
    EXPECT_STREQ(Partition_GetTypeName(table->entries[0]), "Basic Data");
    EXPECT_STREQ(Partition_GetTypeName(table->entries[1]), "Unknown");
    EXPECT_STREQ(Partition_GetTypeName(table->entries[2]), "Efi System");
    // A GPT has no boot byte of the MBR kind; the indicator is 1 here for the EFI system
    // partition.
    EXPECT_EQ(table->entries[2].bootIndicator, 1U);
    // One image for each of the two copies of the GPT, at the start and at the end of the disk.
    ASSERT_EQ(table->images.size(), 2U);

    // Changes the images in memory; nothing reaches the file until the loop below writes them.
    ASSERT_TRUE(Partition_HideInMbr(*table, table->entries[1], kSector));
    for (const PartitionSectorImage& copy : table->images) {
        image.Write(copy.firstSector, copy.bytes);
    }
    // sgdisk checks the checksums and compares the two copies, so hiding has to update both copies
    // and their checksums. Changing the type in one place alone would fail here.
    EXPECT_THAT(image.Run("sgdisk --verify IMAGE"), testing::HasSubstr("No problems found"));
    const std::optional<PartitionTable> hidden = image.Partitions();
    ASSERT_TRUE(hidden);
    EXPECT_STREQ(Partition_GetTypeName(hidden->entries[1]), "Zelvar Reserved");
    EXPECT_STREQ(Partition_GetTypeName(hidden->entries[0]), "Basic Data");
}

TEST(PartitionTest, HidingAnMbrPartitionChangesItsOwnSlot) {
    const Image image;
    MakeMbr(image);
    std::optional<PartitionTable> table = image.Partitions();
    ASSERT_TRUE(table);
    // The full list also holds the links: 0 to 2 are the primary slots, 3 is the first logical
    // partition, 4 the link to the next record and 5 the second logical partition.
    const PartitionEntry logical = table->entries[5];  // the second logical partition
    const PartitionEntry extended = table->entries[2];
    // A container is refused, and the table can still be used for the two calls that follow.
    EXPECT_FALSE(Partition_HideInMbr(*table, extended, kSector));
    ASSERT_TRUE(Partition_HideInMbr(*table, table->entries[0], kSector));
    ASSERT_TRUE(Partition_HideInMbr(*table, logical, kSector));
    for (const PartitionSectorImage& copy : table->images) {
        image.Write(copy.firstSector, copy.bytes);
    }
    const std::optional<PartitionTable> hidden = image.Partitions();
    ASSERT_TRUE(hidden);
    // Hiding changes the type but moves nothing, and the chain of records can still be followed to
    // its end.
    EXPECT_EQ(PlacesOf(*hidden, true), PlacesOf(*table, true));
    std::vector<std::string> names;
    for (const PartitionEntry& entry : hidden->entries) {
        names.emplace_back(Partition_GetTypeName(entry));
    }
    EXPECT_THAT(names, ElementsAre("Zelvar Hidden", "HPFS/NTFS", "Extended", "Linux", "Extended", "Zelvar Hidden",
                                   "Extended", "Win95 FAT32 (LBA)"));
    // The first partition was made bootable, so this shows that hiding also clears the boot
    // indicator.
    EXPECT_EQ(hidden->entries[0].bootIndicator, 0U);
}

TEST(PartitionTest, DamagedGptFallsBackToTheCopyThatIsSound) {
    const Image image;
    MakeGpt(image);
    Bytes header = image.Read(1, 1);
    // Flipping the bits of one byte is sure to change the stored checksum, while the fields it
    // covers stay intact.
    header[16] ^= 0xFF;  // the header's checksum
    image.Write(1, header);
    const std::optional<PartitionTable> table = image.Partitions();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->entries.size(), 3U);
    // Only the sound copy is kept as an image. Its first sector is not 0, so it is the one from
    // the end of the disk.
    ASSERT_EQ(table->images.size(), 1U);
    EXPECT_NE(table->images[0].firstSector, 0U);

    // The backup header lies in the last sector. With both headers damaged the read fails,
    // although the protective MBR in sector 0 is still there.
    Bytes last = image.Read(image.sectors() - 1, 1);
    last[16] ^= 0xFF;
    image.Write(image.sectors() - 1, last);
    EXPECT_FALSE(image.Partitions());
}

TEST(PartitionTest, ProtectiveMbrAloneIsNoTableUnlessAskedForTheMbr) {
    const Image image;
    MakeGpt(image);
    // Clears the two headers, in sector 1 and in the last sector, and leaves sector 0 alone. What
    // remains is an MBR whose single entry only marks the disk as GPT.
    image.Write(1, Bytes(kSector));
    image.Write(image.sectors() - 1, Bytes(kSector));
    EXPECT_FALSE(image.Partitions());
    // With mbrOnly that entry is returned as an ordinary one.
    const std::optional<PartitionTable> mbr = image.Partitions(true);
    ASSERT_TRUE(mbr);
    ASSERT_EQ(mbr->entries.size(), 1U);
    EXPECT_EQ(mbr->entries[0].type, kGptPartitionType);
    EXPECT_STREQ(Partition_GetTypeName(mbr->entries[0]), "Unknown");
}

// An MBR written by hand: entries of {boot, type, start, length}.
struct RawEntry {
    uint8_t boot;
    uint8_t type;
    uint32_t start;
    uint32_t length;
};

// Builds one sector that serves as an MBR or as an extended boot record. Entries are 16 bytes from
// offset 446, and the CHS fields stay zero. At most four fit: 446 + 4 * 16 = 510, where the
// signature begins.
Bytes RawTable(std::initializer_list<RawEntry> entries) {
    Bytes sector(kSector);
    size_t offset = 446;
    for (const RawEntry& entry : entries) {
        sector[offset] = entry.boot;
        sector[offset + 4] = entry.type;
        StoreRecord(sector, offset + 8, LittleEndian<uint32_t>(entry.start));
        StoreRecord(sector, offset + 12, LittleEndian<uint32_t>(entry.length));
        offset += 16;
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

TEST(PartitionTest, MalformedMbrChainsFailWithoutLooping) {
    struct Case {
        const char* what;
        Bytes mbr;
        std::vector<std::pair<uint64_t, Bytes>> records;
        bool reads;
    };
    // In a record, a link's start counts from the extended partition: start 0 in the record at 100
    // leads back to 100 + 0 = 100, a loop. One bad record fails the whole read, so the sound MBR
    // entry is not returned by itself. A second extended entry in the MBR is passed over, which is
    // why no record is needed at 2000.
    const Case cases[] = {
        {"record that links to itself",
         RawTable({{0, 0x05, 100, 1000}}),
         {{100, RawTable({{0, 0x05, 0, 1000}})}},
         false},
        {"two ordinary entries in a record",
         RawTable({{0, 0x05, 100, 1000}}),
         {{100, RawTable({{0, 0x83, 63, 10}, {0, 0x83, 80, 10}})}},
         false},
        {"BSD slice in a record", RawTable({{0, 0x05, 100, 1000}}), {{100, RawTable({{0, 0xA5, 63, 10}})}}, false},
        {"second extended entry is ignored",
         RawTable({{0, 0x05, 100, 1000}, {0, 0x0F, 2000, 1000}}),
         {{100, RawTable({{0, 0x83, 63, 10}})}},
         true},
        {"record without its signature", RawTable({{0, 0x05, 100, 1000}}), {{100, Bytes(kSector)}}, false},
    };
    for (const Case& test : cases) {
        // A new image for each case, so no record of an earlier case is left behind.
        const Image image(4096);
        image.Write(0, test.mbr);
        for (const auto& [sector, bytes] : test.records) {
            image.Write(sector, bytes);
        }
        EXPECT_EQ(image.Partitions().has_value(), test.reads) << test.what;
    }
}

TEST(PartitionTest, BsdLabelsAreListedAndBoundedByTheirSector) {
    const Image image(4096);
    // The slice starts at sector 100, and its label is written to sector 101, the second of the
    // slice.
    image.Write(0, RawTable({{0x80, 0xA5, 100, 2000}}));
    Bytes label(kSector);
    // The label carries the same magic number twice, at 0 and at 132. The number of partitions is
    // at 138, and their entries of 16 bytes follow from 148.
    StoreRecord(label, 0, LittleEndian<uint32_t>(0x82564557));
    StoreRecord(label, 132, LittleEndian<uint32_t>(0x82564557));
    StoreRecord(label, 138, LittleEndian<uint16_t>(2));
    StoreRecord(label, 148, LittleEndian<uint32_t>(500));  // size, offset, fragment size, type
    StoreRecord(label, 152, LittleEndian<uint32_t>(116));
    label[160] = 7;
    StoreRecord(label, 164, LittleEndian<uint32_t>(300));
    StoreRecord(label, 168, LittleEndian<uint32_t>(700));
    label[176] = 1;
    image.Write(101, label);
    std::optional<PartitionTable> table = image.Partitions();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->entries.size(), 3U);
    EXPECT_TRUE(table->entries[0].container);
    EXPECT_STREQ(Partition_GetTypeName(table->entries[1]), "4.2BSD");
    // The start stays 700 and is not 100 + 700, as the offsets in the label count from the start
    // of the disk.
    EXPECT_THAT(table->entries[2], FieldsAre(6, false, 0, PartitionScheme::BsdLabel, 1, 700, 300, 0, 1, Bytes{1}));
    // A partition of a BSD label has no slot in the MBR whose type could be changed.
    EXPECT_FALSE(Partition_HideInMbr(*table, table->entries[1], kSector));

    // 22 entries end at 148 + 22 * 16 = 500 and fit in the sector; 23 would end at 516, past its
    // 512 bytes, so the label must be refused.
    StoreRecord(label, 138, LittleEndian<uint16_t>(23));
    image.Write(101, label);
    EXPECT_FALSE(image.Partitions());
}

TEST(PartitionTest, MutatedTablesReadOrFailSafely) {
    for (const bool gpt : {false, true}) {
        const Image image;
        gpt ? MakeGpt(image) : MakeMbr(image);
        // The MBR, the first logical record, and the GPT's header and the start of its array.
        const Bytes sound = image.Read(0, 64);
        // The first range ends at 446 + 66 = 512 and so takes in the four MBR entries and the
        // signature. The second is the 92 bytes of a GPT header, and the third holds the first
        // four GPT entries of 128 bytes.
        const std::vector<test::ByteRange> targets = {{446, 66}, {512, 92}, {1024, 512}};
        test::ForEachMutation(
            sound, 300,
            [&](const Bytes& damaged) {
                // Each round overwrites the damage of the one before. The backup GPT at the end of
                // the image is never touched, so a damaged first copy also leads to the fallback.
                image.Write(0, damaged);
                // Either outcome is accepted. When a table is returned, naming and hiding its
                // entries must cope with the damaged values; the hidden images are not written
                // back.
                if (std::optional<PartitionTable> table = image.Partitions()) {
                    for (const PartitionEntry& entry : table->entries) {
                        (void)Partition_GetTypeName(entry);
                        (void)Partition_HideInMbr(*table, entry, kSector);
                    }
                }
            },
            targets);
    }
}

class PartitionListTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
    void TearDown() override { ObjLib_Exit(); }
};

// Takes the path from a drive to the list shown for it: first a sound MBR, then a missing device,
// then tables with one entry at the limits of what is accepted.
TEST_F(PartitionListTest, DriveListSkipsContainersAndRefusesBogusTables) {
    const Image image;
    MakeMbr(image);
    const test::FakeDrive drive(image.path());
    DiskLibPartitionList list;
    ASSERT_TRUE(DeviceCreate_GetPartitionList(image.path(), &list).ok());
    EXPECT_EQ(list.devicePath, image.path());
    EXPECT_EQ(list.facts.facts.capacity, kImageSectors);
    std::vector<Place> places;
    for (const DiskLibPartitionListEntry& entry : list.entries) {
        places.push_back({entry.startSector, entry.length});
        EXPECT_FALSE(entry.selected);
    }
    // The extended partition at 18432 and the links between its records are left out; the three
    // logical partitions remain.
    EXPECT_THAT(places, ElementsAre(Place{2048, 8192}, Place{10240, 8192}, Place{20480, 4096}, Place{26624, 4096},
                                    Place{32768, 4096}));
    EXPECT_EQ(list.entries[3].typeName, "Linux swap");

    const test::TempDir elsewhere;
    // The new directory is empty, so the path names nothing.
    EXPECT_EQ(DeviceCreate_GetPartitionList(elsewhere / "none", &list), DiskLibError::InvalidDevice);

    // The image has 131072 sectors. From 2048, a length of 129024 ends exactly at the end of the
    // drive and is accepted; one sector more is refused, and so is a start at 131072. In the first
    // case only the boot byte is wrong: 0x01 is refused where 0x80 is taken.
    const struct {
        RawEntry entry;
        DiskLibError result;
    } bogus[] = {
        {{0x01, 0x83, 2048, 100}, DiskLibError::InvalidPartitionTable},
        {{0x80, 0x83, 2048, static_cast<uint32_t>(kImageSectors - 2048 + 1)}, DiskLibError::InvalidPartitionTable},
        {{0x80, 0x83, static_cast<uint32_t>(kImageSectors), 1}, DiskLibError::InvalidPartitionTable},
        {{0x80, 0x83, 2048, static_cast<uint32_t>(kImageSectors - 2048)}, kSuccess},
    };
    for (const auto& [entry, result] : bogus) {
        // RawTable fills the whole sector, so nothing of the earlier table is left in the MBR.
        image.Write(0, RawTable({entry}));
        EXPECT_EQ(DeviceCreate_GetPartitionList(image.path(), &list), result) << entry.start << " " << entry.length;
    }
}

TEST_F(PartitionListTest, DriveOfOtherSectorSizeIsRefused) {
    const Image image;
    MakeGpt(image);
    test::FakeDrive drive(image.path());
    // The table on the image is sound for sectors of 512 bytes. Only the size the drive reports
    // changes, so the refusal comes from that and not from the contents.
    drive.sectorSize = 4096;
    DiskLibPartitionList list;
    EXPECT_EQ(DeviceCreate_GetPartitionList(image.path(), &list), DiskLibError::InvalidDevice);
}

}  // namespace
}  // namespace morvantile
