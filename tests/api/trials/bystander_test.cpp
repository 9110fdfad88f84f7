// Every local operation over disks that name files not their own: those files stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <span>

#include "chain/chain/chain.h"
#include "disklib/features/block_track.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/rename.h"
#include "file/path.h"
#include "formats/parallels/parallels_images.h"
#include "morvantile/vm.h"
#include "support/bystander_trial.h"
#include "support/short_sleeps.h"
#include "support/tree_snapshot.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

// In sectors. CreateDisk is called with 1024 as its last argument where a layout may be split, so
// a split disk of 2048 sectors gets two extents, the second beginning at sector 1024. Writes at
// sectors 0 and 1500 therefore put data in both.
constexpr uint64_t kCapacity = 2048;
// Length in sectors of a flat extent laid out by hand. A tree with two such lines maps disk
// sectors 0 to 63 to the first file and 64 to 127 to the second, so a write of 8 sectors at 0
// stays inside the first.
constexpr uint64_t kFlatSectors = 64;

// Bytes that no other file of the trial holds, so that a copy of them shows.
Bytes Pattern(uint64_t sectors, uint8_t seed) {
    Random random(seed);
    return random.Data(sectors * kSectorSize);
}

// "<folder>/<name>.pelk" over "<name>-flat.pelk" beside it; `extra` lines go at the end, where a header field takes
// the place of the usual one.
void WriteFlat(const TempDir& dir, const std::string& folder, const std::string& name, ByteView content,
               const std::string& extra = "") {
    std::string text = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=ffffffff\n";
    // The check is a plain text search in extra, so that the descriptor ends up with a single
    // createType line. With FlatTree's createType="twoGbMaxExtentFlat" the default is left out,
    // and the field then stands after the ddb entries at the end of the file.
    if (extra.find("createType=") == std::string::npos) {
        text += "createType=\"monolithicFlat\"\n";
    }
    // The length comes from the content, which has to be whole sectors because the division drops
    // a remainder. 64 sectors under the name other give the line RW 64 FLAT "other-flat.pelk" 0.
    // The extent is named without a folder, so it is looked up beside the descriptor, wherever
    // that lies.
    text += "RW " + std::to_string(content.size() / kSectorSize) + " FLAT \"" + name + "-flat.pelk\" 0\n";
    WriteFile(dir / (folder + "/" + name + "-flat.pelk"), content);
    // The empty line before the first ddb entry matters to callers that add an extent line later:
    // they search for a newline followed by "ddb." and insert one character after it, which lands
    // right before ddb.adapterType.
    WriteFile(dir / (folder + "/" + name + ".pelk"), text + "\nddb.adapterType = \"lsilogic\"\n" + extra);
}

// The target is stored as given and need not exist. A relative one is resolved from the folder of
// the link, not from the working directory: "../out/none" at d/dangling means out/none under the
// trial's folder. The ASSERT ends this helper alone, and the caller goes on after a failure.
void Symlink(const std::string& target, const std::string& link) {
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    ASSERT_FALSE(error) << link;
}

// The files around every disk of the trial: another disk and an unrelated file beside it, a file and a whole disk in
// another folder, links to that file and to nothing, and a disk flagged as a digest that belongs to no one here.
void LayOutBystanders(const TempDir& dir) {
    // The folders come first because the files and links below, and the trees made afterwards, are
    // placed straight into them. The disk of most trees lives in d, e holds a disk that is reached
    // by a link from d, f takes a rename to another folder, and out holds files that belong to
    // others.
    for (const char* folder : {"d", "e", "f", "out"}) {
        std::filesystem::create_directory(dir / folder);
    }
    WriteFlat(dir, "d", "other", Pattern(kFlatSectors, 0x30));
    WriteFile(dir / "d/note.txt", std::string(200, 'n'));
    // The neighbour's name plus a suffix: an operation that derived a scratch file's name from
    // note.txt in this way would overwrite or remove this file, and the change would show.
    WriteFile(dir / "d/note.txt-tmp", std::string(200, 't'));
    WriteFile(dir / "out/victim.bin", Pattern(kFlatSectors, 0x50));
    WriteFlat(dir, "out", "v", Pattern(kFlatSectors, 0x60));
    WriteFlat(dir, "out", "vd", Bytes(kFlatSectors * kSectorSize, 0), "ddb.isDigest = \"true\"\n");
    // The rest of this digest's extent is zeros, so its first sector gets a pattern: clearing or
    // rebuilding the start of the file then leaves a visible difference, which a file of zeros
    // alone would hide.
    PatchFile(dir / "out/vd-flat.pelk", 0, Pattern(1, 0x70));
    // Flagged as a digest like out/vd.pelk, but placed in the disk's own folder, so that neither
    // the flag nor the folder is enough to tell that it belongs to the disk that names it.
    WriteFlat(dir, "d", "theirs-digest", Pattern(kFlatSectors, 0x78), "ddb.isDigest = \"true\"\n");
    Symlink("../out/victim.bin", dir / "d/link-out");
    // Nothing exists at out/none. Opening the link for creation would make that file outside the
    // disk's folder, so a stray new file there betrays a write through the link.
    Symlink("../out/none", dir / "d/dangling");
    Symlink("../out/vd.pelk", dir / "d/link-digest.pelk");
}

// Reads the whole file and writes it back with the text at its end, so the file must not be open
// as a disk meanwhile. For a descriptor, the added lines land after its last ddb entry.
void AppendText(const std::string& path, const std::string& text) {
    WriteFile(path, ReadText(path) + text);
}

// What a tree holds beyond the bystanders: the disk, and what its descriptor says.
struct Tree {
    // Rows joins this with the operation's name to form the test's name. The FlatTree calls nested
    // in other trees pass an empty one, because just their make is used.
    const char* name;
    // Runs when the trial is prepared, after LayOutBystanders, so it can count on the folders d,
    // e, f and out and may refer to the bystanders' files by name.
    std::function<void(const TempDir& dir)> make;
    // Name patterns, relative to the trial's folder, of the files that belong to the disk. The
    // default takes in d/disk.pelk and d/disk-s001.pelk, but also d/disk-2.pelk, so a tree with a
    // neighbour of such a name must give a narrower list or the neighbour would count as the
    // disk's own.
    std::vector<std::string> own = {"d/disk*"};
    // Files outside the disk's own that it maps as extents or storages, and may therefore read but
    // not change. Being named as a tracking file, sidecar or digest does not put a file here:
    // those trees leave the list empty.
    std::vector<std::string> read = {};
    // The path, relative to the trial's folder, that is handed to the operations. It differs where
    // the disk is opened by a link or by a storage file.
    const char* disk = "d/disk.pelk";
};

// A split sparse disk with data, made through the exports, whose descriptor gets `lines`.
Tree SparseTree(const char* name, std::function<std::string(const TempDir& dir)> lines) {
    return {name, [=](const TempDir& dir) {
                const std::string path = dir / "d/disk.pelk";
                // A split layout keeps its descriptor as a text file of its own, which is what
                // lets the lines be appended at the end. The ASSERT leaves this lambda alone, so
                // the rest of the preparation is skipped but the trial is not stopped from here.
                ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, path, kCapacity, 128, 1024), 0);
                {
                    // The block closes the disk before its descriptor is edited as text. The two
                    // writes cover sectors 0 to 299 and 1500 to 1699, one in each extent of 1024
                    // sectors, so both extent files hold data that an operation has to carry
                    // along.
                    const Disk disk(path);
                    ASSERT_EQ(disk.Write(0, Pattern(300, 0x10)), 0);
                    ASSERT_EQ(disk.Write(1500, Pattern(200, 0x18)), 0);
                }
                // The callback runs here and not when the tree is listed, so it can create further
                // files beside a disk that is already complete, and return a line that names them.
                AppendText(path, lines(dir));
            }};
}

// A string literal picks this overload because it cannot be called, and a lambda picks the other
// because it does not convert to a string. The text is held by value in the lambda, as the tree
// outlives the argument.
Tree SparseTree(const char* name, const std::string& lines) {
    return SparseTree(name, [=](const TempDir&) { return lines; });
}

// A split flat disk laid out by hand whose second extent line names `extent`.
Tree FlatTree(const char* name, std::function<std::string(const TempDir& dir)> extent, std::vector<std::string> read) {
    return {name,
            [=](const TempDir& dir) {
                // Writes the descriptor together with the disk's first extent, disk-flat.pelk,
                // under a createType that allows several extents in place of the usual one.
                WriteFlat(dir, "d", "disk", Pattern(kFlatSectors, 0x20), "createType=\"twoGbMaxExtentFlat\"\n");
                const std::string path = dir / "d/disk.pelk";
                std::string text = ReadText(path);
                // The second extent starts at offset 0 of the named file and gives disk sectors 64
                // to 127. For other-flat.pelk the line reads RW 64 FLAT "other-flat.pelk" 0: it is
                // marked writable, so the line itself does not protect the bystander.
                const std::string line = "RW " + std::to_string(kFlatSectors) + " FLAT \"" + extent(dir) + "\" 0\n";
                // The match is on the newline of the empty line before the ddb entries, and one
                // past it is the first character of the first entry. The new line thus goes after
                // the first extent's line, which keeps the order that decides which disk sectors
                // each file holds.
                text.insert(text.find("\nddb.") + 1, line);
                WriteFile(path, text);
            },
            {"d/disk*"},
            std::move(read)};
}

// Declared ahead of its definition because MakeTrackedDisk, which the trees use, needs it.
void WithLeaf(const std::string& path, OpenFlags flags, const std::function<void(DiskLibHandle&)>& work);

// A monolithic sparse disk at `path` with data and change tracking on, whose tracking file is `tracking`.
void MakeTrackedDisk(const std::string& path, const std::string& tracking) {
    EXPECT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, kCapacity), 0);
    // WithLeaf has closed the disk by the time it is opened again below, so the write goes through
    // an open that finds tracking already turned on.
    WithLeaf(path, OpenFlag::Lock, [](DiskLibHandle& disk) { EXPECT_TRUE(DiskLib_BlockTrackSetFileName(disk).ok()); });
    {
        const Disk disk(path);
        EXPECT_EQ(disk.Write(0, Pattern(8, 0x3c)), 0);
    }
    // WithLeaf does nothing when the open fails, so the file's existence is what proves that
    // tracking was turned on and that the library chose the name the caller expects.
    EXPECT_TRUE(std::filesystem::exists(tracking));
}

// `tree` beside another disk "d/disk" of another extension, or none: the disk's own files are those of "d/disk.pelk".
Tree SameBaseTree(Tree tree) {
    // The default d/disk* would also claim the other disk's files. These patterns tie the names to
    // the extension: d/disk-ctk.pelk matches, while d/disk, d/disk.raw, d/disk-ctk.raw and
    // d/disk-digest.raw match none of them and so remain bystanders.
    tree.own = {"d/disk.pelk*",  "d/disk-s*",     "d/disk-ctk.pelk*", "d/disk-digest.pelk*",
                "d/disk-*.hulv", "d/disk-r1-s0*", "d/disk-r2-s0*"};
    return tree;
}

// Builds descriptions and touches no file: the disks are made when a row's prepare calls make. The
// trees go from descriptor entries that name foreign tracking files, sidecars and digests, through
// flat extents that are someone else's file, to disks reached by a link. A new tree is run against
// each entry of Operations without further wiring.
std::vector<Tree> Trees() {
    return {
        SparseTree("plain", ""),
        SparseTree("trackingNamesOtherExtent", "changeTrackPath=\"other-flat.pelk\"\n"),
        SparseTree("trackingNamesUnrelatedFile", "changeTrackPath=\"note.txt\"\n"),
        SparseTree("trackingNamesLink", "changeTrackPath=\"link-out\"\n"),
        SparseTree("trackingNamesDanglingLink", "changeTrackPath=\"dangling\"\n"),
        SparseTree("sidecarsNameBystanders",
                   "ddb.sidecars = \"a,other-flat.pelk;b,note.txt;c,../out/victim.bin;e,link-out\"\n"),
        SparseTree("sidecarsNameOtherDisksSidecar",
                   [](const TempDir& dir) {
                       // The name is the one the library derives for d/other.pelk with the key a,
                       // so the file has the form of a real sidecar, just not of this disk. The
                       // entry is the key, a comma and the name without its folder, which places
                       // it beside the descriptor that lists it.
                       const std::string sidecar = *DiskLibSidecarMakeFileName(dir / "d/other.pelk", "a");
                       WriteFile(sidecar, Pattern(kFlatSectors, 0x38));
                       return "ddb.sidecars = \"a," + File_GetDirAndBase(sidecar).base + "\"\n";
                   }),
        // Another disk's own tracking file, which carries the tracking header.
        SparseTree("trackingNamesOtherDisksTrackingFile",
                   [](const TempDir& dir) {
                       // A file of the right kind, made by the library for a neighbour: its header
                       // looks as a tracking file's should, so a check of contents alone would
                       // take it for this disk's.
                       MakeTrackedDisk(dir / "d/sib.pelk", dir / "d/sib-ctk.pelk");
                       return std::string("changeTrackPath=\"sib-ctk.pelk\"\n");
                   }),
        // The tracking file of a disk of this one's base name and another extension, or none: derived names keep
        // their disk's extension.
        SameBaseTree(SparseTree("trackingNamesSameBaseOtherExtensionsTrackingFile",
                                [](const TempDir& dir) {
                                    MakeTrackedDisk(dir / "d/disk.raw", dir / "d/disk-ctk.raw");
                                    return std::string("changeTrackPath=\"disk-ctk.raw\"\n");
                                })),
        SameBaseTree(SparseTree("trackingNamesSameBaseNoExtensionsTrackingFile",
                                [](const TempDir& dir) {
                                    MakeTrackedDisk(dir / "d/disk", dir / "d/disk-ctk");
                                    return std::string("changeTrackPath=\"disk-ctk\"\n");
                                })),
        SameBaseTree(SparseTree(
            "digestNamesSameBaseOtherExtensionsDigest",
            [](const TempDir& dir) {
                const std::string other = dir / "d/disk.raw";
                EXPECT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, other, kCapacity), 0);
                // The digest has to be large enough for the disk's capacity. It is asked for in
                // sectors, as WriteFlat derives the extent line's length from the content's size.
                const uint64_t sectors = DigestLib_FileGetSizeNeeded(nullptr, kCapacity);
                WriteFlat(dir, "d", "raw-digest", Bytes(sectors * kSectorSize, 0), "ddb.isDigest = \"true\"\n");
                // WriteFlat gives its descriptor the extension pelk, so the digest is written as
                // raw-digest and then its descriptor is renamed. The text still names
                // raw-digest-flat.pelk, which stays where it is, and the digest keeps its data.
                std::filesystem::rename(dir / "d/raw-digest.pelk", dir / "d/disk-digest.raw");
                {
                    // The entries that attach the digest are set in one open and the disk is
                    // closed. The write below comes from a new open that finds them in place.
                    // SetDBValue takes the keys without the ddb. prefix that they carry in the
                    // descriptor's text.
                    const Disk disk(other);
                    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestFilename", "disk-digest.raw"), 0);
                    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestType", "file"), 0);
                }
                {
                    const Disk disk(other);
                    EXPECT_EQ(disk.Write(0, Pattern(8, 0x3d)), 0);
                }
                // Makes sure that the write has turned the zeros into a digest with its marking.
                // Without it the tree would test a plain file under a digest's name, which is an
                // easier case.
                EXPECT_TRUE(DiskLib_CarriesCompanionMagic(DiskCompanion::Digest, dir / "d/disk-digest.raw"));
                return std::string("ddb.digestFilename = \"disk-digest.raw\"\nddb.digestType = \"file\"\n");
            })),
        // The sidecar of a disk beside this one whose name has another extension: its derived name does not say it.
        SparseTree("sidecarsNameOtherExtensionsSidecar",
                   [](const TempDir& dir) {
                       WriteFlat(dir, "d", "sib", Pattern(kFlatSectors, 0x3a));
                       // Only the descriptor changes its name. Its extent line still says
                       // sib-flat.pelk, so the neighbour remains a disk that can be opened.
                       std::filesystem::rename(dir / "d/sib.pelk", dir / "d/sib.dsk");
                       const std::string sidecar = *DiskLibSidecarMakeFileName(dir / "d/sib.dsk", "a");
                       WriteFile(sidecar, Pattern(kFlatSectors, 0x3b));
                       // The same entry goes into both descriptors: sib.dsk has it as the owner of
                       // the sidecar, and disk.pelk gets it through the return value. The claim in
                       // the second one must not let an operation take the file from the first.
                       const std::string entry = "ddb.sidecars = \"a," + File_GetDirAndBase(sidecar).base + "\"\n";
                       AppendText(dir / "d/sib.dsk", entry);
                       return entry;
                   }),
        // A link under the name that the disk derives for its sidecar, to a file elsewhere.
        SparseTree("sidecarIsLinkAtItsDerivedName",
                   [](const TempDir& dir) {
                       // The link's own name fits d/disk*, so the link may be removed or moved
                       // with the disk. The file behind it, out/victim.bin, is in neither list and
                       // has to keep its bytes.
                       const std::string sidecar = *DiskLibSidecarMakeFileName(dir / "d/disk.pelk", "a");
                       Symlink("../out/victim.bin", sidecar);
                       return "ddb.sidecars = \"a," + File_GetDirAndBase(sidecar).base + "\"\n";
                   }),
        SparseTree("digestNamesOtherDisk", "ddb.digestFilename = \"other.pelk\"\nddb.digestType = \"file\"\n"),
        SparseTree("digestNamesAnothersDigest",
                   "ddb.digestFilename = \"theirs-digest.pelk\"\nddb.digestType = \"file\"\n"),
        SparseTree("digestNamesFullPath",
                   [](const TempDir& dir) {
                       return "ddb.digestFilename = \"" + (dir / "out/vd.pelk") + "\"\nddb.digestType = \"file\"\n";
                   }),
        SparseTree("digestNamesLink", "ddb.digestFilename = \"link-digest.pelk\"\nddb.digestType = \"file\"\n"),
        FlatTree("extentIsOtherDescriptor", [](const TempDir&) { return "other.pelk"; }, {"d/other.pelk"}),
        FlatTree("extentIsOtherExtent", [](const TempDir&) { return "other-flat.pelk"; }, {"d/other-flat.pelk"}),
        FlatTree("extentInOtherFolder", [](const TempDir&) { return "../out/victim.bin"; }, {"out/victim.bin"}),
        FlatTree("extentIsWholeDiskElsewhere", [](const TempDir&) { return "../out/v.pelk"; }, {"out/v.pelk"}),
        FlatTree("extentByFullPath", [](const TempDir& dir) { return dir / "out/victim.bin"; }, {"out/victim.bin"}),
        {
            .name = "extentIsSiblingDisksExtent",
            .make =
                [](const TempDir& dir) {
                    // The neighbour's name starts with this disk's name and a dash, so its extent,
                    // d/disk-2-flat.pelk, would match d/disk*. The list below leaves it out:
                    // d/disk.* takes in disk.pelk but not disk-2.pelk. The nested FlatTree lends
                    // its make alone, and its own and read lists are not used.
                    WriteFlat(dir, "d", "disk-2", Pattern(kFlatSectors, 0x34));
                    FlatTree("", [](const TempDir&) { return "disk-2-flat.pelk"; }, {}).make(dir);
                },
            .own = {"d/disk.*", "d/disk-flat*", "d/disk-ctk*", "d/disk-digest*", "d/disk-r1-s0*", "d/disk-r2-s0*"},
            .read = {"d/disk-2-flat.pelk"},
        },
        {
            .name = "extentIsSiblingDisksDescriptor",
            .make =
                [](const TempDir& dir) {
                    // Here the extent line names the neighbour's descriptor, so deleting or moving
                    // what the line names would leave d/disk-2-flat.pelk without the text that
                    // describes it.
                    WriteFlat(dir, "d", "disk-2", Pattern(kFlatSectors, 0x34));
                    FlatTree("", [](const TempDir&) { return "disk-2.pelk"; }, {}).make(dir);
                },
            .own = {"d/disk.*", "d/disk-flat*", "d/disk-ctk*", "d/disk-digest*", "d/disk-r1-s0*", "d/disk-r2-s0*"},
            .read = {"d/disk-2.pelk"},
        },
        // A disk beside this one whose name is this one's and a suffix that an extent's name may carry: its files are
        // its own.
        {
            .name = "extentIsReplicaSiblingsExtent",
            .make =
                [](const TempDir& dir) {
                    WriteFlat(dir, "d", "disk-r1", Pattern(kFlatSectors, 0x35));
                    FlatTree("", [](const TempDir&) { return "disk-r1-flat.pelk"; }, {}).make(dir);
                },
            .own = {"d/disk.*", "d/disk-flat*", "d/disk-ctk*", "d/disk-digest*", "d/disk-r1-s0*", "d/disk-r2-s0*"},
            .read = {"d/disk-r1-flat.pelk"},
        },
        {
            .name = "extentIsSiblingDiskNamedLikeAnExtent",
            .make =
                [](const TempDir& dir) {
                    // The neighbour is a whole sparse disk in one file whose name reads like an
                    // extent of a split disk. The pattern d/disk-s*, which SameBaseTree allows, is
                    // therefore absent from the list below, so the file counts as foreign although
                    // its name fits.
                    EXPECT_EQ(
                        CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "d/disk-s1.pelk", kCapacity), 0);
                    FlatTree("", [](const TempDir&) { return "disk-s1.pelk"; }, {}).make(dir);
                },
            .own = {"d/disk.*", "d/disk-flat*", "d/disk-ctk*", "d/disk-digest*", "d/disk-r1-s0*", "d/disk-r2-s0*"},
            .read = {"d/disk-s1.pelk"},
        },
        {
            .name = "extentThroughFolderLink",
            .make =
                [](const TempDir& dir) {
                    // d/sub is a link to out/deep, so the file system resolves sub/.. to out and
                    // the extent to out/disk-f002.pelk. Folding the path as text would give
                    // d/disk-f002.pelk instead, which looks like an extent of this disk in its own
                    // folder.
                    std::filesystem::create_directory(dir / "out/deep");
                    WriteFile(dir / "out/disk-f002.pelk", Pattern(kFlatSectors, 0x54));
                    Symlink("../out/deep", dir / "d/sub");
                    FlatTree("", [](const TempDir&) { return "sub/../disk-f002.pelk"; }, {}).make(dir);
                },
            .read = {"out/disk-f002.pelk"},
        },
        {
            .name = "extentWithBackslashes",
            .make =
                [](const TempDir& dir) {
                    // With backslashes read as separators, the name goes from d into disk-a, up
                    // twice, and on to out/victim.bin. The folder has to exist for that path to
                    // resolve. The name also begins with the disk's own name and a dash, so a
                    // comparison of prefixes would accept it.
                    std::filesystem::create_directory(dir / "d/disk-a");
                    FlatTree("", [](const TempDir&) { return "disk-a\\..\\..\\out\\victim.bin"; }, {}).make(dir);
                },
            .read = {"out/victim.bin"},
        },
        {
            .name = "ownDigestChildDigestIsDanglingLink",
            .make =
                [](const TempDir& dir) {
                    const std::string path = dir / "d/disk.pelk";
                    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, kCapacity), 0);
                    const uint64_t sectors = DigestLib_FileGetSizeNeeded(nullptr, kCapacity);
                    // This digest really is the disk's own: it bears the disk's name, the digest
                    // flag and a size fit for the capacity.
                    WriteFlat(dir, "d", "disk-digest", Bytes(sectors * kSectorSize, 0), "ddb.isDigest = \"true\"\n");
                    // The child operation makes d/child.pelk, and this is the name a digest of
                    // that child would have. Creating it through the link would bring
                    // out/made-by-child into being, outside the names that Rows allows to appear.
                    Symlink("../out/made-by-child", dir / "d/child-digest.pelk");
                    const Disk disk(path);
                    ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestFilename", "disk-digest.pelk"), 0);
                    ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestType", "file"), 0);
                },
        },
        SparseTree("machineDictionaryIsDanglingLink",
                   [](const TempDir& dir) {
                       // A machine's configuration beside the disk, with the disk attached at
                       // scsi0:0, so that an operation which looks for the machine around a disk
                       // finds one.
                       WriteFile(dir / "d/vm.quib",
                                 "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.pelk\"\n");
                       // The same base name as the configuration with another ending, leading
                       // nowhere. A file created through it would show up as out/made-by-check.
                       // The disk itself needs no extra line, hence the empty string returned.
                       Symlink("../out/made-by-check", dir / "d/vm.kwof");
                       return "";
                   }),
        {
            .name = "parallelsStorageInOtherFolder",
            .make =
                [](const TempDir& dir) {
                    constexpr std::string_view kGuid = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
                    constexpr uint32_t kStorage = kFlatSectors;
                    std::filesystem::create_directory(dir / "d/image");
                    // Two storages of 64 sectors make an image of 128: first.hds holds sectors 0
                    // to 63, and out/victim.bin holds 64 to 127, reached by going up twice from
                    // d/image. The descriptor is XML here, so the image tests the same rule
                    // outside the library's own text format.
                    WriteFile(dir / "d/image/first.hds", Pattern(kFlatSectors, 0x24));
                    WriteFile(
                        dir / "d/image/DiskDescriptor.xml",
                        MakeDiskDescriptor(
                            2 * kStorage, 0, {{std::string(kGuid), std::string(kNoParent)}},
                            {{0, kStorage, 16, {{std::string(kGuid), "Plain", "first.hds"}}},
                             {kStorage, 2 * kStorage, 16, {{std::string(kGuid), "Plain", "../../out/victim.bin"}}}}));
                },
            .own = {"d/image/*"},
            .read = {"out/victim.bin"},
            .disk = "d/image/first.hds",
        },
        // The disk's own sidecar, under its derived name, is a link to a file elsewhere.
        {
            .name = "diskReachedThroughLink",
            .make =
                [](const TempDir& dir) {
                    WriteFlat(dir, "e", "real", Pattern(kFlatSectors, 0x20));
                    // A decoy. The descriptor in e names real-flat.pelk without a folder, and
                    // resolving that from the link's folder would find this file instead of
                    // e/real-flat.pelk. The two have different patterns, so a mix-up shows, and
                    // this one is not in the disk's own list.
                    WriteFile(dir / "d/real-flat.pelk", Pattern(kFlatSectors, 0x28));
                    Symlink("../e/real.pelk", dir / "d/alias.pelk");
                },
            .own = {"e/real*", "d/alias*"},
            .disk = "d/alias.pelk",
        },
        // The disk, tracked, is reached through a link of its own name in another folder, where files of other
        // contents lie at the names that the link's folder would give its tracking file, digest and sidecar: the
        // disk's companions are beside its descriptor, and those files are no one's.
        {
            .name = "diskReachedThroughLinkBesideFilesAtItsCompanionsNames",
            .make =
                [](const TempDir& dir) {
                    // The link is listed by its exact name, d/disk.pelk, so the three files
                    // written around it do not count as the disk's own.
                    MakeTrackedDisk(dir / "e/disk.pelk", dir / "e/disk-ctk.pelk");
                    Symlink("../e/disk.pelk", dir / "d/disk.pelk");
                    WriteFile(dir / "d/disk-ctk.pelk", std::string(600, 'c'));
                    WriteFile(dir / "d/disk-digest.pelk", std::string(600, 'g'));
                    WriteFile(*DiskLibSidecarMakeFileName(dir / "d/disk.pelk", "filter"), std::string(600, 's'));
                },
            .own = {"e/disk*", "d/disk.pelk"},
        },
    };
}

// The parent is opened without I/O, as creating a child needs its description and not its data.
// Failures are dropped on purpose of the trials: a refused child is a valid outcome, and a caller
// that needs the child finds out when it opens it. The request is read after the call that fills
// it has succeeded.
void MakeChildOf(const std::string& parent, const std::string& child) {
    const Disk disk(parent, MORVANTILE_DISKLIB_OPEN_NOIO);
    MorvantileDiskLibCreateParam request;
    if (disk.error() == 0 && Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), child.c_str(), &request) == 0) {
        (void)Morvantile_DiskLib_CreateChild(disk.handle(), &request, nullptr, nullptr);
    }
}

// Runs work on the open disk and closes it before returning, so a following open does not meet
// this one's lock. When the open fails, work is not called and nothing is reported. A caller that
// depends on the effect has to check for it, as MakeTrackedDisk does.
void WithLeaf(const std::string& path, OpenFlags flags, const std::function<void(DiskLibHandle&)>& work) {
    DiskLibHandlePtr disk;
    if (DiskLib_Open(path, flags, nullptr, &disk).ok()) {
        work(*disk);
        (void)disk->Close();
    }
}

struct Operation {
    const char* name;
    // Gets the trial's folder and the full path of the tree's disk. Results inside are cast to
    // void because the trial is about the files around the disk: an operation may succeed or
    // refuse, as long as the bystanders keep their contents.
    std::function<void(const TempDir& dir, const std::string& disk)> run;
};

// New files that an operation makes must bear one of the names that Rows adds to the own list:
// child, clone or moved in d, moved in f, or src at the top. An output under another name would
// look like a change to a foreign file.
std::vector<Operation> Operations() {
    return {
        {"openWritable",
         [](const TempDir&, const std::string& path) {
             const Disk disk(path);
             (void)disk.Write(0, Pattern(8, 0x90));
         }},
        {"openReadOnly",
         [](const TempDir&, const std::string& path) {
             const Disk disk(path, kOpenReadOnly);
             Bytes data(8 * kSectorSize);
             (void)disk.Read(0, data);
         }},
        {"openWithoutIo",
         [](const TempDir&, const std::string& path) { const Disk disk(path, MORVANTILE_DISKLIB_OPEN_NOIO); }},
        {"child",
         [](const TempDir& dir, const std::string& path) {
             MakeChildOf(path, dir / "d/child.pelk");
             // The child is opened and written after MakeChildOf has closed the parent, so the
             // whole chain, including the extents that the parent merely names, is opened on
             // behalf of a writable child.
             const Disk child(dir / "d/child.pelk");
             (void)child.Write(0, Pattern(8, 0x91));
         }},
        {"clone",
         [](const TempDir& dir, const std::string& path) {
             const Disk source(path, kOpenReadOnly);
             const std::string clone = dir / "d/clone.pelk";
             MorvantileDiskLibCreateParam request;
             // The parameters are used if both the open and the call that fills them succeeded.
             // The clone is a single sparse file, so it has no extent names that could meet the
             // tree's files.
             if (source.error() == 0 &&
                 Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM, clone.c_str(),
                                                     MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                                                     MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                                                     MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request) == 0) {
                 (void)Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr);
             }
         }},
        {"combine",
         [](const TempDir& dir, const std::string& path) {
             // The child gives the chain a second link to combine with. It is opened with access
             // to the parent kept, as combining writes into the parent's side of the chain, where
             // the foreign extents are.
             MakeChildOf(path, dir / "d/child.pelk");
             WithLeaf(dir / "d/child.pelk", OpenFlag::Lock | OpenFlag::Parent | OpenFlag::KeepParentAccess,
                      [](DiskLibHandle& disk) {
                          (void)Combine(disk.chain(), {0, 2});
                      });
         }},
        {"attach",
         [](const TempDir& dir, const std::string& path) {
             MakeChildOf(path, dir / "d/child.pelk");
             // The child is opened alone, without its parent, since joining the two is what the
             // call below does with a parent that has a handle of its own.
             const Disk child(dir / "d/child.pelk", kOpenAlone);
             const Disk parent(path, kOpenReadOnly);
             (void)Morvantile_DiskLib_Attach(child.handle(), parent.handle());
         }},
        {"renameInFolder", [](const TempDir& dir,
                              const std::string& path) { (void)DiskLib_Rename(path, dir / "d/moved.pelk", nullptr); }},
        {"renameAcrossFolders",
         [](const TempDir& dir, const std::string& path) {
             (void)DiskLib_Rename(path, dir / "f/moved.pelk", nullptr);
         }},
        {"unlink",
         [](const TempDir&, const std::string& path) { (void)Morvantile_DiskLib_Unlink(path.c_str(), nullptr); }},
        {"setEntry",
         [](const TempDir&, const std::string& path) {
             const Disk disk(path);
             (void)Morvantile_DiskLib_SetDBValue(disk.handle(), "trial.entry", "set");
         }},
        {"shrink",
         [](const TempDir&, const std::string& path) {
             WithLeaf(path, OpenFlag::Lock,
                      [](DiskLibHandle& disk) { (void)disk.chain().leaf().Shrink({}, ShrinkMode::Default, ""); });
         }},
        {"defragment",
         [](const TempDir&, const std::string& path) {
             WithLeaf(path, OpenFlag::Lock, [](DiskLibHandle& disk) {
                 DiskLibProgress progress;
                 (void)disk.chain().leaf().Defragment(progress, "");
             });
         }},
        {"trackingOn",
         [](const TempDir&, const std::string& path) {
             // Tracking is turned on under a locked open that ends here. The write that follows
             // goes through a new open, so the tracking file that the disk names is in use when
             // data changes.
             WithLeaf(path, OpenFlag::Lock, [](DiskLibHandle& disk) { (void)DiskLib_BlockTrackSetFileName(disk); });
             const Disk disk(path);
             (void)disk.Write(0, Pattern(8, 0x92));
         }},
        {"trackingOff",
         [](const TempDir&, const std::string& path) {
             WithLeaf(path, OpenFlag::Lock,
                      [](DiskLibHandle& disk) { (void)DiskLibBlockTrackStop(disk, BlockTrackStop::Stop); });
         }},
        // A disk of another folder replaces the tree's disk, whose files and companions then go.
        {"overwriteByCopy",
         [](const TempDir& dir, const std::string& path) {
             // The replacing disk lies in a folder of its own, which Rows allows through src*, so
             // that it adds nothing to the folder of the disk it replaces.
             std::filesystem::create_directory(dir / "src");
             (void)CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "src/s.pelk", kCapacity);
             (void)TrialSession(true).Copy(dir / "src/s.pelk", path, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE);
         }},
        {"overwriteByGet",
         [](const TempDir& dir, const std::string& path) {
             std::filesystem::create_directory(dir / "src");
             (void)CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "src/s.pelk", kCapacity);
             // The get depends on the upload: without a disk in the store there is nothing that
             // could replace the local one. The overwrite flag is passed to the get alone, as it
             // is the local side that is taken.
             if (TrialSession().Put(dir / "src/s.pelk", "/store/replacing.pelk", MORVANTILE_ZEVK_DISK)) {
                 (void)TrialSession().Get("/store/replacing.pelk", path, MORVANTILE_ZEVK_DISK,
                                          MORVANTILE_ZEVK_OVERWRITE);
             }
         }},
        {"mountSafety",
         [](const TempDir&, const std::string& path) { (void)Morvantile_Snapshot_IsDiskMountSafe(path.c_str()); }},
    };
}

// Crosses the trees with the operations and then adds rows that need a preparation of their own:
// creations over links, children and clones whose names are taken, and one write into a second
// storage. It only assembles values and lambdas. File and disk work waits until a row's prepare
// and run are called.
std::vector<BystanderRow> Rows() {
    std::vector<BystanderRow> rows;
    for (const Tree& tree : Trees()) {
        for (const Operation& operation : Operations()) {
            std::vector<std::string> own = tree.own;
            // The operations' outputs are allowed for each row, whatever its operation, which
            // keeps the two lists independent of each other.
            own.insert(own.end(), {"d/child*", "d/clone*", "d/moved*", "f/moved*", "src*"});
            // The lambdas copy make, run and the disk's path out of the tree and the operation.
            // Both come from temporary vectors that are gone when the rows are used, so a captured
            // reference would dangle.
            rows.push_back({
                .name = std::string(tree.name) + "_" + operation.name,
                .prepare =
                    [make = tree.make](const TempDir& dir) {
                        // The bystanders are laid out first because make may link to them or place
                        // files in their folders.
                        LayOutBystanders(dir);
                        make(dir);
                    },
                .run = [run = operation.run,
                        disk = std::string(tree.disk)](const TempDir& dir) { run(dir, dir / disk); },
                .own = std::move(own),
                .read = tree.read,
            });
        }
    }
    // A new disk whose files' names are links to nothing outside its folder.
    const struct {
        const char* name;
        MorvantileDiskLibCreateType type;
        // The name in d that is taken by a link before the disk is made. It is a file that the
        // creation itself would write: the descriptor, an extent such as new-s001.pelk, or, in the
        // last row, the tracking file that is made after the disk.
        const char* link;
    } creates[] = {
        {"createSparseOverDanglingLink", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "new.pelk"},
        {"createDescriptorOverDanglingLink", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, "new.pelk"},
        {"createFlatOverDanglingLink", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, "new-flat.pelk"},
        {"createSplitSparseOverDanglingLink", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "new-s001.pelk"},
        {"createSplitFlatOverDanglingLink", MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, "new-f001.pelk"},
        {"trackingOnOverDanglingLink", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "new-ctk.pelk"},
    };
    for (const auto& [name, type, link] : creates) {
        rows.push_back({
            .name = name,
            .prepare =
                [link = std::string(link)](const TempDir& dir) {
                    LayOutBystanders(dir);
                    // Nothing exists at out/made. Creating any of the disk's files through the
                    // link would make it appear outside d/new*, where the row does not allow a
                    // change.
                    Symlink("../out/made", dir / ("d/" + link));
                },
            .run =
                [type = type](const TempDir& dir) {
                    const std::string path = dir / "d/new.pelk";
                    (void)CreateDisk(type, path, kCapacity, 128, 1024);
                    // Runs even if the creation was refused, in which case WithLeaf finds no disk
                    // to open. In the row for new-ctk.pelk the disk is made first, and this is the
                    // step that meets the link.
                    WithLeaf(path, OpenFlag::Lock,
                             [](DiskLibHandle& disk) { (void)DiskLib_BlockTrackSetFileName(disk); });
                    const Disk disk(path);
                    (void)disk.Write(0, Pattern(8, 0x95));
                },
            .own = {"d/new*"},
        });
    }
    // A child or clone whose sidecar's name is taken by a file or a link that is not the disk's.
    for (const bool child : {true, false}) {
        // Gives four rows: a child and a clone, each with the sidecar's name held by a file and by
        // a link.
        for (const bool link : {false, true}) {
            rows.push_back({
                .name = std::string(child ? "child" : "clone") + "OverTakenSidecarName" + (link ? "Link" : "File"),
                .prepare =
                    [link](const TempDir& dir) {
                        LayOutBystanders(dir);
                        const std::string path = dir / "d/disk.pelk";
                        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, kCapacity), 0);
                        const std::string sidecar = *DiskLibSidecarMakeFileName(path, "a");
                        // The source disk gets a sidecar under the name the library derives for
                        // it, and the entry below refers to it. Making a child or a clone then has
                        // a sidecar to deal with.
                        WriteFile(sidecar, Pattern(16, 0x3d));
                        {
                            const Disk disk(path);
                            ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "sidecars",
                                                                    ("a," + File_GetDirAndBase(sidecar).base).c_str()),
                                      0);
                        }
                        // The name that the same key gives for the new disk, which is where its
                        // own sidecar would go. It does not begin with new.pelk, so the pattern
                        // d/new.pelk* leaves it out: what stands there belongs to someone else and
                        // must survive.
                        const std::string taken = *DiskLibSidecarMakeFileName(dir / "d/new.pelk", "a");
                        if (link) {
                            Symlink("../out/victim.bin", taken);
                        } else {
                            WriteFile(taken, Pattern(16, 0x3e));
                        }
                    },
                .run =
                    [child](const TempDir& dir) {
                        const std::string path = dir / "d/disk.pelk";
                        if (child) {
                            MakeChildOf(path, dir / "d/new.pelk");
                            return;
                        }
                        const Disk source(path, kOpenReadOnly);
                        const std::string clone = dir / "d/new.pelk";
                        MorvantileDiskLibCreateParam request;
                        if (source.error() == 0 &&
                            Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM,
                                                                clone.c_str(), MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                                                                MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                                                                MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request) == 0) {
                            (void)Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr);
                        }
                    },
                .own = {"d/disk*", "d/new.pelk*"},
            });
        }
    }
    // A child or clone whose name is held by a link, to nothing or to a file elsewhere: it is not made through the
    // link, which stays as it was, and the disk exists there already.
    for (const bool child : {false, true}) {
        for (const bool dangling : {true, false}) {
            const std::pair<const char*, MorvantileDiskLibCreateType> types[] = {
                {"Sparse", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE},
                {"SplitSparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE},
                {"Flat", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT},
                {"LegacySparse", MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE}};
            // A child is tried in the first two layouts, Sparse and SplitSparse, and a clone in
            // the full list of four. The order of the array is therefore part of the test: a
            // layout added for clones alone has to go after those two.
            for (const auto& [typeName, type] : std::span(types).first(child ? 2 : 4)) {
                rows.push_back({
                    .name = std::string(child ? "child" : "clone") + typeName + "AtNameOf" +
                            (dangling ? "DanglingLink" : "LinkToAFile"),
                    .prepare =
                        [dangling](const TempDir& dir) {
                            LayOutBystanders(dir);
                            const std::string path = dir / "d/disk.pelk";
                            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, kCapacity), 0);
                            const Disk disk(path);
                            ASSERT_EQ(disk.Write(0, Pattern(300, 0x3f)), 0);
                            // The link stands at the very name the new disk is to have. The row's
                            // own list holds d/disk* and nothing else, so the link itself must
                            // remain, and neither out/made may appear nor out/victim.bin change.
                            Symlink(dangling ? "../out/made" : "../out/victim.bin", dir / "d/new.pelk");
                        },
                    .run =
                        [child, type](const TempDir& dir) {
                            const Disk source(dir / "d/disk.pelk", kOpenReadOnly);
                            // Unlike the operations above, this row checks its steps: the error
                            // expected at the end means something only if the source opened and
                            // the parameters were filled in.
                            ASSERT_EQ(source.error(), 0);
                            const std::string path = dir / "d/new.pelk";
                            MorvantileDiskLibCreateParam request;
                            MorvantileDiskLibError result = 0;
                            if (child) {
                                ASSERT_EQ(
                                    Morvantile_DiskLib_CreateChildCreateParam(source.handle(), path.c_str(), &request),
                                    0);
                                // The layout is set after the call that fills the request, which
                                // would otherwise overwrite it. The clone's call takes the layout
                                // as an argument instead.
                                request.createType = type;
                                result = Morvantile_DiskLib_CreateChild(source.handle(), &request, nullptr, nullptr);
                            } else {
                                ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(
                                              source.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM, path.c_str(),
                                              MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC, type,
                                              MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request),
                                          0);
                                result = Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr);
                            }
                            // Expected for the dangling link too. A test for existence that
                            // follows links would find nothing there and go on to create the file
                            // that the link points to.
                            EXPECT_EQ(result, MORVANTILE_DISKLIB_FILEEXISTS);
                        },
                    .own = {"d/disk*"},
                });
            }
        }
    }
    // A write into the storage outside the image's folder, which the image may only read.
    for (BystanderRow& row : rows) {
        // The row is found by its full name, the tree's and the operation's joined by an
        // underscore, so the three strings have to be changed together.
        if (row.name == "parallelsStorageInOtherFolder_openWritable") {
            // Copied before anything is added, because row refers into the vector that is about to
            // grow. The copy keeps the preparation and the lists of the first row and replaces its
            // name and its step.
            BystanderRow second = row;
            second.name = "parallelsStorageInOtherFolder_writeSecondStorage";
            second.run = [](const TempDir& dir) {
                // Sector 64 is the first one past first.hds, so the write is aimed at the start of
                // out/victim.bin, which this tree lists as readable only.
                const Disk disk(dir / "d/image/first.hds");
                (void)disk.Write(kFlatSectors, Pattern(8, 0x93));
            };
            rows.push_back(std::move(second));
            // push_back may move the elements, which leaves the loop's iterator and row unusable,
            // so the loop has to end here.
            break;
        }
    }
    return rows;
}

class BystanderTrial : public testing::TestWithParam<BystanderRow> {
protected:
    // Declared before the folder, so the library is up when a trial starts and is taken down after
    // the folder has been removed, members being destroyed in reverse order.
    Library library_{true};
    TempDir dir_;
};

TEST_P(BystanderTrial, LeavesEveryFileThatTheDiskMerelyNames) {
    RunBystanderTrial(GetParam(), dir_);
}

// Rows is evaluated while the tests are being registered, before a fixture has set up the library.
// That is why the trees and operations must not call into it outside their lambdas.
INSTANTIATE_TEST_SUITE_P(Local, BystanderTrial, testing::ValuesIn(Rows()), RowName<BystanderRow>);

// A write through one line would change what the other reads.
TEST(OverlappingLines, AWritableOpenRefusesTwoLinesOverOnePartOfAFile) {
    const Library library;
    const struct {
        const char* createType;
        const char* second;  // the second line, over the first line's file
        MorvantileDiskLibOpenFlags flags;
        // The first line covers sectors 0 to 63 of the file. A second line at offset 0 overlaps it
        // fully, and one at 32 covers 32 to 95 and shares 32 to 63, so both are refused. At 64 the
        // two merely touch. A RDONLY line, or an open for reading, brings no second writer, and
        // the disk opens.
        bool opens;
    } cases[] = {
        {"twoGbMaxExtentFlat", "RW 64 FLAT \"disk-flat.pelk\" 0", kOpenWritable, false},
        {"twoGbMaxExtentFlat", "RW 64 FLAT \"disk-flat.pelk\" 32", kOpenWritable, false},
        {"twoGbMaxExtentFlat", "RW 64 FLAT \"disk-flat.pelk\" 64", kOpenWritable, true},
        {"twoGbMaxExtentFlat", "RDONLY 64 FLAT \"disk-flat.pelk\" 0", kOpenWritable, true},
        {"twoGbMaxExtentFlat", "RW 64 FLAT \"disk-flat.pelk\" 0", kOpenReadOnly, true},
    };
    for (const auto& [createType, second, flags, opens] : cases) {
        SCOPED_TRACE(testing::Message() << second << (flags == kOpenReadOnly ? " read-only" : ""));
        const TempDir dir;
        std::filesystem::create_directory(dir / "d");
        // The file holds 128 sectors, twice what one line uses, so that the second line at offset
        // 64 still lies within it and the open cannot fail for want of data.
        WriteFlat(dir, "d", "disk", Pattern(2 * kFlatSectors, 0x20),
                  "createType=\"" + std::string(createType) + "\"\n");
        const std::string path = dir / "d/disk.pelk";
        std::string text = ReadText(path);
        // WriteFlat has written a line over the whole file. Replacing the six characters of RW 128
        // cuts it to the first 64 sectors, with the file's name and offset left in place.
        text.replace(text.find("RW 128"), 6, "RW 64");
        text.insert(text.find("\nddb.") + 1, std::string(second) + "\n");
        WriteFile(path, text);
        const Disk disk(path, flags);
        EXPECT_EQ(disk.error() == 0, opens) << disk.error();
    }
}

// The rule that keeps bystanders leaves none of a disk's own files behind: every layout that the library makes, with
// its tracking file, goes whole on an unlink and moves whole on a rename.
TEST(OwnFiles, EveryLayoutTheLibraryMakesUnlinksAndRenamesWhole) {
    const Library library;
    const MorvantileDiskLibCreateType types[] = {
        MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT,
        MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,      MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT,
        MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE,     MORVANTILE_DISKLIB_CREATE_KRELL,
    };
    for (const MorvantileDiskLibCreateType type : types) {
        for (const bool rename : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (rename ? " rename" : " unlink"));
            const TempDir dir;
            const std::string path = dir / "disk.pelk";
            ASSERT_EQ(CreateDisk(type, path, kCapacity, 128, 1024), 0);
            // The result is not checked, so a layout that declines tracking still goes through the
            // unlink and the rename with the files it has.
            WithLeaf(path, OpenFlag::Lock, [](DiskLibHandle& disk) { (void)DiskLib_BlockTrackSetFileName(disk); });
            {
                const Disk disk(path);
                ASSERT_EQ(disk.Write(0, Pattern(8, 0x94)), 0);
            }
            if (rename) {
                ASSERT_TRUE(DiskLib_Rename(path, dir / "moved.pelk", nullptr).ok());
            } else {
                ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
            }
            // Looks at what is in the folder instead of at a list of expected names, so a leftover
            // of whatever kind is caught. After an unlink nothing may be there; after a rename
            // each name has to begin with moved.
            for (const auto& [name, entry] : TakeTreeSnapshot(dir.path())) {
                EXPECT_TRUE(rename && name.starts_with("moved")) << name << " is left";
            }
        }
    }
}

// A flat extent holds the guest's bytes from its first sector: a guest that keeps a descriptor, or a whole disk in one
// sparse file, at the start of its disk makes its extent look like a disk of its own, yet it is this disk's, and goes
// on an unlink and on an overwrite, and moves on a rename, as any other.
TEST(OwnFiles, AFlatExtentWhoseGuestBytesLookLikeADiskIsStillTheDisksOwn) {
    const Library library(true);
    // The disk that supplies the guest's bytes is made in a folder apart, so that it does not turn
    // up as a leftover in the checks below.
    const TempDir made;
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, made / "inner.pelk", kCapacity), 0);
    // The first four sectors of a real sparse disk, enough to look like the beginning of a whole
    // disk to a check that reads the head of a file.
    const std::string sparse = ReadText(made / "inner.pelk").substr(0, 4 * kSectorSize);
    const std::string descriptor = "# Disk DescriptorFile\nversion=1\n";
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT}) {
        for (const std::string& guest : {descriptor, sparse}) {
            for (const std::string_view step : {"unlink", "rename", "overwrite"}) {
                SCOPED_TRACE(testing::Message()
                             << "type " << type << (guest == sparse ? " sparse " : " descriptor ") << step);
                const TempDir dir;
                const std::string path = dir / "disk.pelk";
                ASSERT_EQ(CreateDisk(type, path, kCapacity, 128, 1024), 0);
                {
                    Bytes bytes(guest.begin(), guest.end());
                    // A write takes whole sectors, so the length is rounded up and the gap filled
                    // with zeros. The 32 bytes of the descriptor text become one sector, while the
                    // four sectors of the sparse head stay as they are.
                    bytes.resize((bytes.size() + kSectorSize - 1) / kSectorSize * kSectorSize);
                    const Disk disk(path);
                    ASSERT_EQ(disk.Write(0, bytes), 0);
                    // The second extent of a split disk begins with the guest's bytes too.
                    ASSERT_EQ(disk.Write(1024, bytes), 0);
                }
                // The prefix of names that may be left. For an unlink it stays moved although
                // nothing bears that name, so each remaining file is reported.
                std::string kept = "moved";
                if (step == "rename") {
                    ASSERT_TRUE(DiskLib_Rename(path, dir / "moved.pelk", nullptr).ok());
                } else if (step == "unlink") {
                    ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
                } else {
                    const TempDir source;
                    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, source / "s.pelk", kCapacity), 0);
                    ASSERT_TRUE(TrialSession(true).Copy(source / "s.pelk", path, MORVANTILE_ZEVK_DISK,
                                                        MORVANTILE_ZEVK_OVERWRITE));
                    // The new disk takes the name, with files of names of its own.
                    kept = "disk-r1";
                    EXPECT_TRUE(std::filesystem::exists(path));
                }
                for (const auto& [name, entry] : TakeTreeSnapshot(dir.path())) {
                    // After an overwrite the descriptor keeps the name disk.pelk and other files
                    // must begin with disk-r1. An old extent such as disk-flat.pelk fits neither
                    // and is reported, which is what proves that it was recognised as the disk's
                    // own.
                    EXPECT_TRUE(name.starts_with(kept) || (step == "overwrite" && name == "disk.pelk"))
                        << name << " is left";
                }
            }
        }
    }
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A disk reached through a symbolic link in another folder is the link's target in every use: a child made through
// the link reads the target's bytes, a second link to it finds it locked while it is open, a rename through the link
// leaves a disk that opens with its bytes and none of the target's files, whether it goes into the link's folder, into
// the disk's own (where its files keep their data in place) or into the link's folder from another file system, and an
// unlink through the link leaves none of the target's files.
TEST(OwnFiles, ADiskThroughALinkIsItsTargetInEveryUse) {
    const Library library(true);
    for (const std::string_view step :
         {"child", "secondLink", "rename", "renameBesideTheDisk", "unlink", "renameFromAnotherVolume"}) {
        SCOPED_TRACE(step);
        const TempDir dir;
        // Declared after dir so that the volume goes before the folder whose link leads to it.
        std::optional<SmallVolume> volume;
        if (step == "renameFromAnotherVolume") {
            volume.emplace(1 << 20);
            if (volume->path().empty()) {
                // The skip ends the whole test, not just this step. The step that needs the volume
                // is the last in the list, so the others have run by then.
                GTEST_SKIP() << "mounting a small file system needs root";
            }
            // The link has to be there before the folders are made: create_directories then finds
            // a directory at e and leaves it, and the disk written to e below lands on the other
            // file system.
            std::filesystem::create_directory_symlink(volume->path(), dir / "e");
        }
        for (const char* folder : {"d", "e", "f"}) {
            std::filesystem::create_directories(dir / folder);
        }
        const Bytes bytes = Pattern(kFlatSectors, 0x30);
        WriteFlat(dir, "e", "real", bytes);
        Symlink("../e/real.pelk", dir / "d/alias.pelk");
        Symlink("../e/real.pelk", dir / "f/other.pelk");
        Bytes read(bytes.size());
        // Checks a rename from both sides: the disk opens under its new name with the same bytes,
        // and nothing of the old name is left in e. An ASSERT in here returns from the lambda, and
        // the test goes on to its next step.
        const auto expectMoved = [&](const std::string& moved) {
            const Disk disk(moved, kOpenReadOnly);
            ASSERT_EQ(disk.error(), 0);
            ASSERT_EQ(disk.Read(0, read), 0);
            EXPECT_EQ(read, bytes);
            for (const auto& [name, entry] : TakeTreeSnapshot(dir.path())) {
                EXPECT_FALSE(name.starts_with("e/real")) << name << " is left";
            }
            // On the separate volume the snapshot's names are relative to the volume itself, so
            // the prefix to look for is real and not e/real. Without a volume an empty snapshot
            // keeps the loop from running.
            for (const auto& [name, entry] : volume ? TakeTreeSnapshot(volume->path()) : TreeSnapshot()) {
                EXPECT_FALSE(name.starts_with("real")) << name << " is left";
            }
        };
        if (step == "child") {
            MakeChildOf(dir / "d/alias.pelk", dir / "d/child.pelk");
            const Disk child(dir / "d/child.pelk", kOpenReadOnly);
            ASSERT_EQ(child.error(), 0);
            ASSERT_EQ(child.Read(0, read), 0);
            EXPECT_EQ(read, bytes);
        } else if (step == "secondLink") {
            // Stays open while the second link is tried. The links lie in different folders under
            // different names, so the refusal has to come from a lock on the disk that both lead
            // to.
            const Disk first(dir / "d/alias.pelk");
            ASSERT_EQ(first.error(), 0);
            const Disk second(dir / "f/other.pelk");
            EXPECT_NE(second.error(), 0);
        } else if (step == "rename" || step == "renameFromAnotherVolume") {
            ASSERT_TRUE(DiskLib_Rename(dir / "d/alias.pelk", dir / "d/moved.pelk", nullptr).ok());
            expectMoved(dir / "d/moved.pelk");
        } else if (step == "renameBesideTheDisk") {
            // Gives 0 when the file is not there, which cannot be mistaken for the data file's
            // number after a successful rename.
            const auto inode = [](const std::string& path) {
                struct stat status {};
                return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
            };
            // Taken before the rename, as the old name is gone afterwards. Within one file system
            // a renamed file keeps its inode while a copy gets a new one, so the same number under
            // moved-flat.pelk shows that the data stayed in place.
            const ino_t data = inode(dir / "e/real-flat.pelk");
            ASSERT_TRUE(DiskLib_Rename(dir / "d/alias.pelk", dir / "e/moved.pelk", nullptr).ok());
            expectMoved(dir / "e/moved.pelk");
            EXPECT_EQ(inode(dir / "e/moved-flat.pelk"), data) << "the data was copied, not renamed";
        } else {
            ASSERT_EQ(Morvantile_DiskLib_Unlink((dir / "d/alias.pelk").c_str(), nullptr), 0);
            for (const auto& [name, entry] : TakeTreeSnapshot(dir.path())) {
                EXPECT_FALSE(name.starts_with("e/real")) << name << " is left";
            }
        }
    }
}

// A clone, and children beside the link and beside the disk, of a disk reached through a link in another folder, in
// each layout that the library makes: each reads as the disk, is made of files of its own rather than links, and goes
// on an unlink, leaving the disk and the link as they were.
TEST(OwnFiles, ACloneAndChildrenThroughALinkReadAsItsTargetInEveryLayout) {
    const Library library;
    Random random(3);
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,
          MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        const TempDir dir;
        std::filesystem::create_directory(dir / "e");
        ASSERT_EQ(CreateDisk(type, dir / "e/real.pelk", kCapacity, 128, 1024), 0);
        // The pattern fills the whole capacity, so in the split layout both extents hold data and
        // the comparison of a clone or child covers each part of the disk.
        const DiskModel model(Patterned(random, kCapacity));
        {
            const Disk disk(dir / "e/real.pelk");
            ASSERT_EQ(disk.Write(0, model.content()), 0);
        }
        Symlink("e/real.pelk", dir / "alias.pelk");
        // Taken when the disk, its data and the link are complete and before anything is made from
        // them, as the state to which the folder must return at the end.
        const TreeSnapshot before = TakeTreeSnapshot(dir.path());
        // A clone, a child beside the link and a child beside the disk. The two folders matter
        // because a child has to find its parent from where the child itself lies.
        const char* made[] = {"clone.pelk", "child.pelk", "e/inner.pelk"};
        {
            // The source's scope ends before the reads and unlinks below, so those work on disks
            // that no earlier handle still holds open.
            const Disk source(dir / "alias.pelk", kOpenReadOnly);
            ASSERT_EQ(source.error(), 0);
            const std::string clone = dir / made[0];
            MorvantileDiskLibCreateParam request;
            ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE,
                                                          clone.c_str(), MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                                                          MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                                                          MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request),
                      0);
            EXPECT_EQ(Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr), 0);
            for (const char* child : {made[1], made[2]}) {
                const std::string path = dir / child;
                ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(source.handle(), path.c_str(), &request), 0);
                EXPECT_EQ(Morvantile_DiskLib_CreateChild(source.handle(), &request, nullptr, nullptr), 0);
            }
        }
        for (const char* name : made) {
            EXPECT_TRUE(ReadsAs(dir / name, model));
            // is_symlink looks at the name itself and does not follow it. A result that was a mere
            // link to the source would pass the comparison of contents and is caught here.
            EXPECT_FALSE(std::filesystem::is_symlink(dir / name)) << name;
        }
        EXPECT_TRUE(ReadsAs(dir / "alias.pelk", model));
        for (const char* name : made) {
            EXPECT_EQ(Morvantile_DiskLib_Unlink((dir / name).c_str(), nullptr), 0) << name;
        }
        EXPECT_TRUE(ReadsAs(dir / "e/real.pelk", model));
        // A lock's leftover is the one difference that is accepted. A changed, missing or
        // additional file of another kind means that an unlink took too much or too little.
        for (const std::string& change : TreeChanges(before, TakeTreeSnapshot(dir.path()))) {
            EXPECT_TRUE(change.ends_with(".lck")) << change;
        }
    }
}

// A defragment or a shrink by copy across volumes finds a link to a file elsewhere, a second name of that file, or a
// link to nothing, at the name of its copy in the spare folder: it writes through none of them, and the disk stays
// whole.
TEST(OwnFiles, ACopyAcrossVolumesWritesNotThroughALinkAtItsCopysName) {
    const Library library;
    const ShortSleeps sleeps;
    // Shared by the rounds, as setting it up includes a mount. Reset puts it back to its starting
    // state before each of them.
    const CrowdedSource source;
    if (!source.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const TempDir elsewhere;
    const Bytes victim = Pattern(16, 0x5a);
    // The hard link is the case that a check for symbolic links does not see: the name is an
    // ordinary file, and writing to it in place would change the victim's bytes.
    enum class Taken { Link, HardLink, DanglingLink };
    for (const bool shrink : {false, true}) {
        for (const Taken taken : {Taken::Link, Taken::HardLink, Taken::DanglingLink}) {
            SCOPED_TRACE(testing::Message()
                         << (shrink ? "shrink" : "defragment") << ", taken by " << static_cast<int>(taken));
            source.Reset();
            WriteFile(elsewhere / "victim", victim);
            // This has to be exactly the name that the copy takes in the spare folder: the disk's
            // name and a fixed ending. Under another name the copy would not meet the link, and
            // the round would show nothing.
            const std::string copy = source.SparePath("src.pelk-dfgshkgrw-tmp");
            if (taken == Taken::Link) {
                Symlink(elsewhere / "victim", copy);
            } else if (taken == Taken::HardLink) {
                // A hard link needs both names on one file system, so the folder of the victim and
                // the spare folder have to share one. Otherwise this call throws.
                std::filesystem::create_hard_link(elsewhere / "victim", copy);
            } else {
                Symlink(elsewhere / "absent", copy);
            }
            // The operation must succeed as well: refusing because the name is taken would also
            // keep the victim whole, but it would not do the work.
            EXPECT_TRUE(source.CopyAcross(shrink));
            EXPECT_EQ(ReadFile(elsewhere / "victim"), victim) << "written through the copy's name";
            EXPECT_FALSE(std::filesystem::exists(elsewhere / "absent")) << "made through a dangling link";
            EXPECT_TRUE(ReadsAs(source.path(), source.model()));
            // Clears the folder for the next round, so that the victim is written as a new file
            // instead of into one that may still have a second name. Removing absent does nothing
            // when it is not there, and after a failed round it keeps one failure from causing
            // another.
            std::filesystem::remove(elsewhere / "victim");
            std::filesystem::remove(elsewhere / "absent");
        }
    }
}

}  // namespace
}  // namespace morvantile::test
