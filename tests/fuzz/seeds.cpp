// Writes the first inputs of each fuzz target into DIRECTORY/<target>/: small files of each kind, some laid out by the
// tests' own fixtures and some made by the library, so that the fuzzers start from inputs that open.
//
//     fuzz_seeds DIRECTORY
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crypto/key_locator.h"
#include "crypto/key_safe.h"
#include "crypto/user_ring.h"
#include "disklib/features/change_tracker.h"
#include "formats/parallels/parallels_images.h"
#include "formats/vhd/vhd_image.h"
#include "formats/vhdx/vhdx_image.h"
#include "fuzz/bystanders.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/write_rounds.h"
#include "morvantile/disklib.h"
#include "morvantile/zevk.h"
#include "support/create_request.h"
#include "support/lying_peer.h"
#include "support/sparse_file.h"
#include "support/zevk_server.h"

namespace morvantile::fuzz {
namespace {

// The output directory; main sets it before the first call of Seed, which builds its paths from
// it.
std::string gRoot;

// Ends the run at the first failure, so that no incomplete set of seeds passes for a good one.
// std::exit still destroys static objects, and with them the scratch directory is removed.
void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_seeds: %s failed\n", what);
        std::exit(1);
    }
}

// The directory is there already from a target's second seed on, so the result of mkdir is
// ignored; if it could not be made, the stream fails and Require reports it.
void Seed(const std::string& target, const std::string& name, ByteView content) {
    const std::string dir = gRoot + "/" + target;
    (void)mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    Require(out.good(), "writing a seed");
}

// The view carries its length, so a text with a NUL inside, such as the "one-snapshot" seed, is
// written whole.
void Seed(const std::string& target, const std::string& name, std::string_view text) {
    Seed(target, name, AsBytes(text));
}

// A file that cannot be opened gives empty bytes, not an error.
Bytes ReadScratch(const std::string& name) {
    std::ifstream in(InScratch(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// i * 31 repeats every 256 bytes, and i / 512 makes each sector differ from the next. Byte 512 is
// seed ^ (15872 + 1), which comes to seed ^ 1, while byte 0 is the seed itself.
Bytes Pattern(uint64_t sectors, uint8_t seed) {
    Bytes bytes(sectors * kSectorSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(seed ^ (i * 31 + i / 512));
    }
    return bytes;
}

// A disk that the library makes and writes: the sectors of `writes` (start, count), in that order.
Bytes LibraryDisk(const MorvantileDiskLibCreateParam& request, const std::vector<std::pair<uint64_t, uint64_t>>& writes,
                  const std::string& file) {
    Require(Morvantile_DiskLib_Create(&request, nullptr, nullptr) == MORVANTILE_DISKLIB_SUCCESS, "create");
    MorvantileDiskLibHandle disk = nullptr;
    Require(Morvantile_DiskLib_OpenWithPassPhrase(request.fileName, MORVANTILE_DISKLIB_OPEN_LOCK, nullptr, &disk) ==
                MORVANTILE_DISKLIB_SUCCESS,
            "open");
    for (const auto& [start, count] : writes) {
        // The start sector, cut to a byte, is the seed, so runs at different places mostly differ:
        // 500 gives 244, while 0 and 1024 both give 0.
        const Bytes data = Pattern(count, static_cast<uint8_t>(start));
        Require(
            Morvantile_DiskLib_Write(disk, start, count, data.data(), nullptr, nullptr) == MORVANTILE_DISKLIB_SUCCESS,
            "write");
    }
    Require(Morvantile_DiskLib_Close(disk) == MORVANTILE_DISKLIB_SUCCESS, "close");
    // Read only after the close, so that what the library writes while closing is in the seed.
    // `file` must be the scratch name of request.fileName.
    return ReadScratch(file);
}

void SparseSeeds() {
    // The requests keep pointers to their names.
    const std::string h8 = InScratch("h8.pelk"), h16 = InScratch("h16.pelk"), s = InScratch("s.pelk"),
                      e = InScratch("e.pelk");
    MorvantileDiskLibCreateParam hosted = test::Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, h8, 2048);
    hosted.u.monolithicSparse.grainSize = 8;
    // The three runs cover a whole grain at the start, sectors 500-502 inside the grain 496-503,
    // and the last grain, which ends exactly at the capacity of 2048.
    Seed("hosted_sparse_fuzz", "grain-8", LibraryDisk(hosted, {{0, 8}, {500, 3}, {2040, 8}}, "h8.pelk"));
    hosted = test::Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, h16, 2048);
    hosted.u.monolithicSparse.grainSize = 16;
    // Sectors 130-133 lie inside the grain 128-143, so this seed has a single grain, written in
    // part.
    Seed("hosted_sparse_fuzz", "grain-16", LibraryDisk(hosted, {{130, 4}}, "h16.pelk"));
    // This one comes from the test fixture and not from the library, which gives the fuzzer a
    // second layout of the same format.
    test::HostedSparseFile laidOut;
    laidOut.Allocate(0);
    laidOut.Allocate(200);
    Seed("hosted_sparse_fuzz", "laid-out", laidOut.Build());

    MorvantileDiskLibCreateParam stream = test::Request(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, s, 2048);
    stream.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
    Seed("stream_optimized_fuzz", "two-runs", LibraryDisk(stream, {{0, 16}, {1024, 8}}, "s.pelk"));
    stream = test::Request(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, e, 512);
    stream.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
    // No writes at all: the seed is what creating, opening and closing leave behind.
    Seed("stream_optimized_fuzz", "empty", LibraryDisk(stream, {}, "e.pelk"));

    test::LegacySparseFile legacy;
    legacy.Allocate(0);
    legacy.Allocate(300);
    Seed("legacy_sparse_fuzz", "two-grains", legacy.Build());
    test::LegacySparseFile empty;
    Seed("legacy_sparse_fuzz", "empty", empty.Build());
}

void VirtualPcSeeds() {
    Seed("vhd_fuzz", "fixed", test::FixedVhd(Pattern(64, 1)));
    test::DynamicVhd dynamic;
    // With 16 sectors to a block, the 128 sectors of content make 8 blocks. The pattern fills
    // sectors 20-24, so only block 1 (sectors 16-31) holds anything but zeros.
    dynamic.blockSize = 16 * kSectorSize;
    dynamic.content = Bytes(128 * kSectorSize);
    const Bytes some = Pattern(5, 2);
    std::copy(some.begin(), some.end(), dynamic.content.begin() + 20 * kSectorSize);
    Seed("vhd_fuzz", "dynamic", dynamic.Write());
    // The copy keeps the block size and content of the dynamic disk; only the type and the
    // references to a parent are changed. The parent's name is given twice, once in parentName and
    // once as a relative path in a locator.
    test::DynamicVhd child = dynamic;
    child.type = test::kVhdDifferencing;
    child.parentId = {2};
    child.parentName = u"parent.vhd";
    child.locators = {{0x57327275, u".\\parent.vhd"}};
    Seed("vhd_fuzz", "differencing", child.Write());

    test::VhdxImage vhdx;
    vhdx.virtualSize = 4 * kMiB;
    Bytes block(kMiB, 0);
    const Bytes data = Pattern(8, 3);
    // Only the first 8 sectors of the 1 MiB block are patterned, so PackFile can leave out nearly
    // all of it.
    std::copy(data.begin(), data.end(), block.begin());
    vhdx.blocks[1] = {.state = 6, .data = block};
    Seed("vhdx_fuzz", "dynamic", PackFile(vhdx.Write()));
    // Built before the log is set, because the log entry needs bytes and a length from the
    // finished image. Its one write repeats the 4096 bytes that this image holds at kBatOffset,
    // and both file offsets are this image's size.
    const Bytes table = vhdx.Write();
    vhdx.log = {{.position = 0,
                 .sequence = 1,
                 .tail = 0,
                 .writes = {{.fileOffset = test::VhdxImage::kBatOffset,
                             .data = Bytes(table.begin() + test::VhdxImage::kBatOffset,
                                           table.begin() + test::VhdxImage::kBatOffset + 4096)}},
                 .flushedFileOffset = table.size(),
                 .lastFileOffset = table.size()}};
    Seed("vhdx_fuzz", "with-log", PackFile(vhdx.Write()));
}

void ParallelsSeeds() {
    // One flag for each block, and the pattern has to fill them all: 1 head * 3 cylinders * 16
    // sectors = 48 sectors in 3 blocks, the middle one unallocated.
    const std::vector<bool> allocated = {true, false, true};
    Seed("parallels_image_fuzz", "sparse",
         test::MakeSparseImage({.heads = 1, .cylinders = 3, .sectorsPerBlock = 16}, Pattern(48, 4), allocated));
    // Here 2 heads * 2 cylinders * 8 sectors = 32 sectors, so there are 4 flags, and block 2 is
    // the hole.
    Seed("parallels_image_fuzz", "new-signature",
         test::MakeSparseImage({.heads = 2, .cylinders = 2, .sectorsPerBlock = 8, .signature = "WithouFreSpacExt"},
                               Pattern(32, 5), {true, true, false, true}));
    const std::string base = "{11111111-1111-1111-1111-111111111111}";
    const std::string child = "{22222222-2222-2222-2222-222222222222}";
    // The two identifiers tie the snapshots to the images: `child` names `base` as its parent, and
    // both appear again beside their files. The files are those of MakeBystanders, 64 sectors long
    // in blocks of 16, as the storage entry says.
    Seed("parallels_xml_fuzz", "child-over-base",
         test::MakeDiskDescriptor(64, 0, {{base, std::string(test::kNoParent)}, {child, base}},
                                  {{0, 64, 16, {{base, "Plain", "base.hds"}, {child, "Compressed", "child.hds"}}}}));
    // The first two numbers add up to the storage: 48 + 16 = 64 sectors, the length of base.hds.
    Seed("parallels_xml_fuzz", "padded-base",
         test::MakeDiskDescriptor(48, 16, {{base, std::string(test::kNoParent)}},
                                  {{0, 64, 16, {{base, "Plain", "base.hds"}}}}));
}

// Nothing is opened here, so the named files need not exist yet; the target makes them with
// MakeBystanders before it reads the text.
void DescriptorSeeds() {
    Seed("descriptor_fuzz", "flat", FlatDescriptor(64, "flat-flat.pelk", "ddb.geometry.cylinders = \"1\"\n"));
    // Four extents of differing access and type in one disk: 64 + 32 + 2048 + 16 = 2160 sectors.
    // The last begins at sector 8 of a file that the first one uses too.
    Seed("descriptor_fuzz", "custom",
         "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\nparentCID=ffffffff\n"
         "createType=\"custom\"\nRW 64 FLAT \"flat-flat.pelk\" 0\nRDONLY 32 ZERO\nRW 2048 SPARSE \"base.pelk\"\n"
         "NOACCESS 16 FLAT \"flat-flat.pelk\" 8\n\nddb.adapterType = \"ide\"\nddb.uuid = \"60 00 c2 9f\"\n");
    // The extents add up to 2000 + 48 = 2048 sectors, the capacity of base.pelk, which the hint
    // names as the parent.
    Seed("descriptor_fuzz", "child",
         "# Disk DescriptorFile\nversion=1\nCID=01020304\nparentCID=fffffffe\nisNativeSnapshot=\"no\"\n"
         "createType=\"twoGbMaxExtentFlat\"\nparentFileNameHint=\"base.pelk\"\n"
         "RW 2000 FLAT \"flat-flat.pelk\" 0\nRW 48 FLAT \"flat-flat.pelk\" 16\n\n"
         "ddb.alternateParentCID = \"fffffffe\"\nddb.longContentID = \"0123456789abcdef0123456789abcdef\"\n");
}

void TrackingAndDigestSeeds() {
    // Has to come first: data.pelk, opened below, and the digest extent that is read back are
    // among these files.
    MakeBystanders();
    const std::string file = InScratch("tracked-ctk.pelk");
    ChangeTrackerPtr tracker;
    // Made for the same number of sectors that the target passes to ChangeTracker_Open.
    Require(ChangeTrackerCreate(file, file, kTrackedSectors, 0, &tracker) == ChangeTrackerError::Ok, "tracker");
    tracker->MarkWritten(10, 100);
    // The tracker is closed before its file is read, so that the seed holds the finished state.
    Require(ChangeTracker_Close(std::move(tracker)) == ChangeTrackerError::Ok, "closing the tracker");
    Seed("change_tracking_fuzz", "marked", ReadScratch("tracked-ctk.pelk"));

    // The library writes a digest's header the first time that its data disk is opened for writing.
    MorvantileDiskLibHandle disk = nullptr;
    Require(Morvantile_DiskLib_OpenWithPassPhrase(InScratch("data.pelk").c_str(),
                                                  MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT,
                                                  nullptr, &disk) == MORVANTILE_DISKLIB_SUCCESS,
            "opening the digested disk");
    const Bytes data = Pattern(16, 6);
    Require(Morvantile_DiskLib_Write(disk, 0, 16, data.data(), nullptr, nullptr) == MORVANTILE_DISKLIB_SUCCESS,
            "writing the digested disk");
    Require(Morvantile_DiskLib_Close(disk) == MORVANTILE_DISKLIB_SUCCESS, "closing the digested disk");
    Bytes digest = ReadScratch("data-digest-flat.pelk");
    // The target pads its input with zeros to the full length of the extent, so zeros at the end
    // can be dropped here and come back there. The seed stays short without losing anything.
    while (!digest.empty() && digest.back() == 0) {
        digest.pop_back();
    }
    Seed("digest_fuzz", "written", digest);

    // The NUL is where the target splits its input: the text before it becomes machine.quib and
    // the text after it machine.kwof. Both name flat.pelk, the disk whose safety the target asks
    // about.
    Seed("machine_config_fuzz", "one-snapshot",
         std::string("config.version = \"8\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                     "scsi0:0.fileName = \"flat.pelk\"\ncheckpoint.vmState = \"\"\n") +
             '\0' +
             "snapshot.lastUID = \"1\"\nsnapshot.current = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
             "snapshot0.uid = \"1\"\nsnapshot0.parent = \"0\"\nsnapshot0.filename = \"vm-Snapshot1.snap\"\n"
             "snapshot0.numDisks = \"1\"\nsnapshot0.disk0.node = \"scsi0:0\"\n"
             "snapshot0.disk0.fileName = \"flat.pelk\"\n");
    // Without a NUL the whole text is the configuration, and the target writes an empty
    // machine.kwof.
    Seed("machine_config_fuzz", "suspended",
         "config.version = \"8\"\nide0:0.present = \"TRUE\"\nide0:0.fileName = \"flat.pelk\"\n"
         "checkpoint.vmState = \"machine.vmss\"\n");
}

void KeySeeds() {
    // The same pass phrase and cipher as in the ring of the key safe target, so that the target's
    // ring fits what is sealed here.
    KeySafeUserRing ring;
    Require(ring.AddPassphrase(kPassPhrase, "AES-128") == KeySafeError::Success, "ring");
    CryptoKeyRef key;
    KeySafe safe;
    SecretString text;
    Require(KeySafe_Seal(&ring, &key, &safe) == KeySafeError::Success && safe.Export(&text) == KeySafeError::Success,
            "sealing");
    Seed("key_safe_fuzz", "sealed", std::string_view(text.c_str()));

    KeyLocator phrase;
    SecretString phraseText;
    Require(KeyLocator_CreatePhrase("AES-256", &phrase) == KeyLocatorError::Success &&
                KeyLocator_Export(phrase, &phraseText) == KeyLocatorError::Success,
            "a phrase locator");
    Seed("key_locator_fuzz", "phrase", std::string_view(phraseText.c_str()));
    // One text with many kinds of locator nested in a list, some of them escaped. Its "rounds%3d1"
    // is read by AsksForFewRounds as "rounds=1", well under the bound, so the target goes on to
    // import it.
    Seed("key_locator_fuzz", "cheap-kinds",
         "zelvar:key/list/(null/%3cZELVAR%2dEMPTYSTRING%3e,phrase/a%2fb/rounds%3d1,"
         "ldap/id/<ZELVAR-NULL>/<ZELVAR-EMPTYSTRING>/%2d7/TRUE/%c3%a4,script/id/run/data%00,list/(),"
         "pair/(role/Id/adminIdent,HMAC%2dSHA%2d256,AAE%3d))");
    // A key safe's text given to the locator's parser, as an input of a neighbouring format.
    Seed("key_locator_fuzz", "safe", std::string_view(text.c_str()));
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// A disk put to the stand-in server: its stream, behind the byte of its kind and its announced size.
Bytes DiskStream(MorvantileDiskLibCreateType type, uint64_t capacity, const std::string& file, uint8_t kindIndex) {
    const std::string path = InScratch(file);
    MorvantileDiskLibCreateParam request = test::Request(type, path, capacity);
    // Only the stream-optimized type is given a compression; the other type gets 0.
    request.u.monolithicSparse.compression =
        type == MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED ? MORVANTILE_COMPRESSION_DEFLATE : 0;
    (void)LibraryDisk(request, {{0, 16}, {900, 8}, {capacity - 8, 8}}, file);
    // A real client puts the disk to this server, so the stream in the seed is one that the
    // library itself produced.
    test::ZevkTestServer server;
    MorvantileZevkSession* session = nullptr;
    Require(Morvantile_Zevk_AllocateSession(&session) == MORVANTILE_ZEVK_SUCCESS, "a session");
    MorvantileZevkClientParams params;
    Morvantile_Zevk_InitParams(&params);
    // Each side checks the other's greeting, and the disk stream target uses the same pair of
    // strings.
    std::strcpy(params.ownGreeting, "client greeting");
    std::strcpy(params.expectedGreeting, "server greeting");
    std::strcpy(params.host, "127.0.0.1");
    params.port = server.port();
    Require(Morvantile_Zevk_NewClient(&params, session) == MORVANTILE_ZEVK_SUCCESS &&
                Morvantile_Zevk_PutFile(session, path.c_str(), nullptr, "/d", MORVANTILE_ZEVK_DISK, 0, nullptr, nullptr,
                                        nullptr, nullptr) == MORVANTILE_ZEVK_SUCCESS,
            "a put");
    Morvantile_Zevk_CloseSession(session);
    // The session is closed first, as the wait is for clients to be done; only then is the stored
    // file looked up, so that it is complete.
    server.AwaitClients();
    const std::optional<test::ZevkStoredFile> stored = server.File("/d");
    Require(stored.has_value(), "the stored disk");
    // Laid out as the target takes its input apart: the index into its table of kinds, the size in
    // 8 bytes with the lowest first, then the stream. A size of 1 MiB is written as 00 00 10 00 00
    // 00 00 00.
    Bytes seed = {kindIndex};
    for (size_t i = 0; i < 8; ++i) {
        seed.push_back(static_cast<uint8_t>(stored->size >> (8 * i)));
    }
    seed.insert(seed.end(), stored->data.begin(), stored->data.end());
    return seed;
}

void NetworkSeeds() {
    const std::string banner = "220 Zelvar Authentication Daemon Version 1.10: ZEVK supported/t\r\n";
    // The replies of a whole login are joined into one text, because the scripted server sends its
    // answer in one go and does not wait for each command.
    Seed("daemon_reply_fuzz", "granted",
         banner + "331 Password required for backup.\r\n230 User logged in.\r\n200 Connect\r\n");
    // The same dialogue, ended by a refusal after the password.
    Seed("daemon_reply_fuzz", "refused", banner + "331 Password required for backup.\r\n530 Login incorrect.\r\n");

    using namespace test::zevk_answer;
    constexpr uint32_t kDDBSet = 30, kFssrvrClose = 24, kReply = 36;
    const Bytes fileServer = Joined({Join(Geometry(uint64_t{1} << 20)), Join(Reply(kDDBSet)), Join(Reply(kFssrvrClose)),
                                     Join(Reply(kReply)), Join(Reply(kReply))});
    // Both sizes given to Get are 5, the length of "hello", so the announced file and its content
    // agree.
    Seed("zevk_message_fuzz", "all-answered",
         Joined({Handshake("server greeting"), Join(Get(MORVANTILE_ZEVK_RAW, 0, 5, 5, "hello")), fileServer}));
    Seed("zevk_message_fuzz", "refused",
         Joined({Handshake("server greeting"), Join(Error(1, 16, "No file exists for given path")),
                 Join(Error(0, 12, "The file specified is not a virtual disk")),
                 Join(Reply(kReply, "Cannot delete /a\n")), Join(Reply(kReply))}));

    Seed("disk_stream_fuzz", "disk", DiskStream(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, 2048, "put.pelk", 0));
    // The index 1 makes the target ask for a delta disk, although DiskStream puts every file as a
    // plain disk.
    Seed("disk_stream_fuzz", "delta", DiskStream(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, 16384, "put-s.pelk", 1));
}

// Each writing target starts from its disk as the library made it, opened checked and forced to mend.
void WriteRoundSeeds() {
    // Each name is the directory that the seeds go to, and the kind beside it must be the one that
    // the target makes its own disk from, as hosted_sparse_write_fuzz does with HostedSparse.
    const std::pair<const char*, RoundKind> targets[] = {
        {"hosted_sparse_write_fuzz", RoundKind::HostedSparse},
        {"split_sparse_write_fuzz", RoundKind::SplitSparse},
        {"stream_optimized_write_fuzz", RoundKind::StreamOptimized},
        {"legacy_sparse_write_fuzz", RoundKind::LegacySparse},
        {"vhd_dynamic_write_fuzz", RoundKind::DynamicVhd},
        {"vhd_differencing_write_fuzz", RoundKind::DifferencingVhd},
        {"sparse_child_write_fuzz", RoundKind::SparseChild},
        {"split_flat_write_fuzz", RoundKind::SplitFlat},
    };
    for (const auto& [target, kind] : targets) {
        // Made once for each kind, so the two seeds differ only in the flag passed to RoundSeed.
        const RoundDisk disk = MakeRoundDisk(kind);
        Seed(target, "checked", RoundSeed(disk, false));
        Seed(target, "forced", RoundSeed(disk, true));
    }
}

}  // namespace
}  // namespace morvantile::fuzz

int main(int argc, char** argv) {
    using namespace morvantile::fuzz;
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIRECTORY\n");
        // Wrong usage exits with 2, whereas a step that fails in Require exits with 1.
        return 2;
    }
    // Set before anything is seeded. The mkdir below makes one level only, so the parent must
    // exist; a directory that is already there is used as it is.
    gRoot = argv[1];
    (void)mkdir(gRoot.c_str(), 0755);
    // The first call settles whether ZEVK runs, so it is asked for here, before any disk is made;
    // DiskStream needs it later on.
    StartLibrary(true);
    SparseSeeds();
    VirtualPcSeeds();
    ParallelsSeeds();
    DescriptorSeeds();
    TrackingAndDigestSeeds();
    KeySeeds();
    NetworkSeeds();
    WriteRoundSeeds();
    return 0;
}
