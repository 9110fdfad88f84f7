// Whether a disk may be mounted, asked through the export, for machines laid out by hand beside the disk.
#include <gmock/gmock.h>

#include <filesystem>

#include "file/file_lock.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Fixture for tests that put disks and hand-written machine files into one temporary directory and
// then ask about a disk by path alone. The machine files are never passed to the export, so an
// answer depends on whatever configurations lie beside the disk at that moment. Members are
// destroyed in reverse order: the log capture goes first, then the directory, and the library
// last.
class MountSafety : public testing::Test {
protected:
    std::string Disk(const std::string& name) { return WriteFlatDisk(dir_, name, Bytes(8 * kSectorSize)); }

    // A machine whose current state has `disk` on scsi0:0 (after `extraConfig`), and the snapshot dictionary given.
    void Machine(const std::string& name, const std::string& extraConfig, const std::string& snapshots = "") {
        WriteFile(dir_ / (name + ".quib"), "config.version = \"8\"\n" + extraConfig);
        // Empty text writes nothing and also leaves an earlier dictionary of the same name in
        // place, so a test that reuses a machine name has to remove the old one itself.
        if (!snapshots.empty()) {
            WriteFile(dir_ / (name + ".kwof"), snapshots);
        }
    }

    // The name goes into the quoted value as given, so a caller that wants a backslash in it must
    // supply the escaping.
    static std::string OnScsi(const std::string& fileName) {
        return "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"" + fileName + "\"\n";
    }

    // One snapshot, uid 1, whose disk on scsi0:0 was `fileName`; it is the current snapshot.
    static std::string OneSnapshot(const std::string& fileName, const std::string& numDisks = "1",
                                   const std::string& parent = "0") {
        // The count and the parent are strings so that a test can pass values that don't fit. Only
        // disk0 is ever written: with numDisks "2147483647" the dictionary promises disks it
        // doesn't list, and with parent "9" it points to a uid that doesn't exist.
        return "snapshot.lastUID = \"1\"\nsnapshot.current = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
               "snapshot0.uid = \"1\"\nsnapshot0.parent = \"" +
               parent + "\"\nsnapshot0.filename = \"vm-Snapshot1.snap\"\nsnapshot0.numDisks = \"" + numDisks +
               "\"\nsnapshot0.disk0.node = \"scsi0:0\"\nsnapshot0.disk0.fileName = \"" + fileName + "\"\n";
    }

    bool Safe(const std::string& path) { return Morvantile_Snapshot_IsDiskMountSafe(path.c_str()); }

    bool NoLockLeft() const {
        for (const std::string& name : dir_.List()) {
            if (name.ends_with(".lck")) {
                return false;
            }
        }
        return true;
    }

    Library library_;
    TempDir dir_;
    LogCapture log_;
};

TEST_F(MountSafety, WithOneSnapshotTheBaseIsReadOnlyAndTheChildMayBeWritten) {
    const std::string base = Disk("base");
    const std::string child = Disk("child");
    // The current state uses the child and snapshot 1 uses the base, which gives the two states
    // expected in the log below.
    Machine("vm", OnScsi("child.pelk"), OneSnapshot("base.pelk"));

    EXPECT_FALSE(Safe(base));
    EXPECT_THAT(log_.warnings(), HasSubstr("This disk is read-only in the snapshot chain in '" + (dir_ / "vm.quib")));
    EXPECT_THAT(log_.warnings(), HasSubstr("In this chain you may only modify the following disk(s):\n   - " + child));
    // Drops the warnings about the base; otherwise the check for no warnings after the child would
    // see them.
    log_.Take();

    EXPECT_TRUE(Safe(child));
    EXPECT_EQ(log_.warnings(), "");
    EXPECT_THAT(log_.text(), HasSubstr("states: 2"));
    EXPECT_TRUE(NoLockLeft());
}

TEST_F(MountSafety, ADiskOutsideEveryTreeIsSafe) {
    const std::string disk = Disk("disk");
    EXPECT_TRUE(Safe(disk)) << "no configuration at all";

    Disk("other");
    // This machine can be read but names only the other disk, so it doesn't stand in the way.
    Machine("vm", OnScsi("other.pelk"));
    EXPECT_TRUE(Safe(disk));
    EXPECT_THAT(log_.text(), HasSubstr("disk file not part of snapshot tree"));

    // A machine without snapshots, in whose current state the disk is: one state, and the read leaves a dictionary.
    Machine("own", OnScsi("disk.pelk"));
    EXPECT_TRUE(Safe(disk));
    EXPECT_THAT(log_.text(), HasSubstr("states: 1"));
    EXPECT_EQ(ReadText(dir_ / "own.kwof"), "");
    // Nothing has been taken from the log in this test, so this covers all three calls above.
    EXPECT_EQ(log_.warnings(), "");

    EXPECT_TRUE(Morvantile_Snapshot_IsDiskMountSafe("/nonexistent-directory/disk.pelk"));
}

TEST_F(MountSafety, ADiskOfASuspendedMachineIsUnsafeOnEveryKindOfNode) {
    // The last three cases spell the same file differently, and each must still be recognised as
    // the disk asked about.
    const struct {
        const char* what;
        std::string config;
    } cases[] = {
        {"SCSI", OnScsi("disk.pelk")},
        {"SATA", "sata0.present = \"TRUE\"\nsata0:3.present = \"TRUE\"\nsata0:3.fileName = \"disk.pelk\"\n"},
        {"a relative name", OnScsi("./sub/../disk.pelk")},
        {"a name in other case", OnScsi("DISK.PELK")},
        {"a name with backslashes", OnScsi("sub\\\\..\\\\disk.pelk")},
    };
    const std::string disk = Disk("disk");
    // On POSIX systems a path through "sub/.." resolves only if "sub" exists.
    std::filesystem::create_directory(dir_ / "sub");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine("vm", c.config + "checkpoint.vmState = \"vm.susp\"\n");
        // Without this, the warning of an earlier round could satisfy the check of a later one.
        log_.Take();
        EXPECT_FALSE(Safe(disk));
        EXPECT_THAT(log_.warnings(), HasSubstr("The disk " + disk + " is attached to a suspended virtual machine.\n"));
    }
}

// An analysis that fails must end in a refusal, even where the trouble lies in another disk of the
// tree or, as with the encrypted configuration, the disk's name can't be seen at all.
TEST_F(MountSafety, WhatCannotBeAnalysedIsUnsafe) {
    const std::string disk = Disk("disk");
    const struct {
        const char* what;
        std::string config;
        std::string snapshots;
    } cases[] = {
        {"a snapshot dictionary of a later version", OnScsi("disk.pelk"), "snapshot.version = \"2\"\n"},
        {"an encrypted configuration", "encryption.keySafe = \"morvantile:key/none\"\nencryption.data = \"AAAA\"\n",
         ""},
        {"a disk count beyond the file", OnScsi("disk.pelk"), OneSnapshot("disk.pelk", "2147483647")},
        {"a negative snapshot count", OnScsi("disk.pelk"), "snapshot.numSnapshots = \"-1\"\n"},
        {"a snapshot whose parent is missing", OnScsi("disk.pelk"), OneSnapshot("disk.pelk", "1", "9")},
        {"an illegal disk mode", OnScsi("disk.pelk") + "scsi0:0.mode = \"nonpersistent\"\n", ""},
        {"a disk of the tree that is gone", OnScsi("disk.pelk"), OneSnapshot("gone.pelk")},
        {"a disk whose extent is gone",
         OnScsi("disk.pelk") + "scsi0:1.present = \"TRUE\"\n"
                               "scsi0:1.fileName = \"hollow.pelk\"\n",
         ""},
    };
    // The descriptor exists but the extent it names is never written, so looking for the
    // descriptor file alone would not reveal the loss.
    WriteFile(dir_ / "hollow.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW 8 FLAT \"hollow-flat.pelk\" 0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases with empty snapshot text write no dictionary, so the encrypted one would otherwise
        // inherit the version "2" dictionary of the case before it. Removing a file that isn't
        // there, as in the first round, is no error.
        std::filesystem::remove(dir_ / "vm.kwof");
        Machine("vm", c.config, c.snapshots);
        log_.Take();
        EXPECT_FALSE(Safe(disk));
        EXPECT_THAT(log_.warnings(), HasSubstr("Failed to analyze snapshot chain '" + (dir_ / "vm.quib") + "'."));
        // The locks have to be released on the failing path too.
        EXPECT_TRUE(NoLockLeft());
    }
}

TEST_F(MountSafety, ABusySnapshotDictionaryOrAStrayConfigurationMakesTheDiskUnsafe) {
    const std::string disk = Disk("disk");
    Machine("vm", OnScsi("disk.pelk"), "snapshot.lastUID = \"0\"\n");
    {
        // The token must stay in a named variable so that the lock lasts through the call; leaving
        // the block destroys it, and the same question then gets the answer safe.
        std::unique_ptr<FileLockToken> held = FileLock_Lock(dir_ / "vm.kwof", FileLockMode::Exclusive, 0);
        ASSERT_NE(held, nullptr);
        EXPECT_FALSE(Safe(disk));
        EXPECT_THAT(log_.Take(), HasSubstr("Snapshot error: 3,"));
    }
    EXPECT_TRUE(Safe(disk));
    EXPECT_TRUE(NoLockLeft());

    // The vm machine is unchanged and was accepted just above, so this unreadable neighbour alone
    // turns the answer.
    WriteFile(dir_ / "stray.cfg", "this is = not = a dictionary\n\"\n");
    EXPECT_FALSE(Safe(disk));
}

// With this older configuration the mode alone decides: the four files differ in nothing else. The
// last mode is written with capitals and must still come out safe.
TEST_F(MountSafety, ALegacyConfigurationAnswersByTheDisksMode) {
    const std::string disk = Disk("disk");
    const struct {
        const char* mode;
        bool safe;
    } cases[] = {{"persistent", true},
                 {"undoable", false},
                 {"dependent-nonpersistent", false},
                 {"Independent-Nonpersistent", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        WriteFile(dir_ / "old.cfg",
                  "config.version = \"7\"\n" + OnScsi("disk.pelk") + "scsi0:0.mode = \"" + c.mode + "\"\n");
        log_.Take();
        EXPECT_EQ(Safe(disk), c.safe);
        EXPECT_THAT(log_.text(), HasSubstr("potential legacy quib file detected"));
        // A refusal here is a proper answer drawn from the mode, not the result of a failed
        // analysis.
        EXPECT_THAT(log_.warnings(), Not(HasSubstr("Failed to analyze")));
    }
}

// Sharing only draws a warning: neither machine has snapshots or is suspended, so the disk still
// counts as safe.
TEST_F(MountSafety, ADiskInTwoMachinesTreesDrawsTheSharingWarning) {
    const std::string disk = Disk("disk");
    Machine("one", OnScsi("disk.pelk"));
    Machine("two", OnScsi("disk.pelk"));
    EXPECT_TRUE(Safe(disk));
    EXPECT_THAT(log_.warnings(),
                HasSubstr("It appears that the disk '" + disk + "' may be shared by more than \none VM"));
}

}  // namespace
}  // namespace morvantile::test
