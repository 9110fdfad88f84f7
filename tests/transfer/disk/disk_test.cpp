// Disks sent through a ZEVK server and back, and the disk kinds' handling of the blocks that a peer sends.
#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "disklib/create/child.h"
#include "disklib/create/create.h"
#include "disklib/features/block_track.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/handle.h"
#include "disklib/handle/info.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "net/zevk/client.h"
#include "net/zevk/memory.h"
#include "support/temp_dir.h"
#include "support/zevk_server.h"
#include "transfer/disk_file.h"
#include "transfer/disk_lib.h"
#include "transfer/file_layer.h"
#include "transfer/local_copy.h"
#include "transfer/transfer.h"

namespace morvantile {
namespace {

namespace fs = std::filesystem;
using test::ZevkTestServer;

// Tests size their destinations as kCapacity * kSectorSize and put data into sector kCapacity - 1,
// so a transfer that stops early shows in the last sector.
constexpr uint64_t kCapacity = 8192;  // sectors: 4 MiB, more than one block

// A run of sectors that all hold one byte: {200, 3, 0x22} fills sectors 200 to 202 with 0x22.
struct Piece {
    uint64_t sector;
    uint32_t sectors;
    uint8_t fill;
};

// A failed open is recorded but does not end the test, because the fatal assertions cannot be used
// in a function that returns a value. Callers that go on to use the handle check it for null
// first. The default flags open for writing.
DiskLibHandlePtr OpenDisk(const std::string& path, OpenFlags flags = OpenFlag::Lock | OpenFlag::Parent) {
    DiskLibHandlePtr disk;
    EXPECT_EQ(DiskLib_Open(path, flags, nullptr, &disk), kSuccess) << path;
    return disk;
}

// A failed write ends this helper only, and the caller goes on. Pieces are written in the order
// given, so of two that overlap the later one wins.
void WritePieces(DiskLibHandle& disk, const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) {
        const Bytes data(uint64_t{piece.sectors} * kSectorSize, piece.fill);
        ASSERT_EQ(disk.Write(piece.sector, data), kSuccess);
    }
}

// The disk is created first and then opened by its path for the contents, so the sectors and the
// database entries go through an ordinary handle. Both are in place before the close, whose result
// is checked too.
void MakeDisk(const std::string& path, DiskLibCreateType type, uint64_t capacity, const std::vector<Piece>& pieces,
              const std::map<std::string, std::string>& entries = {}) {
    DiskLibCreateParam request;
    request.createType = type;
    request.adapterType = DiskLibAdapterType::LsiLogic;
    request.fileName = path;
    request.capacity = capacity;
    // In sectors, so a grain holds 64 KiB. The tests choose pieces that share or cross such
    // grains.
    request.grainSize = 128;
    ASSERT_EQ(DiskLib_Create(request), kSuccess);
    DiskLibHandlePtr disk = OpenDisk(path);
    ASSERT_NE(disk, nullptr);
    WritePieces(*disk, pieces);
    for (const auto& [key, value] : entries) {
        ASSERT_EQ(DiskLib_SetDBValue(*disk, key, value), kSuccess);
    }
    ASSERT_EQ(disk->Close(), kSuccess);
}

// A child of `base` at `path`, tracked when asked before `pieces` are written into it.
void MakeChild(const std::string& base, const std::string& path, bool tracked, const std::vector<Piece>& pieces) {
    // The parent is opened read-only, as it only supplies the values of the request. It is closed
    // again before the child is opened in its own right.
    DiskLibHandlePtr parent = OpenDisk(base, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly);
    ASSERT_NE(parent, nullptr);
    DiskLibCreateParam request;
    ASSERT_EQ(DiskLib_CreateChildCreateParam(*parent, path, &request), kSuccess);
    ASSERT_EQ(DiskLib_CreateChild(*parent, request), kSuccess);
    ASSERT_EQ(parent->Close(), kSuccess);
    DiskLibHandlePtr disk = OpenDisk(path);
    ASSERT_NE(disk, nullptr);
    // The tracking file is named on one handle and the pieces are written through another, opened
    // afterwards. The writes thus happen on a disk that was already tracked when it was opened.
    if (tracked) {
        ASSERT_EQ(DiskLib_BlockTrackSetFileName(*disk), kSuccess);
        ASSERT_EQ(disk->Close(), kSuccess);
        disk = OpenDisk(path);
        ASSERT_NE(disk, nullptr);
    }
    WritePieces(*disk, pieces);
    ASSERT_EQ(disk->Close(), kSuccess);
}

// Reads the whole capacity in one call. A disk that does not open gives an empty result, and two
// such results would compare equal, but OpenDisk has by then recorded the failure.
Bytes ReadAll(const std::string& path) {
    DiskLibHandlePtr disk = OpenDisk(path, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly);
    if (disk == nullptr) {
        return {};
    }
    DiskLibInfo info;
    EXPECT_EQ(DiskLib_GetInfo(*disk, &info), kSuccess);
    Bytes data(info.capacity * kSectorSize);
    EXPECT_EQ(disk->Read(0, data), kSuccess);
    EXPECT_EQ(disk->Close(), kSuccess);
    return data;
}

// When the disk does not open, the caller gets a default-constructed info, and the failure
// recorded in OpenDisk is what marks the test.
DiskLibInfo InfoOf(const std::string& path) {
    DiskLibInfo info;
    if (DiskLibHandlePtr disk = OpenDisk(path, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly)) {
        EXPECT_EQ(DiskLib_GetInfo(*disk, &info), kSuccess);
        EXPECT_EQ(disk->Close(), kSuccess);
    }
    return info;
}

// No value means that the key is absent, or that the disk did not open; OpenDisk records a failure
// in the second case, so a test that expects an absent key cannot pass by a failed open.
std::optional<std::string> EntryOf(const std::string& path, const std::string& key) {
    std::optional<std::string> value;
    if (DiskLibHandlePtr disk = OpenDisk(path, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly)) {
        EXPECT_EQ(DiskLib_GetDBValue(*disk, key, &value), kSuccess);
        EXPECT_EQ(disk->Close(), kSuccess);
    }
    return value;
}

// Registers the disk kinds with the transfer layer for the length of one test. A test either
// drives the ZevkFile objects directly, feeding them blocks by hand, or calls Connect and moves
// disks through a server in this process.
class DiskKinds : public testing::Test {
protected:
    DiskKinds() {
        EXPECT_TRUE(DiskLib_Init());
        ZevkResetMemory();
        ZevkRegisterDiskKinds();
    }
    ~DiskKinds() override {
        // The server exists only in tests that called Connect. The session is closed first because
        // AwaitClients waits until every client is done, and an open session would keep it
        // waiting.
        if (server_ != nullptr) {
            ZevkNet_Close(session_);
            server_->AwaitClients();
        }
        // The registrations do not belong to the fixture object and would outlive it, so nulls
        // take their place before the next test sets up its own.
        ZevkFile_RegisterDiskKinds(nullptr, nullptr);
        ZevkFile_RegisterDiskSupport(nullptr);
    }

    void Connect() {
        server_ = std::make_unique<ZevkTestServer>();
        ZevkClientParams params = Zevk_InitParams();
        // The two greetings mirror the defaults of ZevkServerScript: what the client sends is what
        // the server expects, and the other way round.
        std::strcpy(params.ownGreeting, "client greeting");
        std::strcpy(params.expectedGreeting, "server greeting");
        std::strcpy(params.host, "127.0.0.1");
        params.port = server_->port();
        ASSERT_EQ(Zevk_NewClient(params, session_), ZevkError::Success);
    }

    // Put and Get return the transfer's error as it is, so that a test can print Zevk_GetLastError
    // of the same session beside it.
    ZevkError Put(const std::string& local, const std::string& remote, ZevkFileType type,
                  ZevkTransferFlags flags = {}) {
        return Zevk_PutFileWithPassword(session_, local, nullptr, remote, type, flags, {});
    }

    ZevkError Get(const std::string& remote, const std::string& local, ZevkFileType type, ZevkTransferFlags flags) {
        return Zevk_GetFile(session_, remote, local, type, flags, {}, {});
    }

    // A destination of the disk kind, as a get opens it.
    std::unique_ptr<ZevkFile> OpenDestination(const std::string& path, ZevkTransferFlags flags = {},
                                              uint64_t size = kCapacity * kSectorSize, std::string* made = nullptr,
                                              ZevkError expected = ZevkError::Success) {
        // sourceSide is left at its default, which makes this the receiving end. `made` takes the
        // name that the open settled on, which differs from `path` when a unique name was asked
        // for. With an `expected` error the returned file may be null.
        ZevkOpenParams params;
        params.size = size;
        params.flags = flags;
        std::unique_ptr<ZevkFile> file;
        std::string localName;
        EXPECT_EQ(ZevkDiskFileOps().Open(path, nullptr, params, &file, &localName), expected);
        if (made != nullptr) {
            *made = localName;
        }
        return file;
    }

    test::TempDir dir_;
    std::unique_ptr<ZevkTestServer> server_;
    ZevkSession session_;
};

// A block of the disk stream.
class Block {
public:
    // Each block begins with 8 bytes, the stream's magic and the kind of content, so its first
    // entry, run or record starts at offset 8. The tests that damage a block rely on that offset.
    explicit Block(uint32_t content) {
        Put32(kDiskStreamMagic);
        Put32(content);
    }
    // Appends the word in the machine's byte order. It is copied bytewise because the strings of
    // an entry can leave the end of the block at an unaligned offset. Returning the block lets
    // calls be chained.
    Block& Put32(uint32_t value) {
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(bytes.data() + at, &value, 4);
        return *this;
    }
    // The low half goes first, which on a little-endian machine gives the same bytes as the 64-bit
    // value itself.
    Block& Put64(uint64_t value) {
        Put32(static_cast<uint32_t>(value));
        return Put32(static_cast<uint32_t>(value >> 32));
    }
    // Both lengths count the terminating zero, and nothing pads the strings. The entry "a" = "b"
    // thus takes 12 bytes of header with lengths 2 and 2, then 4 bytes of text, 16 in all.
    Block& Entry(const std::string& key, const std::string& value) {
        Put32(kDiskEntryMagic)
            .Put32(static_cast<uint32_t>(key.size() + 1))
            .Put32(static_cast<uint32_t>(value.size() + 1));
        bytes.insert(bytes.end(), key.begin(), key.end());
        bytes.push_back(0);
        bytes.insert(bytes.end(), value.begin(), value.end());
        bytes.push_back(0);
        return *this;
    }
    // An entry header of zeros, with no magic and no lengths, closes the metadata. A block without
    // it is refused, as the malformed cases below check.
    Block& End() { return Put32(0).Put32(0).Put32(0); }
    // The count and the data flag share one word. A zero run is these 8 bytes alone, while a data
    // run is followed by its sectors: Run(3, true, 0x5A) takes 8 + 3 * 512 = 1544 bytes.
    Block& Run(uint32_t count, bool data, uint8_t fill = 0) {
        Put32(kDiskRunMagic).Put32(count | (data ? kDiskRunData : 0));
        if (data) {
            bytes.insert(bytes.end(), uint64_t{count} * kSectorSize, fill);
        }
        return *this;
    }

    Bytes bytes;
};

// Covers the first and the last sector, a short run inside one grain, and sectors 4000 to 4599,
// which cross the grains 31 to 35. The gaps between them must come back as zeros.
const std::vector<Piece> kPieces = {{0, 1, 0x11}, {200, 3, 0x22}, {4000, 600, 0x33}, {kCapacity - 1, 1, 0x44}};

TEST_F(DiskKinds, AGotDiskArrivesAsEachHostedTypeWithTheSourcesSectorsAndEntries) {
    const std::string source = dir_ / "source.pelk";
    MakeDisk(source, DiskLibCreateType::MonolithicSparse, kCapacity, kPieces,
             {{"custom.note", "kept"}, {"deletable", "false"}});
    // Sectors and info are taken before the first transfer, so a put that altered its source could
    // not go unnoticed by comparing against the altered disk.
    const Bytes sectors = ReadAll(source);
    const DiskLibInfo sourceInfo = InfoOf(source);
    Connect();
    ASSERT_EQ(Put(source, "/vm/disk.pelk", ZevkFileType::Disk), ZevkError::Success) << Zevk_GetLastError(session_);
    // This checks only that a put with sidecars succeeds for a disk that was given none; the gets
    // below fetch the other path.
    EXPECT_EQ(Put(source, "/vm/with-sidecars.pelk", ZevkFileType::Disk, ZevkTransferFlag::WithSidecars),
              ZevkError::Success)
        << Zevk_GetLastError(session_);

    // 0x40 asks for a flat disk and 0x400 for a single file, so 0x440 gives MonolithicFlat and no
    // flags give SplitSparse. One stored disk serves every layout, which shows that the receiver
    // chooses the type and not the stream.
    const struct {
        uint32_t flags;
        DiskLibCreateType type;
    } cases[] = {{0, DiskLibCreateType::SplitSparse},
                 {0x400, DiskLibCreateType::MonolithicSparse},
                 {0x40, DiskLibCreateType::SplitFlat},
                 {0x440, DiskLibCreateType::MonolithicFlat},
                 {0x800, DiskLibCreateType::StreamOptimized},
                 // With the disk's sidecars and filters, and the clone notice after them.
                 {0x400000, DiskLibCreateType::SplitSparse}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // The flags go into the name in decimal, 0x400 as got1024.pelk, so each case has a file of
        // its own.
        const std::string local = dir_ / ("got" + std::to_string(c.flags) + ".pelk");
        ASSERT_EQ(Get("/vm/disk.pelk", local, ZevkFileType::Disk, ZevkTransferFlags::FromBits(c.flags)),
                  ZevkError::Success)
            << Zevk_GetLastError(session_);
        const DiskLibInfo info = InfoOf(local);
        EXPECT_EQ(info.createType, c.type);
        // The copy carries the CID of its source although it was written as a new disk. The CID
        // travels as the entry zevkSourceCID, which must not itself stay behind in the database,
        // as checked below.
        EXPECT_EQ(info.cid, sourceInfo.cid);
        EXPECT_EQ(ReadAll(local), sectors);
        EXPECT_EQ(EntryOf(local, "custom.note"), "kept");
        // The source was given "deletable" explicitly, so its absence shows that the transfer
        // leaves this entry out while "custom.note" passes.
        EXPECT_EQ(EntryOf(local, "deletable"), std::nullopt);
        EXPECT_EQ(EntryOf(local, "zevkSourceCID"), std::nullopt);
    }
}

TEST_F(DiskKinds, ATrackedDiskIsFollowedByItsTrackingFileAndArrivesTracked) {
    const std::string source = dir_ / "tracked.pelk";
    MakeDisk(source, DiskLibCreateType::MonolithicSparse, kCapacity, {{10, 1, 0x12}});
    {
        // Sector 10 was written before tracking began and sector 20 is written after the
        // reopening, so the tracking file has a change to hold when it is sent.
        DiskLibHandlePtr disk = OpenDisk(source);
        ASSERT_EQ(DiskLib_BlockTrackSetFileName(*disk), kSuccess);
        ASSERT_EQ(disk->Close(), kSuccess);
        disk = OpenDisk(source);
        ASSERT_TRUE(DiskLib_BlockTrackFileName(*disk));
        WritePieces(*disk, {{20, 1, 0x13}});
        ASSERT_EQ(disk->Close(), kSuccess);
    }
    ASSERT_TRUE(fs::exists(DiskLib_BlockTrackMakeFileName(source)));
    Connect();
    ASSERT_EQ(Put(source, "/vm/tracked.pelk", ZevkFileType::Disk), ZevkError::Success) << Zevk_GetLastError(session_);
    // The remote tracking file is named from the remote disk's path by the same rule that names
    // the local one from its path. The single put of the disk has to produce both files.
    const std::string remoteTracking = DiskLib_BlockTrackMakeFileName("/vm/tracked.pelk");
    const std::optional<test::ZevkStoredFile> tracking = server_->File(remoteTracking);
    ASSERT_TRUE(tracking) << remoteTracking;
    EXPECT_EQ(tracking->type, static_cast<uint32_t>(ZevkFileType::Raw));
    // The tracking file goes over as a raw file, so its bytes must equal the local ones exactly.
    EXPECT_EQ(tracking->data, test::ReadText(DiskLib_BlockTrackMakeFileName(source)));

    const std::string got = dir_ / "got.pelk";
    ASSERT_EQ(Get("/vm/tracked.pelk", got, ZevkFileType::Disk, {}), ZevkError::Success) << Zevk_GetLastError(session_);
    // The new disk names a tracking file of its own.
    DiskLibHandlePtr disk = OpenDisk(got, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly | OpenFlag::NoFilters);
    ASSERT_NE(disk, nullptr);
    // The disk holds only the last component of the tracking file's path. The expected name is
    // built from `got`, so a name copied over from tracked.pelk would fail here.
    EXPECT_EQ(DiskLib_BlockTrackFileName(*disk), fs::path(DiskLib_BlockTrackMakeFileName(got)).filename().string());
    EXPECT_EQ(disk->Close(), kSuccess);
    EXPECT_EQ(ReadAll(got), ReadAll(source));
}

TEST_F(DiskKinds, SidecarsTravelWithTheirDiskBothWays) {
    const std::string source = dir_ / "filtered.pelk";
    MakeDisk(source, DiskLibCreateType::MonolithicSparse, kCapacity, {{7, 1, 0x21}});
    const std::string content = "what a filter keeps";
    {
        DiskLibHandlePtr disk = OpenDisk(source);
        const ObjLibHandle* handle = nullptr;
        // The sidecar is opened under its key and written through the returned handle. It is
        // closed through the disk that owns it, while that disk is still open.
        ASSERT_EQ(DiskLibSidecarOpenInt(*disk, "KF", 4096, 0, &handle), kSuccess);
        ASSERT_FALSE(Failed(ObjLib_Write(*handle, AsBytes(content), 0)));
        ASSERT_EQ(DiskLib_SidecarClose(*disk, "KF", handle), kSuccess);
        ASSERT_EQ(disk->Close(), kSuccess);
    }
    Connect();
    ASSERT_EQ(Put(source, "/vm/filtered.pelk", ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success)
        << Zevk_GetLastError(session_);
    const std::optional<std::string> remoteName = DiskLibSidecarMakeFileName("/vm/filtered.pelk", "KF");
    ASSERT_TRUE(remoteName);
    const std::optional<test::ZevkStoredFile> remote = server_->File(*remoteName);
    ASSERT_TRUE(remote) << *remoteName;
    // The comparison covers only as many bytes as the text has, because the sidecar may be longer
    // than what was written into it.
    EXPECT_EQ(remote->data.substr(0, content.size()), content);

    const std::string got = dir_ / "got.pelk";
    // The flag is given again for the way back.
    ASSERT_EQ(Get("/vm/filtered.pelk", got, ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success)
        << Zevk_GetLastError(session_);
    DiskLibHandlePtr disk = OpenDisk(got);
    ASSERT_NE(disk, nullptr);
    std::vector<std::string> files;
    // Each sidecar is noted as key=path. As the key is "KF", the first three characters are "KF="
    // and the rest is the path. The check for exactly one entry comes before front() is used.
    EXPECT_EQ(DiskLib_SidecarEnum(*disk, [&](const std::string& key, const std::string& path, size_t,
                                             size_t) { files.push_back(key + "=" + path); }),
              kSuccess);
    EXPECT_EQ(disk->Close(), kSuccess);
    ASSERT_EQ(files.size(), 1U);
    const std::string local = files.front().substr(3);
    EXPECT_EQ(files.front().substr(0, 3), "KF=");
    EXPECT_EQ(test::ReadText(local).substr(0, content.size()), content);
    EXPECT_EQ(ReadAll(got), ReadAll(source));
}

TEST_F(DiskKinds, ALocalCopyOfADiskHasItsSectorsAndEntries) {
    const std::string source = dir_ / "here.pelk";
    MakeDisk(source, DiskLibCreateType::MonolithicSparse, kCapacity, kPieces, {{"custom.note", "kept"}});
    for (const auto& [type, flags] : {std::pair{ZevkFileType::Disk, 0U}, {ZevkFileType::Disk, 0x440U}}) {
        SCOPED_TRACE(flags);
        const std::string copy = dir_ / ("there" + std::to_string(flags) + ".pelk");
        // No server runs in this test: the session was never connected and is passed only because
        // the call takes one. The second round copies with 0x440, so the layout changes while the
        // contents must not.
        ASSERT_EQ(ZevkFile_LocalCopy(session_, source, nullptr, copy, type, ZevkTransferFlags::FromBits(flags), {}),
                  ZevkError::Success)
            << Zevk_GetLastError(session_);
        EXPECT_EQ(ReadAll(copy), ReadAll(source));
        EXPECT_EQ(EntryOf(copy, "custom.note"), "kept");
    }
}

TEST_F(DiskKinds, ZeroSectorsCodeAsRunsOfAtMost64AndDataAsOneRun) {
    const std::string source = dir_ / "zeros.pelk";
    // Sectors 0 to 199 are zero and 200 to 202 hold data. Sectors 128 to 199 share a grain with
    // the data and are still expected as zeros, so the coding must look at the contents and not
    // only at which grains exist.
    MakeDisk(source, DiskLibCreateType::MonolithicSparse, 203, {{200, 3, 0x5A}});
    ZevkOpenParams params;
    params.sourceSide = true;
    std::unique_ptr<ZevkFile> file;
    std::string name;
    ASSERT_EQ(ZevkDiskFileOps().Open(source, nullptr, params, &file, &name), ZevkError::Success);
    Bytes block(256 * 1024);
    // The first read gives the metadata block and the second the sectors. Everything fits into one
    // block here, so the third returns 0, the end of the stream.
    ASSERT_GT(file->Read(block), 0);  // the metadata
    const int32_t length = file->Read(block);
    Block expected(kDiskStreamData);
    // The 200 zero sectors split as 64 + 64 + 64 + 8, and the 3 data sectors follow as one run
    // with their bytes.
    expected.Run(64, false).Run(64, false).Run(64, false).Run(8, false).Run(3, true, 0x5A);
    ASSERT_EQ(static_cast<size_t>(length), expected.bytes.size());
    EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), block.begin()));
    EXPECT_EQ(file->Read(block), 0);
    EXPECT_EQ(file->Progress(), 100);
    EXPECT_EQ(file->Close(), ZevkError::Success);
}

TEST_F(DiskKinds, APeersEntriesReachTheDescriptorOnlyWhenSafe) {
    const struct {
        std::string key, value;
        // A refused entry fails the whole write with -1. One that is not refused is accepted as
        // part of the block, yet its value must not reach the disk under that key. The first group
        // could break the descriptor's text by a line break or an equals sign; the second names
        // things that the receiving side decides for itself.
        bool refused;
    } cases[] = {{"custom", "a\nRW 100 FLAT \"other\" 0", true},
                 {"custom", "a\rb", true},
                 {"bad=key", "x", true},
                 {"trailing ", "x", true},
                 {"trailing\t", "x", true},
                 {"nativeCopyPrepareID", "/etc/passwd", false},
                 {"ParentFileName", "/elsewhere.pelk", false},
                 {"CREATETYPE", "fullDevice", false},
                 {"digestFilename", "/etc/passwd", false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].key);
        const std::string path = dir_ / ("meta" + std::to_string(i) + ".pelk");
        std::unique_ptr<ZevkFile> file = OpenDestination(path);
        ASSERT_NE(file, nullptr);
        Block block(kDiskStreamMetadata);
        block.Entry(cases[i].key, cases[i].value).End();
        EXPECT_EQ(file->Write(block.bytes, {}), cases[i].refused ? -1 : static_cast<int32_t>(block.bytes.size()));
        // Without this the disk would never take its final name, and EntryOf could not open it to
        // look for the value.
        file->MarkComplete();
        (void)file->Close();
        if (!cases[i].refused) {
            // Tests for inequality instead of absence, since the new disk may have a value of its
            // own under such a key.
            EXPECT_NE(EntryOf(path, cases[i].key), cases[i].value);
        }
    }
}

TEST_F(DiskKinds, MetadataSetsTheCidAtCloseAndRenamesTheFilterKeyWhichTheCloneNoticeClears) {
    const std::string path = dir_ / "cid.pelk";
    std::unique_ptr<ZevkFile> file = OpenDestination(path);
    Block block(kDiskStreamMetadata);
    // The CID is sent as hexadecimal text. "iofilters" is expected under "iofilters.copy", which
    // keeps the source's filter from being named as active under its usual key.
    block.Entry("zevkSourceCID", "fffffffe").Entry("iofilters", "cache").Entry("deletable", "true").End();
    ASSERT_EQ(file->Write(block.bytes, {}), static_cast<int32_t>(block.bytes.size()));
    Block data(kDiskStreamData);
    // The runs add up to 8191 + 1 = 8192 sectors, the whole capacity. The zero run is far longer
    // than the 64 sectors that the sending side puts into one, and the receiver must take it all
    // the same.
    data.Run(kCapacity - 1, false).Run(1, true, 7);
    ASSERT_EQ(file->Write(data.bytes, {}), static_cast<int32_t>(data.bytes.size()));
    file->MarkComplete();
    ASSERT_EQ(file->Close(), ZevkError::Success);
    EXPECT_EQ(InfoOf(path).cid, 0xFFFFFFFEu);
    EXPECT_EQ(EntryOf(path, "iofilters.copy"), "cache");
    EXPECT_EQ(EntryOf(path, "iofilters"), std::nullopt);
    EXPECT_EQ(ReadAll(path).back(), 7);

    // The notice acts on the finished disk by its path. It removes the renamed key and must leave
    // the sectors as they are.
    EXPECT_EQ(ZevkDiskLibSupport().NotifyClone(path, {}), ZevkError::Success);
    EXPECT_EQ(EntryOf(path, "iofilters.copy"), std::nullopt);
    EXPECT_EQ(ReadAll(path).back(), 7);
}

TEST_F(DiskKinds, MalformedBlocksAndShortStreamsFail) {
    // A sound block with the magic at `offset` changed.
    const auto withAnotherMagic = [](Block block, size_t offset) {
        // The block comes in by value, so the change stays in the copy. Offset 0 hits the magic of
        // the block and offset 8 that of its first entry or run.
        block.bytes[offset] ^= 1;
        return block;
    };
    Block metadata(kDiskStreamMetadata);
    metadata.End();
    // Each block breaks one rule of the format. The first announces 4 data sectors and ends there.
    // A run of 0x7FFF is 32767 sectors against a capacity of 8192. The torn header lacks its count
    // word, and the entry claims a key of 400 bytes that are not there. 0x10001 cut to its lower
    // 16 bits would be a run of 1 and pass, so the upper half has to be checked as well.
    const struct {
        const char* name;
        Block block;
        bool afterMetadata;  // the block comes after a sound metadata block
    } cases[] = {
        {"data run longer than the block", Block(kDiskStreamData).Put32(kDiskRunMagic).Put32(kDiskRunData | 4)},
        {"run past the capacity", Block(kDiskStreamData).Run(0x7FFF, false).Run(0x7FFF, false)},
        {"torn run header", Block(kDiskStreamData).Put32(kDiskRunMagic)},
        {"entry past the block", Block(kDiskStreamMetadata).Put32(kDiskEntryMagic).Put32(400).Put32(2)},
        {"metadata without its end", Block(kDiskStreamMetadata).Entry("a", "b")},
        {"block of another magic", withAnotherMagic(Block(kDiskStreamData).Run(1, true), 0)},
        {"run of another magic", withAnotherMagic(Block(kDiskStreamData).Run(1, true), 8)},
        {"entry of another magic", withAnotherMagic(Block(kDiskStreamMetadata).Entry("a", "b").End(), 8)},
        {"count word with its upper half set", Block(kDiskStreamData).Run(0x10001, false)},
        {"empty run", Block(kDiskStreamData).Run(0, true).Run(1, false)},
        {"second metadata block", metadata, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case gets a fresh destination, so that no earlier refusal can be the cause of the
        // next one.
        std::unique_ptr<ZevkFile> file = OpenDestination(dir_ / ("bad" + std::to_string(i) + ".pelk"));
        if (cases[i].afterMetadata) {
            ASSERT_EQ(file->Write(metadata.bytes, {}), static_cast<int32_t>(metadata.bytes.size()));
        }
        EXPECT_EQ(file->Write(cases[i].block.bytes, {}), -1);
        EXPECT_EQ(file->MapError(), ZevkError::DiskLib);
        (void)file->Close();
    }
    // A delta record gives its own start and count, which the block and the disk must both hold.
    const auto record = [](uint64_t start, uint64_t count, uint64_t sectorsSent) {
        // A record follows the 8 bytes of the block's header with 24 of its own: magic, a zero
        // word, start and count. The payload is sized by `sectorsSent` and not by `count`, so the
        // two can disagree.
        Block block(kDiskStreamData);
        block.Put32(kDiskRecordMagic).Put32(0).Put64(start).Put64(count);
        block.bytes.resize(block.bytes.size() + sectorsSent * kSectorSize, 0x5A);
        return block;
    };
    // A count of 2^55 times 512 bytes is 2^64, which wraps to 0 in 64 bits and would seem to fit
    // any block. The record at sector 8191 brings both its sectors, but ends at 8193. The one at
    // 8193 has no sectors at all, so its start must be checked by itself: subtracting it from the
    // capacity would wrap. The last breaks off before its count.
    const struct {
        const char* name;
        Block block;
    } deltaCases[] = {
        {"record longer than the block", record(0, 2, 1)},
        {"record whose count wraps its bytes", record(0, uint64_t{1} << 55, 1)},
        {"record past the capacity", record(kCapacity - 1, 2, 2)},
        {"record starting past the capacity", record(kCapacity + 1, 0, 0)},
        {"torn record header", Block(kDiskStreamData).Put32(kDiskRecordMagic).Put32(0).Put64(0)},
    };
    for (size_t i = 0; i < std::size(deltaCases); ++i) {
        SCOPED_TRACE(deltaCases[i].name);
        ZevkOpenParams params;
        params.size = kCapacity * kSectorSize;
        std::unique_ptr<ZevkFile> delta;
        std::string name;
        const std::string path = dir_ / ("delta" + std::to_string(i) + ".pelk");
        ASSERT_EQ(ZevkDeltaDiskFileOps().Open(path, nullptr, params, &delta, &name), ZevkError::Success);
        // Sound metadata goes first, so the refusal that follows is down to the record.
        ASSERT_EQ(delta->Write(metadata.bytes, {}), static_cast<int32_t>(metadata.bytes.size()));
        EXPECT_EQ(delta->Write(deltaCases[i].block.bytes, {}), -1);
        EXPECT_EQ(delta->MapError(), ZevkError::DiskLib);
        (void)delta->Close();
    }
    // A stream that ends before the capacity, or that brought no metadata, leaves a disk that is not the source's.
    std::unique_ptr<ZevkFile> file = OpenDestination(dir_ / "short.pelk");
    std::string reason;
    // StreamEnded can be asked again after more blocks arrive. It fails here without metadata,
    // then with metadata but no sectors, then with 64 of the 8192 sectors, where the reason names
    // the sector reached.
    EXPECT_EQ(file->StreamEnded(&reason), ZevkError::FileError);
    EXPECT_EQ(reason, "The stream ended without the disk's metadata.");
    ASSERT_EQ(file->Write(metadata.bytes, {}), static_cast<int32_t>(metadata.bytes.size()));
    EXPECT_EQ(file->StreamEnded(&reason), ZevkError::FileError);
    Block data(kDiskStreamData);
    data.Run(64, false);
    ASSERT_EQ(file->Write(data.bytes, {}), static_cast<int32_t>(data.bytes.size()));
    EXPECT_EQ(file->StreamEnded(&reason), ZevkError::FileError);
    EXPECT_NE(reason.find("at sector 64 of"), std::string::npos) << reason;
    // Closing an unfinished disk still succeeds; that the stream fell short is reported by
    // StreamEnded alone.
    EXPECT_EQ(file->Close(), ZevkError::Success);
}

// A received disk goes by its name only once all of it is written: until then nothing is at that name, and the
// discard leaves no file, for each layout that a get makes.
TEST_F(DiskKinds, AReceivedDiskTakesItsNameOnlyWhenComplete) {
    const ZevkTransferFlags layouts[] = {{},
                                         ZevkTransferFlag::Monolithic,
                                         ZevkTransferFlag::Flat,
                                         ZevkTransferFlag::Flat | ZevkTransferFlag::Monolithic,
                                         ZevkTransferFlag::StreamOptimized};
    for (size_t i = 0; i < std::size(layouts); ++i) {
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(testing::Message() << "layout " << i << (complete ? ", complete" : ", cut short"));
            // The folder is emptied for each round, so the final check for an empty folder sees
            // just the files of this layout, extents included.
            const fs::path folder = dir_ / "received";
            fs::remove_all(folder);
            fs::create_directory(folder);
            const std::string path = folder / "got.pelk";
            std::unique_ptr<ZevkFile> file = OpenDestination(path, layouts[i]);
            ASSERT_NE(file, nullptr);
            EXPECT_FALSE(fs::exists(path));
            Block metadata(kDiskStreamMetadata);
            metadata.End();
            ASSERT_EQ(file->Write(metadata.bytes, {}), static_cast<int32_t>(metadata.bytes.size()));
            Block data(kDiskStreamData);
            // Both variants receive the full 8192 sectors. What cuts one short is that
            // MarkComplete is never called, so the name must depend on that call and not on the
            // amount of data.
            data.Run(kCapacity - 1, false).Run(1, true, 7);
            ASSERT_EQ(file->Write(data.bytes, {}), static_cast<int32_t>(data.bytes.size()));
            if (complete) {
                file->MarkComplete();
            }
            ASSERT_EQ(file->Close(), ZevkError::Success);
            if (complete) {
                EXPECT_EQ(ReadAll(path).back(), 7);
                EXPECT_FALSE(fs::exists(path + ".receiving"));
            } else {
                EXPECT_FALSE(fs::exists(path));
            }
            // The discard must succeed for a finished disk and also when nothing is at the name.
            EXPECT_EQ(ZevkDiskFileOps().Discard(path), ZevkError::Success);
            file.reset();  // one cut short holds its name until it goes
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}

TEST_F(DiskKinds, ANewDiskIsNamedAfterTheLastComponentsExtensionAndExistingOnesAreKept) {
    // The folder's name has a dot of its own, so a suffix placed before the first dot of the path
    // would land in the folder's name.
    fs::create_directory(dir_ / "vm.d");
    const std::string wanted = dir_ / "vm.d/disk.pelk";
    MakeDisk(wanted, DiskLibCreateType::MonolithicSparse, 16, {});
    // With disk.pelk and disk_0.pelk both taken, the next free name is disk_1.pelk.
    MakeDisk(dir_ / "vm.d/disk_0.pelk", DiskLibCreateType::MonolithicSparse, 16, {});
    std::string made;
    std::unique_ptr<ZevkFile> file = OpenDestination(wanted, ZevkTransferFlag::UniqueName, 16 * kSectorSize, &made);
    EXPECT_EQ(made, dir_ / "vm.d/disk_1.pelk");
    ASSERT_NE(file, nullptr);
    (void)file->Close();
    // Without a size nothing is made, and an existing disk is only written with the overwrite flag.
    (void)OpenDestination(wanted, {}, 0, nullptr, ZevkError::WouldOverwrite);
    // A size of 0 is enough with the overwrite flag, because the disk is already there and none
    // has to be made.
    std::unique_ptr<ZevkFile> overwriting = OpenDestination(wanted, ZevkTransferFlag::Overwrite, 0);
    ASSERT_NE(overwriting, nullptr);
    (void)overwriting->Close();
    // Without the unique-name flag a taken name is refused.
    std::unique_ptr<ZevkFile> taken = OpenDestination(wanted, {}, 16 * kSectorSize, nullptr, ZevkError::PathExists);
}

// Every link's data, up to a capacity that is no multiple of the chunk.
TEST_F(DiskKinds, AWholeChildGoesAsADeltaWithBothLinksData) {
    // 8100 is 63 * 128 + 36, so the last grain is a partial one.
    constexpr uint64_t kOdd = 8100;
    const std::string base = dir_ / "base.pelk";
    MakeDisk(base, DiskLibCreateType::MonolithicSparse, kOdd, {{0, 8, 0x61}, {kOdd - 1, 1, 0x64}});
    const std::string child = dir_ / "child.pelk";
    // The child covers sectors 4 and 5 of the base's first eight, and sectors 7970 to 8069. The
    // last grain starts at 8064, so it holds child data up to 8069 and the base's sector 8099:
    // both links must be merged within it.
    MakeChild(base, child, false, {{4, 2, 0x62}, {kOdd - 130, 100, 0x63}});
    ZevkOpenParams sourceParams;
    sourceParams.sourceSide = true;
    // The destination is opened without a parent, so it can equal the child only when the base's
    // data is sent as well.
    sourceParams.wholeDiskAsDelta = true;
    std::unique_ptr<ZevkFile> source;
    std::string name;
    ASSERT_EQ(ZevkDeltaDiskFileOps().Open(child, nullptr, sourceParams, &source, &name), ZevkError::Success);
    ZevkOpenParams destinationParams;
    destinationParams.size = kOdd * kSectorSize;
    std::unique_ptr<ZevkFile> destination;
    const std::string got = dir_ / "got.pelk";
    ASSERT_EQ(ZevkDeltaDiskFileOps().Open(got, nullptr, destinationParams, &destination, &name), ZevkError::Success);
    Bytes block(256 * 1024);
    // Read gives the length of a block, 0 at the end and a negative value on failure. Only the
    // filled front of the buffer is passed on, and the destination must take all of it.
    for (;;) {
        const int32_t length = source->Read(block);
        ASSERT_GE(length, 0) << source->ErrorString();
        if (length == 0) {
            break;
        }
        ASSERT_EQ(destination->Write(ByteView(block).first(static_cast<size_t>(length)), {}), length);
    }
    EXPECT_EQ(source->Close(), ZevkError::Success);
    destination->MarkComplete();
    EXPECT_EQ(destination->Close(), ZevkError::Success);
    EXPECT_EQ(ReadAll(got), ReadAll(child));
}

// A nearly empty disk would be mostly zeros on the wire: it goes as a delta of its allocated chunks instead.
TEST_F(DiskKinds, TheChildOfANearlyEmptyStreamBaseGoesAsADeltaWithItsTrackingFile) {
    // 131072 sectors, or 64 MiB, of which base and child together fill only a few.
    constexpr uint64_t kLarge = 64 * 2048;
    const std::string base = dir_ / "base.pelk";
    MakeDisk(base, DiskLibCreateType::StreamOptimized, kLarge, {{0, 8, 0x61}});
    const std::string child = dir_ / "child.pelk";
    MakeChild(base, child, true, {{4, 2, 0x62}, {kLarge - 1, 1, 0x63}});
    Connect();
    ASSERT_EQ(Put(child, "/vm/child.pelk", ZevkFileType::Disk), ZevkError::Success) << Zevk_GetLastError(session_);
    const std::optional<test::ZevkStoredFile> sent = server_->File("/vm/child.pelk");
    ASSERT_TRUE(sent);
    // The put asked for the Disk kind, yet the server was told DeltaDisk: the sending side makes
    // the change itself. The get below asks for Disk again and must cope with the stored kind.
    EXPECT_EQ(sent->type, static_cast<uint32_t>(ZevkFileType::DeltaDisk));
    EXPECT_TRUE(server_->File(DiskLib_BlockTrackMakeFileName("/vm/child.pelk")));

    const std::string got = dir_ / "got.pelk";
    ASSERT_EQ(Get("/vm/child.pelk", got, ZevkFileType::Disk, {}), ZevkError::Success) << Zevk_GetLastError(session_);
    EXPECT_EQ(ReadAll(got), ReadAll(child));
}

// A clone into the cluster file system makes a krell disk; a child there is of a kind that cannot be made here.
TEST_F(DiskKinds, AClusterCloneMakesAKrellDiskAndAClusterChildIsRefused) {
    const std::string source = dir_ / "source.pelk";
    MakeDisk(source, DiskLibCreateType::MonolithicSparse, kCapacity, kPieces);
    ZevkOpenParams sourceParams;
    sourceParams.sourceSide = true;
    std::unique_ptr<ZevkFile> file;
    std::string name;
    ASSERT_EQ(ZevkDiskFileOps().Open(source, nullptr, sourceParams, &file, &name), ZevkError::Success);
    ZevkOpenParams cloneParams;
    cloneParams.flags = ZevkTransferFlag::Cluster | ZevkTransferFlag::Thin;
    const std::string clone = dir_ / "clone.pelk";
    // The clone is made from the opened source directly, with no server and no stream between
    // them.
    ASSERT_EQ(file->Clone(clone, cloneParams, {}), ZevkError::Success) << file->ErrorString();
    EXPECT_EQ(file->Close(), ZevkError::Success);
    EXPECT_EQ(InfoOf(clone).createType, DiskLibCreateType::Krell);
    EXPECT_EQ(ReadAll(clone), ReadAll(source));

    ASSERT_EQ(ZevkDeltaDiskFileOps().Open(source, nullptr, sourceParams, &file, &name), ZevkError::Success);
    // A child that no store still prepares has nothing to finish.
    EXPECT_EQ(file->Finalize({}), ZevkError::Success);
    // Naming a parent turns the clone into a child of the krell disk. The refusal must also leave
    // no file behind, as the last check shows.
    cloneParams.parentPath = clone;
    EXPECT_NE(file->Clone(dir_ / "child.pelk", cloneParams, {}), ZevkError::Success);
    EXPECT_EQ(file->Close(), ZevkError::Success);
    EXPECT_FALSE(fs::exists(dir_ / "child.pelk"));
}

// A krell disk that a transfer makes takes the storage policy, and a digest's object parameters when it is one.
TEST_F(DiskKinds, AKrellDiskIsMadeWithThePolicyAndTheObjectParametersOfItsKind) {
    // The path decides the object type, and the digest class applies only when a digest goes into
    // a store; on a file it stays VDisk. The policy is passed on in every case.
    const struct {
        const char* name;
        std::string path;
        bool digest;
        ObjLibObjType type;
        ObjLibObjClass objClass;
    } cases[] = {
        {"disk on a file", dir_ / "disk.pelk", false, ObjLibObjType::File, ObjLibObjClass::VDisk},
        {"digest on a file", dir_ / "digest.pelk", true, ObjLibObjType::File, ObjLibObjClass::VDisk},
        {"digest in a store", "/krell/volumes/skein:store/digest.pelk", true, ObjLibObjType::Skein,
         ObjLibObjClass::Digest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZevkOpenParams params;
        params.flags = ZevkTransferFlag::Cluster;
        params.size = 1024 * kSectorSize;
        params.policy = "gold";
        params.createAsDigest = c.digest;
        DiskLibCreateParam request;
        // Only the request is built and no disk is made, so the store in the last path need not
        // exist.
        ASSERT_EQ(ZevkDiskLibClusterRequest(params, c.path, &request), kSuccess);
        EXPECT_EQ(request.createType, DiskLibCreateType::Krell);
        ASSERT_TRUE(request.objParams);
        EXPECT_EQ(request.objParams->type, c.type);
        EXPECT_EQ(request.objParams->objClass, c.objClass);
        EXPECT_EQ(request.objParams->policy, "gold");
    }
}

// A hosted clone is split flat whenever flat is asked, and split sparse otherwise; a native-snapshot child's flags
// take the place of the digest's.
TEST_F(DiskKinds, ACloneTakesItsTypeAndFlagsFromTheTransferFlags) {
    const std::string source = dir_ / "source.pelk";
    MakeDisk(source, DiskLibCreateType::MonolithicSparse, 1024, {{5, 3, 0x5C}});
    ZevkOpenParams sourceParams;
    sourceParams.sourceSide = true;
    std::unique_ptr<ZevkFile> file;
    std::string name;
    ASSERT_EQ(ZevkDiskFileOps().Open(source, nullptr, sourceParams, &file, &name), ZevkError::Success);
    // 0x400 and 0x800 have no effect on a hosted clone: 0x440 and 0x840 give the same split flat
    // disk as 0x40, and either alone gives split sparse. A get treats the same bits differently,
    // where 0x440 makes a single flat file.
    const struct {
        uint32_t flags;
        DiskLibCreateType type;
    } cases[] = {{0x40, DiskLibCreateType::SplitFlat},
                 {0x440, DiskLibCreateType::SplitFlat},
                 {0x840, DiskLibCreateType::SplitFlat},
                 {0x400, DiskLibCreateType::SplitSparse},
                 {0x800, DiskLibCreateType::SplitSparse}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        ZevkOpenParams params;
        params.flags = ZevkTransferFlags::FromBits(c.flags);
        const std::string clone = dir_ / ("clone" + std::to_string(c.flags) + ".pelk");
        ASSERT_EQ(file->Clone(clone, params, {}), ZevkError::Success) << file->ErrorString();
        EXPECT_EQ(InfoOf(clone).createType, c.type);
        EXPECT_EQ(ReadAll(clone), ReadAll(source));
    }
    // The handle still belongs to `file`, so the requests below are built before that is closed.
    DiskLibHandle& disk = *static_cast<DiskLibHandle*>(file->GetNativeHandle());
    ZevkOpenParams params;
    params.flags = ZevkTransferFlag::HasDigest;
    DiskLibCreateParam request;
    ASSERT_EQ(ZevkDiskLibChildCloneRequest(disk, dir_ / "child.pelk", params, &request), kSuccess);
    EXPECT_EQ(request.flags, CreateFlags(CreateFlag::NoDigest));
    // The digest flag stays set while the native snapshot is added, and the result must be
    // NativeSnapshot alone. `request` still holds NoDigest from the call before, so the flags have
    // to be set anew and not added to the old ones.
    params.flags |= ZevkTransferFlag::NativeSnapshot;
    ASSERT_EQ(ZevkDiskLibChildCloneRequest(disk, dir_ / "child.pelk", params, &request), kSuccess);
    EXPECT_EQ(request.flags, CreateFlags(CreateFlag::NativeSnapshot));
    params.flags |= ZevkTransferFlag::CloneObjectParams;
    ASSERT_EQ(ZevkDiskLibChildCloneRequest(disk, dir_ / "child.pelk", params, &request), kSuccess);
    EXPECT_EQ(request.flags, CreateFlag::NativeSnapshot | CreateFlag::CloneObjectParams);
    EXPECT_EQ(file->Close(), ZevkError::Success);
}

TEST_F(DiskKinds, ATinyBlockIsRefusedAndAChunkIsHalvedUntilOneFits) {
    const std::string path = dir_ / "small.pelk";
    // Every sector holds data, so no chunk can be skipped and the size of the buffer alone limits
    // the record.
    MakeDisk(path, DiskLibCreateType::MonolithicSparse, 1024, {{0, 1024, 0x70}});
    ZevkOpenParams params;
    params.sourceSide = true;
    params.wholeDiskAsDelta = true;
    std::unique_ptr<ZevkFile> file;
    std::string name;
    ASSERT_EQ(ZevkDeltaDiskFileOps().Open(path, nullptr, params, &file, &name), ZevkError::Success);
    Bytes metadata(64 * 1024);
    ASSERT_GT(file->Read(metadata), 0);
    // One byte too small: after the block's 8 bytes, a record needs 24 for its header and 512 for
    // one sector, 536 in all, and here are 535.
    Bytes tiny(8 + 535);
    EXPECT_EQ(file->Read(tiny), -1);
    // Room for one record of 4 sectors.
    Bytes small(8 + 24 + 4 * kSectorSize);
    // The same file reads on after the refusal. Eight sectors would need 8 + 24 + 4096 = 4128
    // bytes, so the halving goes down to 4, which fill the 2080 bytes exactly.
    ASSERT_EQ(file->Read(small), static_cast<int32_t>(small.size()));
    uint64_t count = 0;
    // The count lies 16 bytes into the record, behind the magic, the zero word and the 8 bytes of
    // the start.
    std::memcpy(&count, small.data() + 8 + 16, sizeof count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(file->Close(), ZevkError::Success);
}

}  // namespace
}  // namespace morvantile
