// Transfers of disks and trees whose entries, links and peers name files that are not theirs: each row compares
// every file of the tree before and after, and what the peer received, so that a bystander that was written,
// replaced, copied or sent shows up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "disklib/features/block_track.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "extent/made_record.h"
#include "morvantile/zevk.h"
#include "net/ssl/ssl_id.h"
#include "support/certificate.h"
#include "support/disk_companions.h"
#include "support/host.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"
#include "support/short_sleeps.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/zevk_client.h"
#include "support/zevk_server.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSectors = 64;
constexpr std::string_view kUnrelated = "unrelated bytes that belong to no disk";

std::string Le32Text(uint32_t value) {
    std::string text(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        text[i] = static_cast<char>(value >> (8 * i));
    }
    return text;
}

// The metadata block of a disk stream, with these entries.
std::string MetadataBlock(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string block = Le32Text(0x87654321) + Le32Text(1);
    for (const auto& [key, value] : entries) {
        block += Le32Text(0xDEADBEEF) + Le32Text(static_cast<uint32_t>(key.size() + 1)) +
                 Le32Text(static_cast<uint32_t>(value.size() + 1)) + key + '\0' + value + '\0';
    }
    return block + std::string(12, '\0');
}

std::string ZeroBlock() {
    return Le32Text(0x87654321) + Le32Text(0) + Le32Text(0x12345678) + Le32Text(kSectors);
}

// A flat disk "<name>.pelk" with its extent "<name>-flat.pelk" in `directory`, filled with `fill`.
void WriteDisk(const std::string& directory, const std::string& name, char fill, std::string_view entries = "") {
    fs::create_directories(directory);
    WriteFile(directory + "/" + name + "-flat.pelk", std::string(kSectors * kSectorSize, fill));
    WriteFile(directory + "/" + name + ".pelk",
              "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW " +
                  std::to_string(kSectors) + " FLAT \"" + name + "-flat.pelk\" 0\nddb.adapterType = \"lsilogic\"\n" +
                  std::string(entries));
}

// Another disk that calls itself a digest, whose header a writable open of a digest would rewrite.
void WriteDigestBystander(const std::string& directory, const std::string& name) {
    WriteDisk(directory, name, 'v', "ddb.isDigest = \"true\"\n");
}

// Writes the file, making the folders that lead to it.
void Place(const std::string& path, std::string_view content) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
}

void Symlink(const std::string& target, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
}

// The tree of one row: the disks and trees under "vm", the destination "out", another disk's folder "other" and an
// unrelated file at the top.
struct Tree {
    TempDir dir;
    ZevkTestServer server;

    std::string operator/(std::string_view name) const { return dir / name; }
};

// Whether any file below `root` holds `content`, as a copy of a bystander would.
bool HoldsCopyOf(const std::string& root, std::string_view content) {
    for (const auto& [name, entry] : TakeTreeSnapshot(root)) {
        if (entry.kind == 'f' && entry.content == content) {
            return true;
        }
    }
    return false;
}

// Whether the server was given a file that holds `content`.
bool ServerHolds(const ZevkTestServer& server, std::string_view content) {
    for (const ZevkRequest& request : server.requests()) {
        for (const std::string& path : request.texts) {
            if (const std::optional<ZevkStoredFile> file = server.File(path);
                file && file->data.find(content) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

std::vector<std::string> ServerPaths(const ZevkTestServer& server, uint32_t type) {
    std::vector<std::string> paths;
    for (const ZevkRequest& request : server.requests()) {
        if (request.type == type && !request.texts.empty()) {
            paths.push_back(request.texts.front());
        }
    }
    return paths;
}

MorvantileZevkError LocalCopy(const std::string& from, const std::string& to, uint32_t type, uint32_t flags = 0) {
    const ZevkClient session(LocalCopies{});
    return Morvantile_Zevk_LocalCopy(session.get(), from.c_str(), nullptr, to.c_str(), type, flags, nullptr, nullptr,
                                     nullptr, nullptr);
}

MorvantileZevkError Get(Tree& tree, const std::string& remote, const std::string& local, uint32_t flags = 0) {
    const ZevkClient client(tree.server.port());
    return Morvantile_Zevk_GetFile(client.get(), remote.c_str(), local.c_str(), MORVANTILE_ZEVK_DISK, flags, nullptr,
                                   nullptr, nullptr, nullptr);
}

MorvantileZevkError Put(Tree& tree, const std::string& local, const std::string& remote, uint32_t flags = 0) {
    MorvantileZevkError result = MORVANTILE_ZEVK_SUCCESS;
    {
        const ZevkClient client(tree.server.port());
        result = Morvantile_Zevk_PutFile(client.get(), local.c_str(), nullptr, remote.c_str(), MORVANTILE_ZEVK_DISK,
                                         flags, nullptr, nullptr, nullptr, nullptr);
    }
    tree.server.AwaitClients();
    return result;
}

// Puts `content` at "out/<name>" as a receive into "out/got.pelk" that was killed leaves a file that it made: listed in
// the record of what it made.
void PlaceMadeByAKilledGet(const Tree& tree, const std::string& name, std::string_view content) {
    const ObjLibExtParams plainFile{.type = ObjLibObjType::File};
    ObjLibCreateParams params{.path = tree / ("out/" + name), .extParams = &plainFile};
    const std::string staging = tree / ("out/got.pelk" + std::string(kDiskLibReceiveStagingSuffix));
    ASSERT_EQ(DiskLibCreateListedObject(&params, DiskLibMadeRecordPath(staging)), kSuccess);
    WriteFile(params.path, content);
}

// Moves the extent "<name>-s001.pelk" of the split disk "other/<name>.pelk" to "out/<extent>", where the disk names it
// by "../out/".
void MoveExtentOut(const Tree& tree, const std::string& name, const std::string& extent) {
    const std::string own = name + "-s001.pelk";
    fs::rename(tree / ("other/" + own), tree / ("out/" + extent));
    const std::string descriptor = tree / ("other/" + name + ".pelk");
    WriteFile(descriptor,
              std::regex_replace(ReadText(descriptor), std::regex("\"" + own + "\""), "\"../out/" + extent + "\""));
}

// Opens the disk for writing, writes a sector and closes it, as its next user would.
void UseDisk(const std::string& path) {
    Disk disk(path);
    ASSERT_EQ(disk.error(), 0) << path;
    EXPECT_EQ(disk.Write(0, Bytes(kSectorSize, 0x5A)), 0);
    EXPECT_EQ(disk.Close(), 0);
}

// The sidecar name that the disk at `descriptor` derives for `key`, beside it.
std::string SidecarName(const std::string& descriptor, const std::string& key) {
    return fs::path(*DiskLibSidecarMakeFileName(descriptor, key)).filename();
}

struct BystanderRow {
    const char* name;

    friend void PrintTo(const BystanderRow& row, std::ostream* out) { *out << row.name; }

    std::function<void(Tree&)> prepare;
    // Runs the operation and checks what it answered and what the peer or the disk made holds.
    std::function<void(Tree&)> run;
    // The names below the root that the operation may make or change: the files of what it made.
    std::vector<std::string> made;
};

void PrepareCommon(Tree& tree) {
    Place(tree / "unrelated.txt", kUnrelated);
    WriteDisk(tree / "other", "victim", 'o');
    fs::create_directories(tree / "out");
}

// A tree "vm/tree" with a plain file and a link to `target`, copied to "out/tree".
BystanderRow TreeLinkRow(const char* name, std::function<std::string(const Tree&)> target, bool copied) {
    return {
        .name = name,
        .prepare =
            [target](Tree& tree) {
                Place(tree / "vm/tree/a.txt", "a");
                Symlink(target(tree), tree / "vm/tree/sub/link");
            },
        .run =
            [copied](Tree& tree) {
                const MorvantileZevkError result = LocalCopy(tree / "vm/tree", tree / "out/tree", MORVANTILE_ZEVK_RAW);
                EXPECT_FALSE(HoldsCopyOf(tree / "out", kUnrelated));
                EXPECT_FALSE(HoldsCopyOf(tree / "out", std::string(kSectors * kSectorSize, 'o')));
                if (copied) {
                    ASSERT_EQ(result, MORVANTILE_ZEVK_SUCCESS);
                    EXPECT_FALSE(fs::is_symlink(tree / "out/tree/sub/link"));
                    EXPECT_EQ(ReadText(tree / "out/tree/sub/link"), "a");
                } else {
                    EXPECT_EQ(result, MORVANTILE_ZEVK_FILE_ERROR);
                }
            },
        .made = {"out/"},
    };
}

// A tree copied onto "out/tree", in which `link` already leads to `target`.
BystanderRow TreeOntoLinkRow(const char* name, const char* link, std::function<std::string(const Tree&)> target,
                             uint32_t flags) {
    return {
        .name = name,
        .prepare =
            [=](Tree& tree) {
                Place(tree / "vm/tree/a.txt", "from the tree");
                Place(tree / "vm/tree/sub/new.txt", "from the tree");
                Symlink(target(tree), tree / ("out/tree/" + std::string(link)));
            },
        .run =
            [flags](Tree& tree) {
                EXPECT_EQ(LocalCopy(tree / "vm/tree", tree / "out/tree", MORVANTILE_ZEVK_RAW, flags),
                          MORVANTILE_ZEVK_WOULD_OVERWRITE);
            },
        .made = {"out/tree/"},
    };
}

// A file "vm/file.txt" of `type` copied, and got, with overwrite onto "out/file.txt", a link to the unrelated file.
BystanderRow FileThroughLinkRow(const char* name, uint32_t type) {
    return {
        .name = name,
        .prepare =
            [](Tree& tree) {
                Place(tree / "vm/file.txt", "the file\n");
                Symlink("../unrelated.txt", tree / "out/file.txt");
            },
        .run =
            [type](Tree& tree) {
                EXPECT_NE(LocalCopy(tree / "vm/file.txt", tree / "out/file.txt", type, MORVANTILE_ZEVK_OVERWRITE),
                          MORVANTILE_ZEVK_SUCCESS);
                tree.server.Store("/vm/file.txt", "the server's file\n");
                const ZevkClient client(tree.server.port());
                EXPECT_NE(Morvantile_Zevk_GetFile(client.get(), "/vm/file.txt", (tree / "out/file.txt").c_str(), type,
                                                  MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr, nullptr),
                          MORVANTILE_ZEVK_SUCCESS);
            },
        .made = {},
    };
}

// A disk "vm/disk.pelk" received at "out/got.pelk" whose peer names `digest` as its digest, beside the bystander
// digest "out/victim.pelk".
BystanderRow GetDigestRow(const char* name, std::function<std::string(const Tree&)> digest) {
    return {
        .name = name,
        .prepare = [](Tree& tree) { WriteDigestBystander(tree / "out", "victim"); },
        .run =
            [digest](Tree& tree) {
                tree.server.StoreBlocks(
                    "/vm/disk.pelk",
                    {MetadataBlock({{"adapterType", "lsilogic"}, {"digestFilename", digest(tree)}}), ZeroBlock()},
                    MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk"), MORVANTILE_ZEVK_SUCCESS);
                EXPECT_EQ(Disk(tree / "out/got.pelk", kOpenReadOnly).Entry("digestFilename"), std::nullopt);
                UseDisk(tree / "out/got.pelk");
            },
        .made = {"out/got"},
    };
}

// A get into "out/got.pelk" that fails: a file that the disk's companion names already hold, or a list of sidecars
// that names another disk's file, stays as it was when the get discards what it made.
BystanderRow FailedGetRow(const char* name, std::function<void(Tree&)> prepare,
                          std::vector<std::pair<std::string, std::string>> entries) {
    return {
        .name = name,
        .prepare = std::move(prepare),
        .run =
            [entries](Tree& tree) {
                tree.server.StoreBlocks("/vm/disk.pelk", {MetadataBlock(entries), ZeroBlock()}, MORVANTILE_ZEVK_DISK,
                                        kSectors * kSectorSize);
                tree.server.Store(DiskLib_BlockTrackMakeFileName("/vm/disk.pelk"), "the tracking file");
                tree.server.Store(*DiskLibSidecarMakeFileName("/vm/disk.pelk", "filter"), "the filter's own state");
                EXPECT_NE(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_WITH_SIDECARS),
                          MORVANTILE_ZEVK_SUCCESS);
            },
        .made = {},
    };
}

// A get into "out/got.pelk" over what looks like the leftover of an earlier receive at its staging name: a descriptor
// with `entries` whose extent is `extent`. The get clears it without deleting a file that it merely names.
BystanderRow LeftoverRow(const char* name, std::string entries, std::string extent) {
    return {
        .name = name,
        .prepare =
            [=](Tree& tree) {
                WriteDisk(tree / "out", "victim", 'v');
                Place(tree / "out/got-flat.pelk", std::string(kSectors * kSectorSize, 'l'));
                Place(tree / "out/got.pelk.receiving",
                      "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\nRW " +
                          std::to_string(kSectors) + " FLAT \"" + extent + "\" 0\n" + entries);
            },
        .run =
            [](Tree& tree) {
                tree.server.StoreBlocks("/vm/disk.pelk", {MetadataBlock({{"adapterType", "lsilogic"}}), ZeroBlock()},
                                        MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk"), MORVANTILE_ZEVK_SUCCESS);
            },
        .made = {"out/got"},
    };
}

// A get of the flat disk "vm/disk.pelk" into "out/got.pelk" after an earlier one that was killed once it had made the
// new disk's extent, of exactly its planned size, and nothing else. A disk "out/keeper.pelk" beside, whose one extent
// is its own, holds `mention`: a comment or a database value that merely mentions that extent's name. The leftover is
// still the get's to clear, or every retry fails.
BystanderRow MentionedLeftoverRow(const char* name, std::string mention) {
    return {
        .name = name,
        .prepare =
            [=](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd');
                WriteDisk(tree / "out", "keeper", 'k', mention);
                PlaceMadeByAKilledGet(tree, "got-flat.pelk", std::string(kSectors * kSectorSize, 'l'));
                ASSERT_EQ(Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk"), MORVANTILE_ZEVK_SUCCESS);
            },
        .run =
            [](Tree& tree) {
                ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk",
                              MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC),
                          MORVANTILE_ZEVK_SUCCESS);
                UseDisk(tree / "out/got.pelk");
            },
        .made = {"out/got"},
    };
}

// A disk "vm/disk.pelk" whose tracking file, or sidecar of "filter", is a symbolic link to `target` at the name that
// the disk derives for it. A link may lead anywhere, so it is nobody's companion: a put sends the disk alone, and tells
// the peer of no companion that does not come, and a local copy with sidecars copies none of what the link leads to.
BystanderRow LinkedCompanionRow(const char* name, bool sidecar, std::string target, bool localCopy) {
    return {
        .name = name,
        .prepare =
            [=](Tree& tree) {
                const std::string disk = tree / "vm/disk.pelk";
                const std::string companion = sidecar
                                                  ? SidecarName(disk, "filter")
                                                  : fs::path(DiskLib_BlockTrackMakeFileName(disk)).filename().string();
                WriteDisk(tree / "vm", "disk", 'd',
                          sidecar ? "ddb.sidecars = \"filter," + companion + "\"\n"
                                  : "changeTrackPath=\"" + companion + "\"\n");
                Symlink(target, tree / ("vm/" + companion));
            },
        .run =
            [=](Tree& tree) {
                const std::string victim(kSectors * kSectorSize, 'o');
                if (localCopy) {
                    ASSERT_EQ(LocalCopy(tree / "vm/disk.pelk", tree / "out/copy.pelk", MORVANTILE_ZEVK_DISK,
                                        MORVANTILE_ZEVK_WITH_SIDECARS),
                              MORVANTILE_ZEVK_SUCCESS);
                    EXPECT_FALSE(HoldsCopyOf(tree / "out", kUnrelated));
                    EXPECT_FALSE(HoldsCopyOf(tree / "out", victim));
                    EXPECT_EQ(Disk(tree / "out/copy.pelk", kOpenReadOnly).Entry("sidecars"), std::nullopt);
                    return;
                }
                ASSERT_EQ(Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk", MORVANTILE_ZEVK_WITH_SIDECARS),
                          MORVANTILE_ZEVK_SUCCESS);
                EXPECT_FALSE(ServerHolds(tree.server, kUnrelated));
                EXPECT_FALSE(ServerHolds(tree.server, victim));
                EXPECT_EQ(ServerPaths(tree.server, zevk_wire::kPutFile), std::vector<std::string>{"/vm/disk.pelk"});
                EXPECT_FALSE(ServerHolds(tree.server, sidecar ? "sidecars" : "zevkBlockTrack"));
            },
        .made = {"out/copy"},
    };
}

// A get with overwrite into "out/got.pelk", a disk in one file whose descriptor gets the line that `prepare` gives,
// beside the disk "out/victim.pelk". The old disk's companions go with it, but only those that are its own.
BystanderRow ReplacedDiskNamingRow(const char* name, std::function<std::string(Tree&)> prepare) {
    return {
        .name = name,
        .prepare =
            [=](Tree& tree) {
                WriteDisk(tree / "out", "victim", 'v');
                const std::string path = tree / "out/got.pelk";
                ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, kSectors), 0);
                // The descriptor inside the disk's file ends where its zeros begin.
                std::string bytes = ReadText(path);
                const std::string line = prepare(tree);
                bytes.replace(bytes.find('\0', bytes.find("# Disk DescriptorFile")), line.size(), line);
                WriteFile(path, bytes);
            },
        .run =
            [](Tree& tree) {
                tree.server.StoreBlocks("/vm/disk.pelk", {MetadataBlock({{"adapterType", "lsilogic"}}), ZeroBlock()},
                                        MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_OVERWRITE),
                          MORVANTILE_ZEVK_SUCCESS);
                UseDisk(tree / "out/got.pelk");
            },
        .made = {"out/got.pelk", "out/got-r"},
    };
}

// What holds the name of a new disk's extent before the disk is made.
enum class Taken {
    File,         // an unrelated file
    Link,         // a symbolic link to another disk's extent
    HardLink,     // a second name of another disk's extent, of the size that the new extent has
    SparseDisk,   // a whole disk in one sparse file, made by the library under a name that a user chose
    OtherExtent,  // another disk's flat extent under its one name, of the size that the new extent has
    // Another disk's extent, of the kind that the new one has, that the disk names from another folder: a flat extent
    // of the size that the new extent has, or a sparse one.
    FarExtent,
};

// A get or a local copy of the disk "vm/disk.pelk", without the overwrite flag, into "out/got.pelk", where no disk is,
// but the name that the new disk's extent takes, `extent`, is taken. Nothing at that name is the receive's own: no
// earlier receive left a descriptor or a lock there.
BystanderRow TakenExtentNameRow(const char* name, uint32_t flags, std::string extent, Taken taken, bool get) {
    return {
        .name = name,
        .prepare =
            [=](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd');
                switch (taken) {
                    case Taken::File: Place(tree / ("out/" + extent), kUnrelated); break;
                    case Taken::Link: Symlink("../other/victim-flat.pelk", tree / ("out/" + extent)); break;
                    case Taken::HardLink:
                        fs::create_hard_link(tree / "other/victim-flat.pelk", tree / ("out/" + extent));
                        break;
                    case Taken::SparseDisk:
                        ASSERT_EQ(
                            CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, tree / ("out/" + extent), kSectors),
                            0);
                        break;
                    case Taken::OtherExtent:
                        // The disk "out/keeper.pelk" whose descriptor lists that name as its extent.
                        fs::copy_file(tree / "other/victim.pelk", tree / "out/keeper.pelk");
                        WriteFile(tree / "out/keeper.pelk", std::regex_replace(ReadText(tree / "out/keeper.pelk"),
                                                                               std::regex("victim-flat.pelk"), extent));
                        WriteFile(tree / ("out/" + extent), std::string(kSectors * kSectorSize, 'k'));
                        break;
                    case Taken::FarExtent:
                        if ((flags & MORVANTILE_ZEVK_FLAT) != 0) {
                            fs::rename(tree / "other/victim-flat.pelk", tree / ("out/" + extent));
                            WriteFile(
                                tree / "other/victim.pelk",
                                std::regex_replace(ReadText(tree / "other/victim.pelk"),
                                                   std::regex("\"victim-flat.pelk\""), "\"../out/" + extent + "\""));
                        } else {
                            ASSERT_EQ(
                                CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, tree / "other/far.pelk", kSectors),
                                0);
                            UseDisk(tree / "other/far.pelk");
                            MoveExtentOut(tree, "far", extent);
                        }
                        break;
                }
                if (get) {
                    ASSERT_EQ(Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk"), MORVANTILE_ZEVK_SUCCESS);
                }
            },
        .run =
            [=](Tree& tree) {
                (void)(get ? Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", flags)
                           : LocalCopy(tree / "vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_DISK, flags));
            },
        .made = {"out/got.pelk"},
    };
}

// A get, or with `local` a local copy, with overwrite of a disk with a tracking file, or a sidecar of "filter", into
// "out/got.pelk", over a disk of a descriptor and a flat extent whose companion of that kind is under its derived
// name: the old disk's own file, or, with `hardLink`, a second name of another disk's extent. The companion that
// arrives is the new disk's, the old disk's goes as its unlink would delete it, and what the old name led to stays as
// it was.
BystanderRow ReplacedCompanionRow(const char* name, bool sidecar, bool hardLink, bool local) {
    return {
        .name = name,
        .prepare =
            [=](Tree& tree) {
                const std::string old = tree / "out/got.pelk";
                const std::string companion =
                    sidecar ? *DiskLibSidecarMakeFileName(old, "filter") : DiskLib_BlockTrackMakeFileName(old);
                const std::string entry = sidecar ? "ddb.sidecars = \"filter," + SidecarName(old, "filter") + "\"\n"
                                                  : "changeTrackPath=\"got-ctk.pelk\"\n";
                WriteDisk(tree / "out", "got", 'g', entry);
                if (hardLink) {
                    fs::create_hard_link(tree / "other/victim-flat.pelk", companion);
                } else {
                    Place(companion, "the old disk's companion");
                }
                if (local) {
                    const std::string source = tree / "vm/disk.pelk";
                    WriteDisk(tree / "vm", "disk", 'd',
                              sidecar ? "ddb.sidecars = \"filter," + SidecarName(source, "filter") + "\"\n"
                                      : "changeTrackPath=\"disk-ctk.pelk\"\n");
                    Place(sidecar ? *DiskLibSidecarMakeFileName(source, "filter")
                                  : DiskLib_BlockTrackMakeFileName(source),
                          "the new disk's companion");
                }
            },
        .run =
            [=](Tree& tree) {
                const uint32_t flags = MORVANTILE_ZEVK_OVERWRITE | (sidecar ? MORVANTILE_ZEVK_WITH_SIDECARS : 0);
                if (local) {
                    ASSERT_EQ(LocalCopy(tree / "vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_DISK, flags),
                              MORVANTILE_ZEVK_SUCCESS);
                } else {
                    tree.server.StoreBlocks(
                        "/vm/disk.pelk",
                        {MetadataBlock({{"adapterType", "lsilogic"},
                                        sidecar ? std::pair<std::string, std::string>{"sidecars", "filter,f.hulv"}
                                                : std::pair<std::string, std::string>{"zevkBlockTrack", "true"}}),
                         ZeroBlock()},
                        MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                    tree.server.Store(sidecar ? *DiskLibSidecarMakeFileName("/vm/disk.pelk", "filter")
                                              : DiskLib_BlockTrackMakeFileName("/vm/disk.pelk"),
                                      "the new disk's companion");
                    ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", flags), MORVANTILE_ZEVK_SUCCESS);
                }
                const std::string got = tree / "out/got.pelk";
                const std::string companion =
                    sidecar ? *DiskLibSidecarMakeFileName(got, "filter") : DiskLib_BlockTrackMakeFileName(got);
                if (local && !sidecar) {
                    // A local copy brings no tracking file; the old disk's goes, as its unlink would delete it, and
                    // does not pass as the new disk's.
                    EXPECT_FALSE(fs::exists(companion));
                } else {
                    EXPECT_EQ(ReadText(companion), "the new disk's companion");
                }
                UseDisk(got);
            },
        .made = {"out/got"},
    };
}

// What is done with the disk "vm/disk.pelk", a symbolic link to the disk "real/disk.pelk", whose tracking file and
// sidecar of "filter" are under the names that it derives for them beside it.
enum class ThroughLink { Use, Put, LocalCopy, Unlink };

// Beside the link, at the names that the link's own name would give the disk's companions, lie unrelated files: they
// are not the disk's, so no operation through the link writes, deletes, copies or sends them.
BystanderRow DiskThroughLinkRow(const char* name, ThroughLink operation) {
    return {
        .name = name,
        .prepare =
            [](Tree& tree) {
                const std::string real = tree / "real/disk.pelk";
                const std::string tracking = fs::path(DiskLib_BlockTrackMakeFileName(real)).filename();
                fs::create_directories(tree / "real");
                WriteDisk(tree / "real", "disk", 'd',
                          "changeTrackPath=\"" + tracking + "\"\nddb.sidecars = \"filter," +
                              SidecarName(real, "filter") + "\"\n");
                Place(*DiskLibSidecarMakeFileName(real, "filter"), "the filter's own state");
                Symlink("../real/disk.pelk", tree / "vm/disk.pelk");
                Place(DiskLib_BlockTrackMakeFileName(tree / "vm/disk.pelk"), kUnrelated);
                Place(*DiskLibSidecarMakeFileName(tree / "vm/disk.pelk", "filter"), kUnrelated);
            },
        .run =
            [operation](Tree& tree) {
                switch (operation) {
                    case ThroughLink::Use: UseDisk(tree / "vm/disk.pelk"); break;
                    case ThroughLink::Put:
                        (void)Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk", MORVANTILE_ZEVK_WITH_SIDECARS);
                        EXPECT_FALSE(ServerHolds(tree.server, kUnrelated));
                        break;
                    case ThroughLink::LocalCopy:
                        (void)LocalCopy(tree / "vm/disk.pelk", tree / "out/copy.pelk", MORVANTILE_ZEVK_DISK,
                                        MORVANTILE_ZEVK_WITH_SIDECARS);
                        EXPECT_FALSE(HoldsCopyOf(tree / "out", kUnrelated));
                        break;
                    case ThroughLink::Unlink:
                        (void)Morvantile_DiskLib_Unlink((tree / "vm/disk.pelk").c_str(), nullptr);
                        break;
                }
            },
        .made = {"real/", "out/copy", "vm/disk.pelk"},
    };
}

// The remote disk "[store] vm/disk.pelk" whose server answers `digest` as its digest's name, opened for writing
// through the daemon: nothing local changes, one login is made, and no credentials reach the log.
void OpenRemoteDiskNamingDigest(const std::string& digest) {
    Certificate certificate;
    ZevkTestServer zevk({.tls = certificate});
    zevk.AddDisk("[store] vm/disk.pelk", kSectors * kSectorSize, {{"digestFilename", digest}});
    StandInDaemon daemon({.certificate = certificate, .service = [&zevk](Peer& peer) { zevk.Serve(peer); }});
    SslIdDb_OpenMemoryDb().AddKnownId("127.0.0.1", *SslId::FromHexDump(SslIdKind::Sha1Thumbprint, daemon.thumbprint()));
    const LogCapture log;
    UseDisk("ha-zevkssl://[store] vm/disk.pelk@127.0.0.1:" + std::to_string(daemon.port()) + "?backup/open sesame");
    daemon.server().AwaitClients();
    const std::vector<std::string> commands = daemon.commands();
    EXPECT_EQ(std::ranges::count_if(commands, [](const std::string& line) { return line.starts_with("USER"); }), 1);
    EXPECT_EQ(log.text().find("backup"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("sesame"), std::string::npos) << log.text();
}

// A get and a local copy into the remote disk "[store] vm/disk.pelk" of a server that is not there, from the top of
// the tree, where a folder has the name that the connection string's front would take as a local path: neither makes
// a file there, whose name would hold the password, nor logs the credentials.
void ReceiveIntoRemoteDisk(Tree& tree) {
    const std::string remote = "ha-zevkssl://[store] vm/disk.pelk@127.0.0.1:1?backup/open sesame";
    const std::string cwd = fs::current_path();
    fs::current_path(tree.dir.path());
    const LogCapture log;
    tree.server.StoreBlocks("/vm/disk.pelk", {MetadataBlock({{"adapterType", "lsilogic"}}), ZeroBlock()},
                            MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
    EXPECT_NE(Get(tree, "/vm/disk.pelk", remote, MORVANTILE_ZEVK_OVERWRITE), MORVANTILE_ZEVK_SUCCESS);
    WriteDisk(tree / "vm", "disk", 'd');
    EXPECT_NE(LocalCopy(tree / "vm/disk.pelk", remote, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE),
              MORVANTILE_ZEVK_SUCCESS);
    fs::current_path(cwd);
    EXPECT_EQ(log.text().find("backup"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("sesame"), std::string::npos) << log.text();
}

const BystanderRow kRows[] = {
    TreeLinkRow(
        "TreeLinkToAFileOutside", [](const Tree&) { return "../../../unrelated.txt"; }, false),
    TreeLinkRow(
        "TreeLinkByFullPathToAnotherDisksExtent", [](const Tree& tree) { return tree / "other/victim-flat.pelk"; },
        false),
    TreeLinkRow(
        "TreeDanglingLink", [](const Tree&) { return "../missing"; }, false),
    TreeLinkRow(
        "TreeLinkToAFileInsideIsCopiedAsAFile", [](const Tree&) { return "../a.txt"; }, true),
    TreeOntoLinkRow(
        "TreeOntoALinkToAFolderOutside", "sub", [](const Tree& tree) { return tree / "other"; }, 0),
    TreeOntoLinkRow(
        "TreeOverwritingThroughALinkToAFile", "a.txt", [](const Tree&) { return "../../unrelated.txt"; },
        MORVANTILE_ZEVK_OVERWRITE_IN_TREE),
    TreeOntoLinkRow(
        "TreeOntoADanglingLink", "a.txt", [](const Tree& tree) { return tree / "out/made-through-link"; }, 0),
    FileThroughLinkRow("FileCopyAndGetWithOverwriteReplaceNoFileThroughALink", MORVANTILE_ZEVK_RAW),
    FileThroughLinkRow("TextCopyAndGetWithOverwriteReplaceNoFileThroughALink", MORVANTILE_ZEVK_TEXT),
    {
        .name = "DiskCopyAndGetWithOverwriteReplaceNoDiskThroughALink",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd');
                WriteDisk(tree / "out", "victim", 'v');
                Symlink("victim.pelk", tree / "out/disk.pelk");
            },
        .run =
            [](Tree& tree) {
                EXPECT_NE(LocalCopy(tree / "vm/disk.pelk", tree / "out/disk.pelk", MORVANTILE_ZEVK_DISK,
                                    MORVANTILE_ZEVK_OVERWRITE),
                          MORVANTILE_ZEVK_SUCCESS);
                tree.server.StoreBlocks("/vm/disk.pelk", {MetadataBlock({{"adapterType", "lsilogic"}}), ZeroBlock()},
                                        MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                EXPECT_NE(Get(tree, "/vm/disk.pelk", tree / "out/disk.pelk", MORVANTILE_ZEVK_OVERWRITE),
                          MORVANTILE_ZEVK_SUCCESS);
            },
        .made = {},
    },
    {
        .name = "LocalCopyOfADiskKeepsNoDigestNameThatNamesAFileInTheDestination",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd', "ddb.digestFilename = \"victim.pelk\"\n");
                WriteDigestBystander(tree / "out", "victim");
            },
        .run =
            [](Tree& tree) {
                ASSERT_EQ(LocalCopy(tree / "vm/disk.pelk", tree / "out/disk.pelk", MORVANTILE_ZEVK_DISK),
                          MORVANTILE_ZEVK_SUCCESS);
                EXPECT_EQ(Disk(tree / "out/disk.pelk", kOpenReadOnly).Entry("digestFilename"), std::nullopt);
                UseDisk(tree / "out/disk.pelk");
            },
        .made = {"out/disk"},
    },
    {
        .name = "LocalCopyWithSidecarsCopiesThemUnderTheCopysNames",
        .prepare =
            [](Tree& tree) {
                const std::string sidecar = SidecarName(tree / "vm/disk.pelk", "filter");
                WriteDisk(tree / "vm", "disk", 'd', "ddb.sidecars = \"filter," + sidecar + "\"\n");
                Place(tree / ("vm/" + sidecar), "the filter's own state");
            },
        .run =
            [](Tree& tree) {
                ASSERT_EQ(LocalCopy(tree / "vm/disk.pelk", tree / "out/copy.pelk", MORVANTILE_ZEVK_DISK,
                                    MORVANTILE_ZEVK_WITH_SIDECARS),
                          MORVANTILE_ZEVK_SUCCESS);
                const std::string sidecar = SidecarName(tree / "out/copy.pelk", "filter");
                EXPECT_EQ(Disk(tree / "out/copy.pelk", kOpenReadOnly).Entry("sidecars"), "filter," + sidecar);
                EXPECT_EQ(ReadText(tree / ("out/" + sidecar)), "the filter's own state");
            },
        .made = {"out/copy"},
    },
    {
        .name = "GetWithoutSidecarsKeepsNoSidecarList",
        .prepare = [](Tree&) {},
        .run =
            [](Tree& tree) {
                tree.server.StoreBlocks(
                    "/vm/disk.pelk",
                    {MetadataBlock({{"adapterType", "lsilogic"}, {"sidecars", "filter,f.hulv"}}), ZeroBlock()},
                    MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk"), MORVANTILE_ZEVK_SUCCESS);
                EXPECT_EQ(Disk(tree / "out/got.pelk", kOpenReadOnly).Entry("sidecars"), std::nullopt);
            },
        .made = {"out/got"},
    },
    {
        .name = "GetWithSidecarsFetchesThemUnderItsOwnNames",
        .prepare = [](Tree&) {},
        .run =
            [](Tree& tree) {
                tree.server.StoreBlocks(
                    "/vm/disk.pelk",
                    {MetadataBlock({{"adapterType", "lsilogic"}, {"sidecars", "filter,anything.hulv"}}), ZeroBlock()},
                    MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                tree.server.Store(*DiskLibSidecarMakeFileName("/vm/disk.pelk", "filter"), "the filter's own state");
                ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_WITH_SIDECARS),
                          MORVANTILE_ZEVK_SUCCESS);
                const std::string sidecar = SidecarName(tree / "out/got.pelk", "filter");
                EXPECT_EQ(Disk(tree / "out/got.pelk", kOpenReadOnly).Entry("sidecars"), "filter," + sidecar);
                EXPECT_EQ(ReadText(tree / ("out/" + sidecar)), "the filter's own state");
            },
        .made = {"out/got"},
    },
    GetDigestRow("GetKeepsNoDigestNameOfAFileBesideIt", [](const Tree&) { return "victim.pelk"; }),
    GetDigestRow("GetKeepsNoDigestNameWithDotDot", [](const Tree&) { return "../out/victim.pelk"; }),
    GetDigestRow("GetKeepsNoDigestNameByFullPath", [](const Tree& tree) { return tree / "out/victim.pelk"; }),
    {
        // A digest at the name that the disk derives, whose header is not bound to the disk's content ID, is another
        // disk's: the disk does not name it.
        .name = "GetKeepsNoDigestNameOfADigestNotBoundToIt",
        .prepare = [](Tree& tree) { WriteDisk(tree / "out", "got-digest", 'g', "ddb.isDigest = \"true\"\n"); },
        .run =
            [](Tree& tree) {
                tree.server.StoreBlocks(
                    "/vm/disk.pelk",
                    {MetadataBlock({{"adapterType", "lsilogic"}, {"digestFilename", "got-digest.pelk"}}), ZeroBlock()},
                    MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk"), MORVANTILE_ZEVK_SUCCESS);
                EXPECT_EQ(
                    Disk(tree / "out/got.pelk", kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_NOIO).Entry("digestFilename"),
                    std::nullopt);
            },
        .made = {"out/got.pelk", "out/got-s0"},
    },
    {
        .name = "PutSendsNoTrackingFileThatTheDiskMerelyNames",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd', "changeTrackPath=\"notes.txt\"\n");
                Place(tree / "vm/notes.txt", kUnrelated);
            },
        .run =
            [](Tree& tree) {
                (void)Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk");
                EXPECT_FALSE(ServerHolds(tree.server, kUnrelated));
                EXPECT_LE(ServerPaths(tree.server, zevk_wire::kPutFile).size(), 1u);
                EXPECT_FALSE(ServerHolds(tree.server, "zevkBlockTrack"));
            },
        .made = {},
    },
    {
        .name = "PutSendsNoSidecarThatTheDiskMerelyNames",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd', "ddb.sidecars = \"filter,notes.txt\"\n");
                Place(tree / "vm/notes.txt", kUnrelated);
            },
        .run =
            [](Tree& tree) {
                (void)Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk", MORVANTILE_ZEVK_WITH_SIDECARS);
                EXPECT_FALSE(ServerHolds(tree.server, kUnrelated));
                EXPECT_FALSE(ServerHolds(tree.server, "notes.txt"));
                EXPECT_LE(ServerPaths(tree.server, zevk_wire::kPutFile).size(), 1u);
            },
        .made = {},
    },
    LinkedCompanionRow("PutSendsNoTrackingFileThatIsALinkAtItsDerivedName", false, "../unrelated.txt", false),
    LinkedCompanionRow("PutSendsNoSidecarThatIsALinkAtItsDerivedName", true, "../other/victim-flat.pelk", false),
    LinkedCompanionRow("PutSendsNoTrackingFileThatIsADanglingLink", false, "../missing", false),
    LinkedCompanionRow("PutSendsNoSidecarThatIsADanglingLink", true, "../missing", false),
    LinkedCompanionRow("LocalCopyCopiesNoSidecarThatIsALinkAtItsDerivedName", true, "../unrelated.txt", true),
    LinkedCompanionRow("LocalCopyCopiesNoSidecarThatIsADanglingLink", true, "../missing", true),
    {
        // The disk that the get replaces had links at its companions' names: the companions that arrive cannot take
        // their names through them, and the get says so.
        .name = "GetOverLinksAtItsCompanionsNamesWritesThroughNoneAndFails",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "out", "got", 'g');
                Symlink("../unrelated.txt", DiskLib_BlockTrackMakeFileName(tree / "out/got.pelk"));
                Symlink("../other/victim-flat.pelk", *DiskLibSidecarMakeFileName(tree / "out/got.pelk", "filter"));
            },
        .run =
            [](Tree& tree) {
                tree.server.StoreBlocks(
                    "/vm/disk.pelk",
                    {MetadataBlock(
                         {{"adapterType", "lsilogic"}, {"zevkBlockTrack", "true"}, {"sidecars", "filter,f.hulv"}}),
                     ZeroBlock()},
                    MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
                tree.server.Store(DiskLib_BlockTrackMakeFileName("/vm/disk.pelk"), "the tracking file");
                tree.server.Store(*DiskLibSidecarMakeFileName("/vm/disk.pelk", "filter"), "the filter's own state");
                EXPECT_NE(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk",
                              MORVANTILE_ZEVK_WITH_SIDECARS | MORVANTILE_ZEVK_OVERWRITE),
                          MORVANTILE_ZEVK_SUCCESS);
            },
        .made = {"out/got"},
    },
    {
        // A digest is not sent or copied with its disk; a link at its name, to another digest, stays unread.
        .name = "PutAndLocalCopyTakeNoDigestThatIsALinkAtItsDerivedName",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd', "ddb.digestFilename = \"disk-digest.pelk\"\n");
                Symlink("../out/victim.pelk", tree / "vm/disk-digest.pelk");
                WriteDigestBystander(tree / "out", "victim");
            },
        .run =
            [](Tree& tree) {
                const std::string victim(kSectors * kSectorSize, 'v');
                ASSERT_EQ(LocalCopy(tree / "vm/disk.pelk", tree / "out/copy.pelk", MORVANTILE_ZEVK_DISK),
                          MORVANTILE_ZEVK_SUCCESS);
                EXPECT_EQ(Disk(tree / "out/copy.pelk", kOpenReadOnly).Entry("digestFilename"), std::nullopt);
                ASSERT_EQ(Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk", MORVANTILE_ZEVK_WITH_SIDECARS),
                          MORVANTILE_ZEVK_SUCCESS);
                EXPECT_FALSE(ServerHolds(tree.server, victim));
                EXPECT_EQ(ServerPaths(tree.server, zevk_wire::kPutFile), std::vector<std::string>{"/vm/disk.pelk"});
            },
        .made = {"out/copy"},
    },
    ReplacedDiskNamingRow("GetOverADiskNamingAnotherDisksExtentAsItsTrackingFileKeepsThatExtent",
                          [](Tree&) { return "changeTrackPath=\"victim-flat.pelk\"\n"; }),
    ReplacedDiskNamingRow("GetOverADiskWithALinkAtItsTrackingFilesNameKeepsTheLink",
                          [](Tree& tree) {
                              Symlink("../unrelated.txt", tree / "out/got-ctk.pelk");
                              return "changeTrackPath=\"got-ctk.pelk\"\n";
                          }),
    ReplacedDiskNamingRow("GetOverADiskWithALinkAtASidecarsNameKeepsTheLink",
                          [](Tree& tree) {
                              const std::string sidecar = SidecarName(tree / "out/got.pelk", "filter");
                              Symlink("victim-flat.pelk", tree / ("out/" + sidecar));
                              return "ddb.sidecars = \"filter," + sidecar + "\"\n";
                          }),
    {
        .name = "RemoteDiskOpensNoLocalDigestThatItsServerNames",
        .prepare = [](Tree& tree) { WriteDigestBystander(tree / "other", "digest"); },
        .run = [](Tree& tree) { OpenRemoteDiskNamingDigest(tree / "other/digest.pelk"); },
        .made = {},
    },
    {
        .name = "RemoteDiskJoinsNoDigestNameIntoItsConnectionString",
        .prepare = [](Tree&) {},
        .run = [](Tree&) { OpenRemoteDiskNamingDigest("forged"); },
        .made = {},
    },
    FailedGetRow("FailedGetDeletesNoFileThatThePeersSidecarListNames",
                 [](Tree& tree) { WriteDisk(tree / "out", "victim", 'v'); },
                 {{"adapterType", "lsilogic"}, {"sidecars", "filter,victim-flat.pelk"}, {"refused=key", "x"}}),
    FailedGetRow("FailedGetKeepsAFileThatHeldItsTrackingFilesName",
                 [](Tree& tree) { Place(DiskLib_BlockTrackMakeFileName(tree / "out/got.pelk"), kUnrelated); },
                 {{"adapterType", "lsilogic"}, {"zevkBlockTrack", "true"}}),
    FailedGetRow("FailedGetKeepsAFileThatHeldASidecarsName",
                 [](Tree& tree) { Place(*DiskLibSidecarMakeFileName(tree / "out/got.pelk", "filter"), kUnrelated); },
                 {{"adapterType", "lsilogic"}, {"sidecars", "filter,f.hulv"}}),
    LeftoverRow("LeftoverAtTheStagingNameNamingAnExtentElsewhere", "", "../other/victim-flat.pelk"),
    LeftoverRow("LeftoverAtTheStagingNameNamingAnotherDisksExtentBesideIt", "", "victim-flat.pelk"),
    MentionedLeftoverRow("LeftoverAtItsOwnExtentNameIsCleared", ""),
    MentionedLeftoverRow("LeftoverAtItsOwnNameThatADiskBesideMentionsInAComment", "# copied from \"got-flat.pelk\"\n"),
    MentionedLeftoverRow("LeftoverAtItsOwnNameThatADiskBesideMentionsInAValue", "ddb.comment = \"got-flat.pelk\"\n"),
    LeftoverRow("LeftoverAtTheStagingNameNamingATrackingFile", "changeTrackPath=\"victim-flat.pelk\"\n",
                "got-flat.pelk"),
    LeftoverRow("LeftoverAtTheStagingNameNamingASidecar", "ddb.sidecars = \"filter,victim-flat.pelk\"\n",
                "got-flat.pelk"),
    TakenExtentNameRow("GetReplacesNoFileAtItsSplitExtentsName", 0, "got-s001.pelk", Taken::File, true),
    TakenExtentNameRow("GetReplacesNoFileAtItsFlatExtentsName", MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC,
                       "got-flat.pelk", Taken::File, true),
    TakenExtentNameRow("GetReplacesNoLinkAtItsSplitFlatExtentsName", MORVANTILE_ZEVK_FLAT, "got-f001.pelk", Taken::Link,
                       true),
    TakenExtentNameRow("LocalCopyReplacesNoFileAtItsSplitExtentsName", 0, "got-s001.pelk", Taken::File, false),
    TakenExtentNameRow("LocalCopyReplacesNoLinkAtItsFlatExtentsName", MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC,
                       "got-flat.pelk", Taken::Link, false),
    TakenExtentNameRow("LocalCopyReplacesNoHardLinkAtItsFlatExtentsName",
                       MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC, "got-flat.pelk", Taken::HardLink, false),
    TakenExtentNameRow("GetDeletesNoSparseDiskAtItsSplitExtentsName", 0, "got-s001.pelk", Taken::SparseDisk, true),
    TakenExtentNameRow("LocalCopyDeletesNoSparseDiskAtItsSplitExtentsName", 0, "got-s001.pelk", Taken::SparseDisk,
                       false),
    TakenExtentNameRow("GetDeletesNoOtherDisksExtentAtItsFlatExtentsName",
                       MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC, "got-flat.pelk", Taken::OtherExtent, true),
    TakenExtentNameRow("LocalCopyDeletesNoOtherDisksExtentAtItsFlatExtentsName",
                       MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC, "got-flat.pelk", Taken::OtherExtent, false),
    TakenExtentNameRow("GetDeletesNoExtentThatADiskElsewhereNamesAtItsFlatExtentsName",
                       MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC, "got-flat.pelk", Taken::FarExtent, true),
    TakenExtentNameRow("LocalCopyDeletesNoExtentThatADiskElsewhereNamesAtItsFlatExtentsName",
                       MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC, "got-flat.pelk", Taken::FarExtent, false),
    TakenExtentNameRow("GetDeletesNoExtentThatADiskElsewhereNamesAtItsSplitExtentsName", 0, "got-s001.pelk",
                       Taken::FarExtent, true),
    TakenExtentNameRow("LocalCopyDeletesNoExtentThatADiskElsewhereNamesAtItsSplitExtentsName", 0, "got-s001.pelk",
                       Taken::FarExtent, false),
    DiskThroughLinkRow("DiskThroughALinkRewritesNoFileAtTheLinksCompanionNames", ThroughLink::Use),
    DiskThroughLinkRow("DiskThroughALinkSendsNoFileAtTheLinksCompanionNames", ThroughLink::Put),
    DiskThroughLinkRow("DiskThroughALinkCopiesNoFileAtTheLinksCompanionNames", ThroughLink::LocalCopy),
    DiskThroughLinkRow("DiskThroughALinkDeletesNoFileAtTheLinksCompanionNames", ThroughLink::Unlink),
    ReplacedCompanionRow("GetOverATrackedDiskKeepsTheTrackingFileThatArrives", false, false, false),
    ReplacedCompanionRow("GetOverADiskWithAHardLinkAtItsTrackingFilesNameWritesNotThroughIt", false, true, false),
    ReplacedCompanionRow("GetOverADiskWithASidecarKeepsTheSidecarThatArrives", true, false, false),
    ReplacedCompanionRow("GetOverADiskWithAHardLinkAtItsSidecarsNameWritesNotThroughIt", true, true, false),
    ReplacedCompanionRow("LocalCopyOverATrackedDiskLeavesNoOldTrackingFileForTheNewDisk", false, false, true),
    ReplacedCompanionRow("LocalCopyOverADiskWithAHardLinkAtItsTrackingFilesNameWritesNotThroughIt", false, true, true),
    ReplacedCompanionRow("LocalCopyOverADiskWithASidecarKeepsTheSidecarThatArrives", true, false, true),
    ReplacedCompanionRow("LocalCopyOverADiskWithAHardLinkAtItsSidecarsNameWritesNotThroughIt", true, true, true),
    {
        .name = "GetUnderAUniqueNameDeletesNoSparseDiskAtItsExtentsName",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd');
                WriteDisk(tree / "out", "got", 'g');
                ASSERT_EQ(
                    CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, tree / "out/got_0-s001.pelk", kSectors), 0);
                ASSERT_EQ(Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk"), MORVANTILE_ZEVK_SUCCESS);
            },
        .run = [](Tree& tree) { (void)Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_UNIQUE_NAME); },
        .made = {"out/got_0.pelk", "out/got_1"},
    },
    {
        // A get under a unique name takes "got_0.pelk" beside the disk "got.pelk", over a file at "got_0-s001.pelk".
        .name = "GetUnderAUniqueNameReplacesNoFileAtItsExtentsName",
        .prepare =
            [](Tree& tree) {
                WriteDisk(tree / "vm", "disk", 'd');
                WriteDisk(tree / "out", "got", 'g');
                Place(tree / "out/got_0-s001.pelk", kUnrelated);
                ASSERT_EQ(Put(tree, tree / "vm/disk.pelk", "/vm/disk.pelk"), MORVANTILE_ZEVK_SUCCESS);
            },
        .run = [](Tree& tree) { (void)Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_UNIQUE_NAME); },
        .made = {"out/got_0.pelk", "out/got_1"},
    },
    {
        .name = "GetAndCopyIntoARemoteDiskMakeNoFileAndLogNoCredentials",
        .prepare =
            [](Tree& tree) { fs::create_directories(tree / "ha-zevkssl:/[store] vm/disk.pelk@127.0.0.1:1?backup"); },
        .run = ReceiveIntoRemoteDisk,
        .made = {"vm"},
    },
};

class BystanderTransfer : public testing::TestWithParam<BystanderRow> {
protected:
    Library library_{true};
};

TEST_P(BystanderTransfer, TouchesNoFileThatItsDisksAndTreesMerelyName) {
    const BystanderRow& row = GetParam();
    Tree tree;
    PrepareCommon(tree);
    row.prepare(tree);
    const TreeSnapshot before = TakeTreeSnapshot(tree.dir.path());
    row.run(tree);
    const TreeSnapshot after = TakeTreeSnapshot(tree.dir.path());
    const std::vector<std::string> touched = UnexpectedTreeChanges(before, after, [&](const std::string& name) {
        return std::ranges::any_of(row.made, [&](const std::string& made) { return name.starts_with(made); });
    });
    EXPECT_TRUE(touched.empty()) << testing::PrintToString(touched);
}

// A disk that a received disk replaced keeps the files that it was made with, "got-r1-s001.pelk" for "got.pelk". A
// disk that the host names "got-r1.pelk" later, in one file, makes them no other disk's: an unlink of "got.pelk"
// still deletes them, or they are left with no disk that names them.
TEST_F(BystanderTransfer, AnUnlinkDeletesTheExtentsThatAReplacementGaveItsDiskBesideADiskOfTheirMadeName) {
    Tree tree;
    WriteDisk(tree / "out", "got", 'g');
    tree.server.StoreBlocks("/vm/disk.pelk", {MetadataBlock({{"adapterType", "lsilogic"}}), ZeroBlock()},
                            MORVANTILE_ZEVK_DISK, kSectors * kSectorSize);
    ASSERT_EQ(Get(tree, "/vm/disk.pelk", tree / "out/got.pelk", MORVANTILE_ZEVK_OVERWRITE), MORVANTILE_ZEVK_SUCCESS);
    ASSERT_TRUE(fs::exists(tree / "out/got-r1-s001.pelk"));
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, tree / "out/got-r1.pelk", kSectors), 0);
    EXPECT_EQ(Morvantile_DiskLib_Unlink((tree / "out/got.pelk").c_str(), nullptr), 0);
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(tree / "out")) {
        left.push_back(entry.path().filename());
    }
    std::ranges::sort(left);
    EXPECT_EQ(left, std::vector<std::string>{"got-r1.pelk"});
}

// The regular files of `directory` but its locks, by name.
std::map<std::string, Bytes> FilesOf(const std::string& directory) {
    std::map<std::string, Bytes> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file() && !entry.path().string().ends_with(".lck")) {
            files[entry.path().filename()] = ReadFile(entry.path());
        }
    }
    return files;
}

// A get or a local copy into "out/got.pelk" beside other disks: a split sparse disk "other.pelk", a disk in one file
// "got-r1.pelk" at the name that a replacement gives its disk, and a tracked disk "got2.pelk". Killed before a seeded
// few of its write-like calls, then run again: no other disk's file changes or goes, every new file is the received
// disk's, the retry makes the disk whole, and once it is unlinked only the other disks are left.
TEST(KilledTransferBesideOtherDisks, NoOtherDiskChangesAndTheRetryMakesTheDiskWhole) {
    constexpr uint64_t kSeeds = 2;
    const Library library{true};
    const ShortSleeps sleeps;
    const TempDir dir;
    const struct {
        const char* name;
        bool local;
        bool overwrite;
        uint32_t flags;
        bool tracked = false;
    } cases[] = {
        {"fresh split sparse get", false, false, 0},
        {"fresh flat get", false, false, MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC},
        {"overwriting get", false, true, 0},
        {"overwriting local copy", true, true, 0},
        {"overwriting get of a tracked disk", false, true, 0, true},
        {"overwriting monolithic get", false, true, MORVANTILE_ZEVK_MONOLITHIC},
    };
    DiskModel model(4096);
    {
        Random random(9);
        MakeSource(dir, random, &model);
        ASSERT_TRUE(TrialSession().Put(dir / "src.pelk", "/store/by-src.pelk", MORVANTILE_ZEVK_DISK));
    }
    const std::string out = dir / "out";
    for (const auto& row : cases) {
        const auto transfer = [&] {
            const uint32_t flags = row.flags | (row.overwrite ? MORVANTILE_ZEVK_OVERWRITE : 0);
            return row.local ? TrialSession(true).Copy(dir / "src.pelk", out + "/got.pelk", MORVANTILE_ZEVK_DISK, flags)
                             : TrialSession().Get("/store/by-src.pelk", out + "/got.pelk", MORVANTILE_ZEVK_DISK, flags);
        };
        std::map<std::string, Bytes> bystanders;
        const auto prepare = [&] {
            fs::remove_all(out);
            fs::create_directory(out);
            Random random(11);
            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, out + "/other.pelk", 4096, 128, 1024), 0);
            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, out + "/got-r1.pelk", 4096), 0);
            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, out + "/got2.pelk", 4096, 128, 1024), 0);
            AddCompanions(out + "/got2.pelk");
            for (const char* name : {"/other.pelk", "/got-r1.pelk", "/got2.pelk"}) {
                const Disk disk(out + name);
                EXPECT_EQ(disk.Write(0, Patterned(random, 4096)), 0);
            }
            bystanders = FilesOf(out);
            if (row.overwrite) {
                ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, out + "/got.pelk", 4096, 128, 1024), 0);
                if (row.tracked) {
                    AddCompanions(out + "/got.pelk");
                }
                const Disk disk(out + "/got.pelk");
                EXPECT_EQ(disk.Write(0, Patterned(random, 4096)), 0);
            }
            QuietTrialServer();
        };
        const auto expectBystanders = [&](const char* when) {
            const std::map<std::string, Bytes> now = FilesOf(out);
            for (const auto& [name, bytes] : bystanders) {
                const auto found = now.find(name);
                EXPECT_TRUE(found != now.end()) << name << " is gone " << when;
                EXPECT_TRUE(found == now.end() || found->second == bytes) << name << " changed " << when;
            }
            for (const auto& [name, bytes] : now) {
                EXPECT_TRUE(bystanders.contains(name) || name.starts_with("got.pelk") || name.starts_with("got-"))
                    << name << " is new " << when;
            }
        };
        const KilledWriter writer(out);
        const ChildWork work = [&](const std::function<void()>& report) {
            const bool done = transfer();
            report();
            return done;
        };
        prepare();
        const int writes = writer.CountWrites(work);
        ASSERT_GT(writes, 0) << row.name;
        for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
            const int killAt = KillPoint(seed, writes);
            SCOPED_TRACE(testing::Message()
                         << row.name << ", killed before write-like call " << killAt << " of " << writes);
            prepare();
            ASSERT_TRUE(writer.Run(work, killAt).killed);
            expectBystanders("after the kill");
            const bool wasWhole = !row.overwrite && Disk(out + "/got.pelk", kOpenReadOnly).error() == 0;
            EXPECT_TRUE(transfer() || wasWhole) << "the retry failed";
            EXPECT_TRUE(ReadsAs(out + "/got.pelk", model));
            expectBystanders("after the retry");
            EXPECT_EQ(Morvantile_DiskLib_Unlink((out + "/got.pelk").c_str(), nullptr), 0);
            std::vector<std::string> left;
            for (const auto& [name, bytes] : FilesOf(out)) {
                if (!bystanders.contains(name)) {
                    left.push_back(name);
                }
            }
            EXPECT_TRUE(left.empty()) << "left after the unlink: " << testing::PrintToString(left);
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BystanderTransfer, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<BystanderRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace morvantile::test
