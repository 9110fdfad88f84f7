// NAS plug-ins, asked through the offloads with mount information that the tests make up.
#include "formats/plugin/nas_plugin.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "extent/error_conversion.h"
#include "formats/plugin/fixture.h"
#include "morvantile/plugin.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Must equal FIXTURE_NO_OUTCOME in the fixture plug-in, which tells Request to leave the result
// unwritten.
constexpr uint64_t kNoOutcome = 0xFFFF;

// Runs the offloads against variant 1 of the fixture with an invented mount table.
// fixtureNasCopies is not set here, so the plug-in records a clone without making a file, and the
// sources need not exist.
class NasPlugins : public testing::Test {
protected:
    NasPlugins() {
        // Tests leave other values in these two switches, so each test starts from a plug-in that
        // accepts and succeeds.
        counters_.Get<uint64_t>("fixtureNasOutcome") = 0;
        counters_.Get<uint64_t>("fixtureNasStartResult") = 0;
        host_.location = FixturePath(1);
        // Paths in the test's directory lie on one NFS server, on volume "b" when they contain
        // "/other" and on "a" otherwise; for other paths there is no mount. The function refers to
        // this fixture, so copies of host_ must not outlive it.
        host_.mountInfo = [this](const std::string& path) -> std::optional<FileMountInfo> {
            if (path.starts_with(dir_.path())) {
                return FileMountInfo{"NFS", 3, "filer.test", "/export", path.find("/other") != path.npos ? "b" : "a"};
            }
            return std::nullopt;
        };
    }

    // Counts over the life of the loaded plug-in, hence the tests compare differences and not
    // totals.
    int Starts() const { return counters_.Int("fixtureNasStarts"); }

    FixtureCounters counters_{1};
    Library library_;
    LogCapture log_;
    TempDir dir_;
    NasPluginHost host_;
};

TEST_F(NasPlugins, WithoutMountInformationNothingIsAsked) {
    const int starts = Starts();
    // These two calls pass no host, so the invented mounts of host_ do not apply to them.
    EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "a", dir_ / "b", 0, nullptr), DiskLibError::NotSupported);
    EXPECT_EQ(DiskLibNasPlugin_ReserveSpace(dir_ / "a", 100, nullptr), DiskLibError::NotSupported);
    NasPluginHost elsewhere = host_;
    // The destination is mounted here and the source is not; one side without mount information is
    // enough to refuse.
    EXPECT_EQ(DiskLibNasPlugin_Clone("/not/mounted", dir_ / "b", 0, nullptr, elsewhere), DiskLibError::NotSupported);
    EXPECT_EQ(Starts(), starts);
    EXPECT_THAT(log_.text(), Not(HasSubstr("OXEL-NAS")));

    // Past the mounts, the plug-ins are looked for where the library keeps them, which is nowhere.
    elsewhere.location = "|invalid|";
    // Both paths are mounted now, so the request gets as far as loading, and the error changes
    // from NotSupported to a plug-in error.
    EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "a", dir_ / "b", 0, nullptr, elsewhere), DiskLib_MakeErrorFromPlugin(1));
    EXPECT_TRUE(log_.Contains("DISKLIB-PLUGIN : Could not load NAS plugin(s) from '|invalid|'"));
}

TEST_F(NasPlugins, ACloneIsHandedToThePluginWithCanonicalPathsAndItsFlags) {
    std::filesystem::create_directory(dir_ / "other");
    const struct {
        uint32_t flags;
        const char* destination;
        const char* volume;
        uint32_t requestFlags;
    } cases[] = {
        {0, "copy", "a", 0},
        {kNasCloneLazy, "copy", "a", MORVANTILE_NAS_CLONE_LAZY},
        {kNasCloneDryRun | kNasClonePassedOn, "other/copy", "b",
         MORVANTILE_NAS_CLONE_OTHER_VOLUME | MORVANTILE_NAS_CLONE_DRY_RUN | MORVANTILE_NAS_CLONE_PASSED_ON},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        log_.Take();
        // No directory "sub" is made, so the canonical form of the source must not depend on its
        // existence.
        EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "sub/../source", dir_ / c.destination, c.flags, nullptr, host_),
                  kSuccess);
        // Get returns a reference to the first character of the array; its address serves as the C
        // string.
        EXPECT_EQ(std::string(&counters_.Get<char>("fixtureNasSource")), dir_ / "source");
        EXPECT_EQ(std::string(&counters_.Get<char>("fixtureNasDestination")), dir_ / c.destination);
        EXPECT_EQ(counters_.Get<uint32_t>("fixtureNasFlags"), c.requestFlags);
        // The volume in the log line is that of the destination, "b" in the last case.
        EXPECT_TRUE(log_.Contains("OXEL-NAS [nasfix : " + std::string(c.volume) + "] : CLONE [" +
                                  (dir_ / c.destination) + "] succeeded."));
    }
}

TEST_F(NasPlugins, ThePluginsOutcomeArrivesAsTheLibrarysError) {
    const struct {
        uint64_t outcome;
        DiskLibError error;
    } cases[] = {
        {MORVANTILE_QEL_E_FILE_ALREADY_EXISTS, DiskLibError::FileExists},
        {MORVANTILE_QEL_E_OBJECT_NOT_FOUND, DiskLibError::FileNotFound},
        {MORVANTILE_QEL_E_OBJECT_IS_BUSY, DiskLibError::Busy},
        {MORVANTILE_QEL_E_SNAPSHOT_MAXSNAPSHOTS, {DiskLibError::Snapshot, 1}},
        {MORVANTILE_QEL_E_SNAPSHOT_HIERARCHY_TOODEEP, {DiskLibError::Snapshot, 0}},
        {77, DiskLib_MakeErrorFromPlugin(77)},
        {kNoOutcome, DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_FAILED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        counters_.Get<uint64_t>("fixtureNasOutcome") = c.outcome;
        EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "source", dir_ / "copy", 0, nullptr, host_), c.error);
    }
    EXPECT_TRUE(log_.Contains("OXEL-NAS [nasfix : a] : CLONE [" + (dir_ / "copy") + "] failed."));
}

TEST_F(NasPlugins, AFileSystemThatNoPluginTakesIsNotProbedAgain) {
    // Makes "nasfix" refuse; "nasfix2" refuses in any case, so no plug-in takes the file system.
    counters_.Get<uint64_t>("fixtureNasStartResult") = 9;
    const int starts = Starts();
    EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "source", dir_ / "copy", 0, nullptr, host_), DiskLibError::NotSupported);
    EXPECT_EQ(Starts(), starts + 1);
    EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "source", dir_ / "copy", 0, nullptr, host_), DiskLibError::NotSupported);
    EXPECT_EQ(Starts(), starts + 1) << "the negative mapping answers";
}

TEST_F(NasPlugins, APluginThatNoLongerTakesItsFileSystemLosesTheMapping) {
    // This success creates the mapping that the rest of the test takes away.
    EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "source", dir_ / "copy", 0, nullptr, host_), kSuccess);
    counters_.Get<uint64_t>("fixtureNasStartResult") = 9;
    const int starts = Starts();
    // Asked through the mapping, then probed again with the others.
    EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "source", dir_ / "copy", 0, nullptr, host_), DiskLibError::NotSupported);
    // One start comes from the mapped plug-in, which now refuses, and one from the fresh probe of
    // all plug-ins after the mapping is dropped.
    EXPECT_EQ(Starts(), starts + 2);
    counters_.Get<uint64_t>("fixtureNasStartResult") = 0;
    EXPECT_EQ(DiskLibNasPlugin_Clone(dir_ / "source", dir_ / "copy", 0, nullptr, host_), DiskLibError::NotSupported)
        << "until the sweep, the file system stays without a plug-in";
}

TEST_F(NasPlugins, ReservingSpaceAsksOnlyForNfsAndWeighsTheProgress) {
    NasPluginHost local = host_;
    local.mountInfo = [](const std::string&) { return FileMountInfo{"nfs", 3, "filer.test", "/export", "a"}; };
    const int starts = Starts();
    // A file system of another type is a success with nothing done, unlike a path without mount
    // information, which is NotSupported.
    EXPECT_EQ(DiskLibNasPlugin_ReserveSpace(dir_ / "file", 50, nullptr, local), kSuccess);
    EXPECT_EQ(Starts(), starts) << "only \"NFS\" exactly is NFS";

    // Keeps the last amount reported, through the plain function pointer and context that the
    // progress takes.
    struct Seen {
        uint64_t done = 0;
        static bool Record(void* self, uint64_t done, uint64_t) {
            static_cast<Seen*>(self)->done = done;
            return true;
        }
    } seen;
    DiskLibProgress progress({Seen::Record, &seen}, 1000000);
    EXPECT_EQ(DiskLibNasPlugin_ReserveSpace(dir_ / "file", 50, &progress, host_), kSuccess);
    // The plug-in reports 1048576 bytes once; the progress shows them as 1024, a 1024th of that.
    EXPECT_EQ(progress.done(), 1024u);
    EXPECT_EQ(std::string(&counters_.Get<char>("fixtureNasSource")), dir_ / "file");
    EXPECT_TRUE(log_.Contains("OXEL-NAS [nasfix : a] : RESERVE SPACE [" + (dir_ / "file") + "] succeeded."));
}

TEST_F(NasPlugins, TheLeastRecentlyUsedOfMoreThan32FileSystemsIsForgotten) {
    // The destination's directory names its server.
    host_.mountInfo = [](const std::string& path) -> std::optional<FileMountInfo> {
        const size_t at = path.find("/fs");
        // For a path that ends in "/fs7/copy" this takes the text between the two slashes, "fs7".
        // The source has no such directory and belongs to "main".
        const std::string server =
            at == std::string::npos ? "main" : path.substr(at + 1, path.find('/', at + 1) - at - 1);
        return FileMountInfo{"NFS", 3, server, "/export", "a"};
    };
    const auto clone = [&](int server) {
        return DiskLibNasPlugin_Clone(dir_ / "source", dir_ / ("fs" + std::to_string(server) + "/copy"), 0, nullptr,
                                      host_);
    };
    // A reference, so each later use reads the plug-in's current count and not a copy.
    const int& probes = counters_.Int("fixtureNas2Starts");  // the plug-in that is asked first, and takes nothing
    const int before = probes;
    // Servers 0 to 32 are 33 file systems, one more than the table keeps, so the last one pushes
    // out server 0. The exact count of 33 also shows that the source's server is not probed.
    for (int server = 0; server <= 32; ++server) {
        ASSERT_EQ(clone(server), kSuccess);
    }
    EXPECT_EQ(probes, before + 33);
    // The mapped servers must be asked before server 0, because mapping that one again pushes out
    // another entry. These two calls also make 32 and 1 the most recently used.
    ASSERT_EQ(clone(32), kSuccess);
    ASSERT_EQ(clone(1), kSuccess);
    EXPECT_EQ(probes, before + 33) << "both are still mapped";
    ASSERT_EQ(clone(0), kSuccess);
    EXPECT_EQ(probes, before + 34) << "the first was forgotten for the 33rd";
}

TEST(NasPluginKeys, AFileSystemIsKnownByItsServerOrItsVersion) {
    // The version enters the key only when the server is empty; with a server, the version 5 does
    // not show.
    EXPECT_EQ(NasPluginMappingKey({"NFS", 5, "", "", ""}), "KRELLv5");
    EXPECT_EQ(NasPluginMappingKey({"NFS", 5, "filer.test", "", ""}), "filer.test");
}

}  // namespace
}  // namespace morvantile::test
