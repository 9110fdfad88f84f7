/*
 * Builds small disks, keeps their files in memory, and replays them with one file swapped for the
 * fuzzer's bytes. MakeRoundDisk works under `made` in the scratch directory: it writes a few runs
 * of sectors through the library and reads the files back after the close. RunRound lays those
 * bytes out under `round` and leaves the judging to test::RunWriteRound; RoundSeed builds an input
 * in the form that RunRound takes apart. RunRound does not start the library itself, so
 * MakeRoundDisk, which does, has to come first. Setup failures and faults found by a round both
 * abort, with different messages.
 */
#include "fuzz/write_rounds.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "formats/vhd/vhd_image.h"
#include "fuzz/fuzz_support.h"
#include "morvantile/disklib.h"
#include "support/create_request.h"
#include "support/write_round.h"

namespace morvantile::fuzz {
namespace {

constexpr uint64_t kCapacity = 4096;
constexpr MorvantileDiskLibOpenFlags kWriterFlags = MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT;
// 2 GiB in sectors plus 4096 more, so the run that SplitSparse writes at kSplitCapacity - 8 starts
// past the 2 GiB mark and the second extent holds data too.
constexpr uint64_t kSplitCapacity = (uint64_t{2} << 30) / kSectorSize + kCapacity;  // two extents

// The condition is evaluated in every build, unlike that of assert, so callers can put the library
// call itself in the argument.
void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "making a disk to fuzz failed: %s\n", what);
        std::abort();
    }
}

// A file that cannot be opened gives empty Bytes, not an error.
Bytes ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. A failed open leaves the stream in a failed state, so the check
// after the write catches that as well.
void WriteWhole(const std::string& path, ByteView content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    Require(out.good(), "a file");
}

// A directory of `name` in the scratch directory, emptied.
std::string EmptyDirectory(std::string_view name) {
    const std::string path = InScratch(name);
    // With an error code the removal reports trouble there instead of throwing; create_directories
    // below does throw on failure, but accepts a directory that is still there.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
    return path;
}

// Each run is a first sector and a count. Sector k of a run is filled with the byte start + 7k +
// 1, modulo 256, so neighbouring sectors differ: the run {900, 8} begins with 133 (901 - 768),
// then 140.
void WriteSome(const std::string& path, std::initializer_list<std::pair<uint64_t, uint64_t>> runs) {
    MorvantileDiskLibHandle disk = nullptr;
    Require(Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), kWriterFlags, nullptr, &disk) == 0, "an open");
    for (const auto& [start, count] : runs) {
        Bytes data(count * kSectorSize);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(start + i / kSectorSize * 7 + 1);
        }
        Require(Morvantile_DiskLib_Write(disk, start, count, data.data(), nullptr, nullptr) == 0, "a write");
    }
    // MakeRoundDisk copies the files after this, so a close that failed would leave it with a disk
    // in an unknown state.
    Require(Morvantile_DiskLib_Close(disk) == 0, "a close");
}

// Takes the request by value, so that a temporary from test::Request can be passed and there is
// still an object whose address the library can be given.
void Create(MorvantileDiskLibCreateParam request) {
    Require(Morvantile_DiskLib_Create(&request, nullptr, nullptr) == 0, "a create");
}

// A child may name its parent by the full path it was made with; the round lays it out elsewhere, beside its parent.
void NameParentBeside(Bytes& child, const std::string& parentPath, std::string_view parentName) {
    // Matches only if `parentPath` is, character for character, the path the child recorded.
    const std::string from = "parentFileNameHint=\"" + parentPath + "\"";
    const std::string to = "parentFileNameHint=\"" + std::string(parentName) + "\"";
    const auto at = std::search(child.begin(), child.end(), from.begin(), from.end());
    if (at == child.end()) {
        // A parent in the child's own directory may be named as it stands already.
        Require(std::search(child.begin(), child.end(), to.begin(), to.end()) != child.end(),
                "the parent's name in the child");
        return;
    }
    // The descriptor text runs to the first zero byte. The shorter name goes in, the rest of the
    // text moves up behind it, and zeros fill the gap: a directory prefix of 10 characters leaves
    // 10 zeros. The length stays the same, so nothing after the text moves.
    const auto textEnd = std::find(at, child.end(), uint8_t{0});
    Bytes text(to.begin(), to.end());
    text.insert(text.end(), at + static_cast<ptrdiff_t>(from.size()), textEnd);
    text.resize(static_cast<size_t>(textEnd - at), 0);
    std::copy(text.begin(), text.end(), at);
}

// Content IDs are random; a child made by another process names its parent's only when both are the same.
void SetContentId(Bytes& file, std::string_view key) {
    // The line feed in front keeps "CID=" from matching inside "parentCID=".
    const std::string field = "\n" + std::string(key) + "=";
    const auto at = std::search(file.begin(), file.end(), field.begin(), field.end());
    // Eight characters must follow the field, since exactly eight are overwritten in place and the
    // file keeps its size.
    Require(at != file.end() && file.end() - at >= static_cast<ptrdiff_t>(field.size() + 8), "a content ID");
    const std::string_view fixed = "5eed5eed";
    std::copy(fixed.begin(), fixed.end(), at + static_cast<ptrdiff_t>(field.size()));
}

}  // namespace

RoundDisk MakeRoundDisk(RoundKind kind) {
    StartLibrary();
    // Emptied on each call, so a second disk made in the same process removes the files of the
    // first. The RoundDisk stays usable because it carries the contents itself.
    const std::string dir = EmptyDirectory("made");
    const auto in = [&](std::string_view name) { return dir + "/" + std::string(name); };
    RoundDisk made;
    switch (kind) {
        case RoundKind::HostedSparse: {
            const std::string path = in("disk.pelk");
            MorvantileDiskLibCreateParam request =
                test::Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, kCapacity);
            request.u.monolithicSparse.grainSize = 8;
            Create(request);
            WriteSome(path, {{0, 16}, {900, 8}, {kCapacity - 8, 8}});
            made = {"disk.pelk", "disk.pelk"};
            break;
        }
        case RoundKind::SplitSparse: {
            const std::string path = in("split.pelk");
            MorvantileDiskLibCreateParam request =
                test::Request(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, path, kSplitCapacity);
            Create(request);
            WriteSome(path, {{0, 16}, {900, 8}, {kSplitCapacity - 8, 8}});
            // The disk is opened through its descriptor, while the fuzzer's bytes replace the
            // first extent.
            made = {"split.pelk", "split-s001.pelk"};
            break;
        }
        case RoundKind::StreamOptimized: {
            const std::string path = in("stream.pelk");
            MorvantileDiskLibCreateParam request =
                test::Request(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, path, kCapacity);
            request.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
            Create(request);
            WriteSome(path, {{0, 16}, {1024, 8}});
            made = {"stream.pelk", "stream.pelk"};
            break;
        }
        case RoundKind::LegacySparse: {
            const std::string path = in("legacy.pelk");
            Create(test::Request(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, path, kCapacity,
                                 MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC));
            WriteSome(path, {{0, 16}, {900, 8}, {kCapacity - 8, 8}});
            made = {"legacy.pelk", "legacy.pelk"};
            break;
        }
        case RoundKind::DynamicVhd:
        case RoundKind::DifferencingVhd: {
            // The library makes no VHD: an empty one is laid out, and the library writes every block in it.
            test::DynamicVhd vhd;
            // Blocks of 1024 sectors split the 4096 into four. The parent gets data in blocks 0
            // and 1 (sectors 0 to 15 and 2000 to 2007), the child in blocks 0 and 2 (8 to 23 and
            // 3000 to 3007). Sectors 8 to 15 are thus in both, 0 to 7 in the parent alone, and
            // block 3 in neither.
            vhd.blockSize = 1024 * kSectorSize;
            vhd.content = Bytes(kCapacity * kSectorSize);
            WriteWhole(in("parent.vhd"), vhd.Write());
            WriteSome(in("parent.vhd"), {{0, 16}, {2000, 8}});
            made = {"parent.vhd", "parent.vhd"};
            if (kind == RoundKind::DifferencingVhd) {
                vhd.type = test::kVhdDifferencing;
                // The parent's ID has to be taken before the next line gives the structure, reused
                // for the child, an ID of its own.
                vhd.parentId = vhd.id;
                vhd.id = {3};
                // Neither this name nor the locator contains the `made` directory, because the
                // round opens the pair from `round`.
                vhd.parentName = u"parent.vhd";
                vhd.locators = {{0x57327275, u".\\parent.vhd"}};
                WriteWhole(in("child.vhd"), vhd.Write());
                WriteSome(in("child.vhd"), {{8, 16}, {3000, 8}});
                made = {"child.vhd", "child.vhd"};
            }
            break;
        }
        case RoundKind::SparseChild: {
            const std::string base = in("base.pelk");
            MorvantileDiskLibCreateParam request =
                test::Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, base, kCapacity);
            request.u.monolithicSparse.grainSize = 8;
            Create(request);
            WriteSome(base, {{0, 16}, {900, 8}, {kCapacity - 8, 8}});
            const std::string child = in("child.pelk");
            MorvantileDiskLibHandle parent = nullptr;
            Require(
                Morvantile_DiskLib_OpenWithPassPhrase(
                    base.c_str(), MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_RDONLY, nullptr, &parent) == 0,
                "the base");
            MorvantileDiskLibCreateParam childRequest;
            Require(Morvantile_DiskLib_CreateChildCreateParam(parent, child.c_str(), &childRequest) == 0 &&
                        Morvantile_DiskLib_CreateChild(parent, &childRequest, nullptr, nullptr) == 0,
                    "the child");
            (void)Morvantile_DiskLib_Close(parent);
            // Sectors 4 to 11 cover part of the base's first run, 1500 to 1507 exist in the child
            // alone, and the base's runs at 900 and at the end are left to be read through the
            // child.
            WriteSome(child, {{4, 8}, {1500, 8}});
            made = {"child.pelk", "child.pelk"};
            break;
        }
        case RoundKind::SplitFlat: {
            const std::string path = in("flat.pelk");
            Create(test::Request(MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, path, kCapacity));
            WriteSome(path, {{0, 16}, {900, 8}, {kCapacity - 8, 8}});
            made = {"flat.pelk", "flat.pelk"};
            // Has to follow the assignment above, which replaces the whole structure and so puts
            // `packed` back to true.
            made.packed = false;  // a text
            break;
        }
    }
    // Runs after the switch, when the disks are closed. The iteration order is unspecified, so
    // later code finds files by name, not by position.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".lck")) {
            made.files.emplace_back(name, ReadWhole(entry.path().string()));
        }
    }
    // Changes the copies in memory, not the files under `made`. Both IDs must be set to the same
    // value, or the child would no longer match its base.
    if (kind == RoundKind::SparseChild) {
        for (auto& [name, bytes] : made.files) {
            if (name == "child.pelk") {
                NameParentBeside(bytes, in("base.pelk"), "base.pelk");
                SetContentId(bytes, "parentCID");
            } else if (name == "base.pelk") {
                SetContentId(bytes, "CID");
            }
        }
    }
    return made;
}

// The reverse of what RunRound does: the first byte is 1 or 0 for `force`, and the input file
// follows, packed if the disk says so.
Bytes RoundSeed(const RoundDisk& disk, bool force) {
    Bytes seed = {static_cast<uint8_t>(force ? 1 : 0)};
    for (const auto& [name, bytes] : disk.files) {
        if (name == disk.input) {
            const Bytes content = disk.packed ? PackFile(bytes) : bytes;
            seed.insert(seed.end(), content.begin(), content.end());
        }
    }
    return seed;
}

void RunRound(const RoundDisk& disk, ByteView input) {
    // Without a first byte there is no choice of repair, so no round is run.
    if (input.empty()) {
        return;
    }
    // Only the lowest bit counts: 2 means no forced repair, 3 means forced.
    const bool force = (input[0] & 1) != 0;
    const std::string dir = EmptyDirectory("round");
    // The other files are written again for every round, since the round before may have changed
    // them. An input of one byte leaves nothing for the input file.
    for (const auto& [name, bytes] : disk.files) {
        if (name != disk.input) {
            WriteWhole(dir + "/" + name, bytes);
        } else if (disk.packed) {
            // UnpackFile takes a name relative to the scratch directory, WriteWhole a full path;
            // both lead into `round`.
            UnpackFile("round/" + name, input.subspan(1));
        } else {
            WriteWhole(dir + "/" + name, input.subspan(1));
        }
    }
    test::WriteRoundResult reached;
    const testing::AssertionResult result =
        test::RunWriteRound({.path = dir + "/" + disk.disk, .directory = dir, .forceRepair = force}, &reached);
    // Comes before the result is looked at, so a round that is about to abort also says how far it
    // got.
    if (std::getenv("MORVANTILE_FUZZ_ROUNDS") != nullptr) {
        std::fprintf(stderr, "write round of %s: %s\n", disk.disk.c_str(),
                     reached.closed ? "written and reopened" : (reached.opened ? "opened" : "refused"));
    }
    if (!result) {
        std::fprintf(stderr, "write round of %s%s: %s\n", disk.disk.c_str(), force ? " (forced)" : "",
                     result.message());
        // The abort is what makes the fuzzer keep this input as a failing one.
        std::abort();
    }
}

}  // namespace morvantile::fuzz
