// Plug-in libraries built beside the tests: their registration, and the disks that they serve.
#include <gmock/gmock.h>

#include <thread>

#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/plugin_registry.h"
#include "formats/plugin/fixture.h"
#include "formats/plugin/plugin_disk.h"
#include "formats/plugin/plugin_extent.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Stands for the link above an extent that serves every piece itself.
class NoLink final : public ExtentLink {
public:
    // Leaves the token untouched, so a piece that an extent passed up instead of serving would
    // never count as done.
    void Forward(Extent&, const IOVec&, DiskLibAsyncToken&, PieceKind) override {}
    DiskLibError ReadUnheld(uint64_t, MutableByteView) override { return kSuccess; }
    bool HasParent() const override { return false; }
    uint64_t Capacity() const override { return 0; }
};

// Each test gets its own Library with fixture 1 loaded. counters_ is declared before library_, so
// it is constructed first and destroyed after it, and can be read on both sides of the library's
// end.
class Plugins : public testing::Test {
protected:
    void SetUp() override {
        // A library with a plug-in of the second rank stays loaded, so its counters go on from test to test.
        initsBefore_ = counters_.Int("fixtureInitCalls");
        exitsBefore_ = counters_.Int("fixtureExitCalls");
        // The load runs the plug-in's init, so both counts are taken before it; taken afterwards,
        // Inits() would give 0 where the tests expect 1.
        ASSERT_EQ(DiskLibPlugin_LoadLibrary(FixturePath(1)), kSuccess);
    }

    int Inits() const { return counters_.Int("fixtureInitCalls") - initsBefore_; }
    int Exits() const { return counters_.Int("fixtureExitCalls") - exitsBefore_; }

    FixtureCounters counters_{1};
    int initsBefore_ = 0;
    int exitsBefore_ = 0;
    // Optional so that a test can end the library with reset() and start it anew with emplace()
    // while the counters and the log live on.
    std::optional<Library> library_{std::in_place};
    LogCapture log_;
    Random random_{7};
};

TEST_F(Plugins, ADiskOfAPluginReadsBackWhatWasWrittenAlsoWhenItFinishesLate) {
    for (const char* path : {"mem://x", "mem://late"}) {
        SCOPED_TRACE(path);
        Disk disk(path);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Capacity(), 2048u);
        // Buffered, with its parent: only the read-only bit is clear of the three, and so is that.
        EXPECT_EQ(counters_.Get<unsigned>("fixtureOpenFlags"), 0u);
        const Bytes data = random_.Data(3 * kSectorSize);
        // Sectors 5 to 7 take the data, and sector 4 just below them must still read as zeros, so
        // nothing may spill downwards.
        ASSERT_EQ(disk.Write(5, data), 0);
        EXPECT_EQ(disk.Sectors(5, 3), data);
        EXPECT_EQ(disk.Sectors(4, 1), Bytes(kSectorSize));
        EXPECT_EQ(disk.Close(), 0);
    }
}

// A plug-in's name that looks like a connection string is still the plug-in's.
TEST_F(Plugins, APluginClaimsItsSchemeBeforeAConnectionString) {
    Disk disk("mem://user@host:disk");
    ASSERT_EQ(disk.error(), 0) << log_.text();
    EXPECT_EQ(disk.Capacity(), 2048u);
}

// A child of a plug-in's disk names its parent as the plug-in does, and finds it again by that name.
TEST_F(Plugins, AChildOfAPluginDiskNamesItsParentByThePluginsName) {
    const TempDir dir;
    const std::string path = dir / "child.pelk";
    {
        // The parent closes at the end of this block, before the child opens, so the child has to
        // find it by the hint in its own file.
        Disk parent("mem://x");
        ASSERT_EQ(parent.error(), 0);
        MorvantileDiskLibCreateParam request;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), path.c_str(), &request), 0);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr), 0) << log_.text();
    }
    EXPECT_THAT(ReadText(path), HasSubstr("parentFileNameHint=\"mem://memory disk\""));
    Disk child(path, kOpenReadOnly);
    ASSERT_EQ(child.error(), 0) << log_.text();
    EXPECT_EQ(child.Capacity(), 2048u);
}

TEST_F(Plugins, TheExitFunctionRunsOnceAtShutDown) {
    EXPECT_EQ(Inits(), 1);
    EXPECT_TRUE(log_.Contains("fixture plug-in 1 starts")) << "through the log function that the init was given";
    EXPECT_THAT(log_.warnings(), HasSubstr("fixture plug-in warns"));
    {
        Disk disk("mem://x");
        ASSERT_EQ(disk.error(), 0);
    }
    EXPECT_EQ(Exits(), 0);
    library_.reset();
    EXPECT_EQ(Exits(), 1);
    // A new Library starts with no plug-ins registered, so ending it has no exit to run and the
    // count stays at 1.
    library_.emplace();
    EXPECT_EQ(DiskLibPlugin_Count(DiskLibPluginType::Disk), 0u);
    library_.reset();
    library_.emplace();
    EXPECT_EQ(Exits(), 1);
}

TEST_F(Plugins, APluginIsFoundByItsSchemeAndTheSecondRankOnlyWithoutAFirst) {
    EXPECT_EQ(DiskLibPluginDisk_FindByPath("no scheme here"), nullptr);
    EXPECT_EQ(DiskLibPluginDisk_FindByPath("nope://x"), nullptr);
    EXPECT_EQ(DiskLibPluginDisk_FindByPath("MEM://x"), nullptr);
    // The path is split at the first ://, so the scheme is mem and the rest keeps its own
    // separator.
    const DiskLibPluginDiskRef first = DiskLibPluginDisk_FindByPath("mem://a://b");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path(), "a://b");
    EXPECT_NE(first->ops().displayName, nullptr) << "the type 0 one";
    const DiskLibPluginDiskRef second = DiskLibPluginDisk_FindByPath("mem2://y");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ops().displayName, nullptr);

    // What a plug-in without the optional functions answers.
    EXPECT_EQ(DiskLibPluginDiskGetDBKeys(*second), std::nullopt);
    // Starts out set, so the test shows that the call clears it: an entry that is not there is
    // success with no value, while a set that cannot be kept is an error.
    std::optional<std::string> value = "stale";
    EXPECT_EQ(DiskLibPluginDiskGetDBValue(*second, "key", &value), kSuccess);
    EXPECT_EQ(value, std::nullopt);
    EXPECT_EQ(DiskLibPluginDiskSetDBValue(*second, "key", "v"),
              DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_NOT_SUPPORTED));
    // The geometry is emulated from the capacity, not taken from the 4 heads given here: 10240
    // sectors / (8 heads * 64 sectors) = 20 cylinders. The 99 in the database is overwritten as
    // well.
    MorvantilePluginDiskInfo info{.capacity = 10240, .adapterType = 3, .heads = 4, .biosCylinders = 7};
    second->SetDiskObject(&info);
    DDB ddb;
    ddb.Set("geometry.heads", "99");
    EXPECT_EQ(DiskLibPluginDiskSetGeometry(*second, &ddb), kSuccess);
    EXPECT_EQ(ddb.Get("geometry.heads"), "8") << "the emulated value stays";
    EXPECT_EQ(ddb.Get("geometry.cylinders"), "20");
    EXPECT_EQ(ddb.Get("geometry.biosSectors"), "64");
    EXPECT_EQ(ddb.Get("adapterType"), "lsilogic");
    EXPECT_EQ(info.biosHeads, 8u) << "written back to the plug-in's object";
    // The plug-in disk holds a bare pointer to info, a local that is destroyed before second is,
    // so the pointer is taken back here.
    second->SetDiskObject(nullptr);

    EXPECT_EQ(DiskLibPluginDiskDisplayName(*first, "mem://a://b"), "mem://memory disk");
    EXPECT_EQ(DiskLibPluginDiskDisplayName(*second, "mem2://y"), "mem2://y");

    // Every message names a plug-in's disk by its display name.
    EXPECT_EQ(DiskLibPrintableName("mem://a://b"), "mem://memory disk");
    EXPECT_EQ(DiskLibPrintableName("mem2://y"), "mem2://y");

    // A scheme that nobody registered is the library's own FileNotFound, while a failure that the
    // plug-in returns keeps its code, here 4, through the plug-in conversion.
    const Disk missing("nope://x");
    EXPECT_EQ(DiskLibError::FromValue(missing.error()), DiskLibError::FileNotFound);
    EXPECT_TRUE(log_.Contains("Attempt to open non-existent plugin nope://x."));
    const Disk refused("mem://missing");
    EXPECT_EQ(DiskLibError::FromValue(refused.error()), DiskLib_MakeErrorFromPlugin(4));
}

TEST_F(Plugins, TheDatabaseEmulatesTheGeometryAndAsksThePluginForTheRest) {
    Disk disk("mem://x");
    ASSERT_EQ(disk.error(), 0);
    // The disk has 2048 sectors, so the emulated geometry is 2048 / (8 * 64) = 4 cylinders.
    // own.key comes from the plug-in, and absent shows that an unknown key has no value instead of
    // an empty one.
    const struct {
        const char* key;
        std::optional<std::string> value;
    } entries[] = {
        {"adapterType", "buslogic"},     {"geometry.cylinders", "4"}, {"geometry.heads", "8"},
        {"geometry.sectors", "64"},      {"geometry.biosHeads", "8"}, {"virtualHWVersion", "7"},
        {"own.key", "from the plug-in"}, {"absent", std::nullopt},
    };
    for (const auto& entry : entries) {
        EXPECT_EQ(disk.Entry(entry.key), entry.value) << entry.key;
    }

    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "own.key", "changed"), 0);
    EXPECT_EQ(disk.Entry("own.key"), "changed");

    // The number is read leniently: the leading blank and plus sign are skipped and reading stops
    // at the x. The entry then shows the plain 16, not the text that was set.
    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "geometry.heads", " +16x"), 0);
    EXPECT_EQ(disk.Entry("geometry.heads"), "16");
    // Refused by the plug-in: the entry shows what the plug-in still has.
    EXPECT_EQ(DiskLibError::FromValue(Morvantile_DiskLib_SetDBValue(disk.handle(), "geometry.heads", "64")),
              DiskLib_MakeErrorFromPlugin(16003));
    EXPECT_EQ(disk.Entry("geometry.heads"), "16");
    // Names are taken exactly: this one is no adapter the plug-in knows, so it is sent as the default.
    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "adapterType", "LSILOGIC"), 0);
    EXPECT_EQ(disk.Entry("adapterType"), "buslogic");
    // One call each for heads 16, the refused heads 64 and the adapter type; setting own.key is
    // not among them.
    EXPECT_EQ(counters_.Int("fixtureGeometryCalls"), 3);

    // The ids come as an array that ends in a null pointer and stays valid until FreeDBIds, so the
    // keys are copied out first.
    char** ids = Morvantile_DiskLib_GetDBIds(disk.handle());
    ASSERT_NE(ids, nullptr);
    std::vector<std::string> keys;
    for (char** id = ids; *id != nullptr; ++id) {
        keys.emplace_back(*id);
    }
    Morvantile_DiskLib_FreeDBIds(ids);
    EXPECT_THAT(keys, testing::IsSupersetOf({"adapterType", "geometry.biosSectors", "own.key", "uuid"}));
    EXPECT_EQ(keys.back(), "uuid");
}

TEST_F(Plugins, ScatteredRequestsGoThroughOneBufferAndRetireOnlyTheirOwnBytes) {
    // Works on the extent itself instead of a Disk, so that the test holds the tokens and decides
    // when PollIO runs.
    const DiskLibPluginDiskRef disk = DiskLibPluginDisk_FindByPath("mem://late");
    ASSERT_NE(disk, nullptr);
    DDB ddb;
    std::unique_ptr<Extent> extent;
    ASSERT_EQ(DiskLibPluginDiskOpen(disk, OpenFlags{}, &ddb, &extent), kSuccess);
    EXPECT_EQ(counters_.Get<unsigned>("fixtureOpenFlags"),
              MORVANTILE_PLUGIN_OPEN_UNBUFFERED | MORVANTILE_PLUGIN_OPEN_NO_PARENT_LOCK);
    NoLink link;

    const Bytes data = random_.Data(3 * kSectorSize);
    Bytes first(data.begin(), data.begin() + kSectorSize);
    Bytes rest(data.begin() + kSectorSize, data.end());
    // A write that starts at sector 10. Its pieces are 1 and 2 sectors long, while the read below
    // uses three of 1, so the pieces need not match.
    IOVec write(10, false);
    write.Append({first.data(), first.size()});
    write.Append({rest.data(), rest.size()});
    // The token also waits for another piece, which the late completion must leave outstanding.
    DiskLibAsyncToken token(write.numBytes() + kSectorSize);
    extent->Transfer(link, write, token);
    first.assign(first.size(), 0);  // the plug-in has its copy already
    EXPECT_FALSE(extent->PollIO());
    EXPECT_FALSE(token.done());
    token.Complete(kSectorSize);
    EXPECT_TRUE(token.done());
    EXPECT_EQ(token.result(), kSuccess);

    Bytes a(kSectorSize), b(kSectorSize), c(kSectorSize);
    IOVec read(10, true);
    for (Bytes* part : {&a, &b, &c}) {
        read.Append({part->data(), part->size()});
    }
    DiskLibAsyncToken readToken(read.numBytes());
    // Issued on another thread that has ended before the poll, so the completion must not depend
    // on the thread that sent the request.
    std::thread late([&] { extent->Transfer(link, read, readToken); });
    late.join();
    EXPECT_FALSE(readToken.done());
    EXPECT_FALSE(extent->PollIO());
    ASSERT_TRUE(readToken.done());
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(joined, data);

    // 1000 bytes are not a whole number of sectors, so the request fails at once, before any poll.
    Bytes odd(1000);
    IOVec misaligned(0, true);
    misaligned.Append({odd.data(), odd.size()});
    DiskLibAsyncToken oddToken(odd.size());
    extent->Transfer(link, misaligned, oddToken);
    EXPECT_EQ(oddToken.result(), DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_DISK_INVAL));
    EXPECT_FALSE(extent->PollIO()) << "the plug-in was not called";

    ExtentBackingInfo backing;
    ASSERT_EQ(extent->GetBackingInfo(&backing), kSuccess);
    EXPECT_EQ(backing.fileName, "late");
    EXPECT_EQ(backing.size, 2048u * kSectorSize) << "in bytes";
    EXPECT_EQ(PluginDiskGetBackendHandle(*extent), disk.get());
    EXPECT_EQ(extent->Close(), kSuccess);
    EXPECT_EQ(disk->diskObject(), nullptr);
}

TEST_F(Plugins, UnsoundLibrariesAndDescriptorsAreRefused) {
    EXPECT_EQ(DiskLibPlugin_LoadLibrary("/usr/lib/libfixture.SO"), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("Not loading plugin /usr/lib/libfixture.SO: Not a shared library."));
    EXPECT_EQ(DiskLibPlugin_LoadLibrary(FixturePath(3)), DiskLibError::Inval) << "no entry symbol";

    const FixtureCounters refusing(4);
    EXPECT_EQ(DiskLibPlugin_LoadLibrary(FixturePath(4)), kSuccess);
    EXPECT_EQ(refusing.Int("fixtureInitCalls"), 1);
    EXPECT_EQ(DiskLibPluginDisk_FindByPath("refusing://x"), nullptr);

    const FixtureCounters unsound(2);
    log_.Take();
    // Refusal goes by plug-in and not by library: the bad descriptors are logged and left out, and
    // the load itself succeeds.
    EXPECT_EQ(DiskLibPlugin_LoadLibrary(FixturePath(2)), kSuccess);
    EXPECT_TRUE(log_.Contains("does not specify a name; not registering the unnamed plugin."));
    EXPECT_TRUE(log_.Contains("only supports plugins of version 1, but plugin \"later\" in library \"" +
                              FixturePath(2) + "\" is version 2."));
    EXPECT_TRUE(log_.Contains("Attempted to register plugin of unsupported type!"));
    EXPECT_EQ(unsound.Int("fixtureInitCalls"), 0) << "nothing got as far as its init";
    for (const char* name : {"later://x", "skipped://x", "nowrite://x"}) {
        EXPECT_EQ(DiskLibPluginDisk_FindByPath(name), nullptr) << name;
    }
    EXPECT_EQ(DiskLibPlugin_Count(DiskLibPluginType::Nas), 2u) << "only the sound ones";

    // The same names again: each is refused and the first stay.
    EXPECT_EQ(DiskLibPlugin_LoadLibrary(FixturePath(1)), kSuccess);
    EXPECT_EQ(DiskLibPlugin_Count(DiskLibPluginType::Disk), 1u);
    EXPECT_EQ(DiskLibPlugin_Count(DiskLibPluginType::DiskSecond), 2u);
    // A name that is taken is refused before its init, so the second load adds no call.
    EXPECT_EQ(Inits(), 1);
}

TEST_F(Plugins, UnlinkingAPluginDiskLeavesTheLocalFileOfTheSameNameAlone) {
    const TempDir dir;
    WriteFile(dir / "victim", "keep me");
    const std::string path = "mem://" + (dir / "victim");
    EXPECT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    EXPECT_EQ(ReadText(dir / "victim"), "keep me");
}

TEST_F(Plugins, UnloadingLeavesAPluginWithAnOpenDiskLoaded) {
    Disk disk("mem://x");
    ASSERT_EQ(disk.error(), 0);
    // The open disk still needs the plug-in's code: the unload warns, skips the plug-in and does
    // not run its exit, and the write, read and close below must still work.
    DiskLibPlugin_UnloadAll();
    EXPECT_THAT(log_.warnings(), HasSubstr("DISKLIB-PLUGIN : Warning: plugin mem is still in use when unloading."));
    EXPECT_EQ(Exits(), 0);
    const Bytes data = random_.Data(kSectorSize);
    ASSERT_EQ(disk.Write(0, data), 0);
    EXPECT_EQ(disk.Sectors(0, 1), data);
    EXPECT_EQ(disk.Close(), 0);
}

}  // namespace
}  // namespace morvantile::test
