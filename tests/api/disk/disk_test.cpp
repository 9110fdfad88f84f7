// The main road through the exports, on flat disks.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "crypto/key_locator.h"
#include "crypto/key_safe.h"
#include "extent/encryption.h"
#include "extent/settings.h"
#include "formats/vhd/vhd_image.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/short_sleeps.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Keeps the result of each callback run in order, so a test checks the number of calls together
// with their values: ElementsAre(0) fails on a callback that never came as well as on one that
// came twice. The tests look at the list right after the call without waiting, so they also
// require the callback to have run by then.
struct Completions {
    static void Record(void* self, MorvantileDiskLibError result) {
        static_cast<Completions*>(self)->results.push_back(result);
    }

    std::vector<MorvantileDiskLibError> results;
};

// Members are destroyed in reverse order, so the directory goes before the library, and the locals
// of a test body, its disks among them, go before both. Keep library_ first, since a disk can be
// opened only while the library is initialised.
class DiskExports : public testing::Test {
protected:
    // 100 sectors from the start of "a", 50 from sector 10 of "b", 100 of "c", and 8 protected ones of "d".
    std::string WriteFourExtents() {
        // The files are longer than the extents taken from "b" and "d", which leaves sectors that
        // a misplaced write would disturb.
        for (const char* name : {"a", "b", "c", "d"}) {
            WriteFile(dir_ / name, Bytes(100 * kSectorSize));
        }
        // The disk's sectors 0-99 lie in "a", 100-149 in sectors 10-59 of "b", 150-249 in "c" and
        // 250-257 in "d". The capacity is therefore 258, and the tests below count on these
        // borders.
        WriteFile(dir_ / "disk.pelk",
                  "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"custom\"\n"
                  "RW 100 FLAT \"a\" 0\nRW 50 FLAT \"b\" 10\nRW 100 FLAT \"c\" 0\nRDONLY 8 FLAT \"d\" 0\n");
        return dir_ / "disk.pelk";
    }

    // The files are named after "disk", so a second call in the same test replaces the descriptor
    // of the first.
    std::string WritePlainDisk(std::string_view extraLines = "") {
        return WriteFlatDisk(dir_, "disk", Bytes(256 * kSectorSize), extraLines);
    }

    Library library_;
    TempDir dir_;
    Random random_{1};
};

TEST_F(DiskExports, AWriteAcrossThreeExtentsLandsAtTheirOffsetsWithOneCallback) {
    Disk disk(WriteFourExtents());
    ASSERT_EQ(disk.error(), 0);
    const Bytes data = random_.Data(60 * kSectorSize);
    Completions completions;
    // Sectors 95-154 take the last 5 of "a", all 50 of "b" and the first 5 of "c". With a callback
    // the call returns ASYNC, although the result has already been delivered when the next line
    // checks it.
    EXPECT_EQ(Morvantile_DiskLib_Write(disk.handle(), 95, 60, data.data(), Completions::Record, &completions),
              MORVANTILE_DISKLIB_ASYNC);
    EXPECT_THAT(completions.results, testing::ElementsAre(0));
    // The disk is closed first, so that the comparisons below see the files as a finished disk
    // leaves them.
    ASSERT_EQ(disk.Close(), 0);

    // Builds the whole expected file, zero but for one run of the written data. Comparing whole
    // files also shows that no sector beside the run was touched.
    const auto holding = [&](size_t fileSector, size_t dataSector, size_t count) {
        Bytes file(100 * kSectorSize);
        std::memcpy(&file[fileSector * kSectorSize], &data[dataSector * kSectorSize], count * kSectorSize);
        return file;
    };
    // The data splits into its sectors 0-4, 5-54 and 55-59. The middle run starts at file sector
    // 10 because the extent of "b" does.
    EXPECT_EQ(ReadFile(dir_ / "a"), holding(95, 0, 5));
    EXPECT_EQ(ReadFile(dir_ / "b"), holding(10, 5, 50));
    EXPECT_EQ(ReadFile(dir_ / "c"), holding(0, 55, 5));
}

TEST_F(DiskExports, ARefusalIsReturnedOrGoesToTheCallbackOnce) {
    const std::string path = WriteFourExtents();
    // It has to be closed before the second open for that one to take its place. Its old handle
    // value is used further down, where it must be refused rather than reach the newer disk.
    Disk closed(path);
    ASSERT_EQ(closed.Close(), 0);
    // This one takes the closed disk's place in the list.
    const Disk disk(path);
    Bytes buffer(2 * kSectorSize);
    // The numbers follow from the layout: 250 is the first sector of the protected extent and 258
    // the first one past the end. UINT64_MAX + 2 wraps to 1, which a plain check of the end
    // against the capacity would let through. 2^55 sectors of 512 bytes are 2^64 bytes, which
    // wraps to 0.
    const struct {
        const char* what;
        MorvantileDiskLibHandle handle;
        uint64_t start;
        uint64_t count;
        void* buffer;
        MorvantileDiskLibError result;
    } cases[] = {
        {"protected extent", disk.handle(), 250, 1, buffer.data(), MORVANTILE_DISKLIB_PERMISSIONS},
        {"at the capacity", disk.handle(), 258, 1, buffer.data(), MORVANTILE_DISKLIB_OUTOFRANGE},
        {"wrapping end", disk.handle(), UINT64_MAX, 2, buffer.data(), MORVANTILE_DISKLIB_OUTOFRANGE},
        {"wrapping size", disk.handle(), 0, uint64_t{1} << 55, buffer.data(), MORVANTILE_DISKLIB_INVAL},
        {"no buffer", disk.handle(), 0, 1, nullptr, MORVANTILE_DISKLIB_INVAL},
        {"no sectors", disk.handle(), 0, 0, buffer.data(), MORVANTILE_DISKLIB_SUCCESS},
        {"closed handle", closed.handle(), 0, 1, buffer.data(), MORVANTILE_DISKLIB_INVAL},
        {"no handle", nullptr, 0, 1, buffer.data(), MORVANTILE_DISKLIB_INVAL},
        {"stray pointer", reinterpret_cast<MorvantileDiskLibHandle>(buffer.data()), 0, 1, buffer.data(),
         MORVANTILE_DISKLIB_INVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a callback the result is the return value itself.
        EXPECT_EQ(Morvantile_DiskLib_Write(c.handle, c.start, c.count, c.buffer, nullptr, nullptr), c.result);
        Completions completions;
        // With a callback the return value is ASYNC even for a refusal or an empty request, and
        // the real result goes to the callback. A caller that looked at the return value alone
        // would miss the error.
        EXPECT_TRUE(Morvantile_DiskLib_IsAsync(
            Morvantile_DiskLib_Write(c.handle, c.start, c.count, c.buffer, Completions::Record, &completions)));
        EXPECT_THAT(completions.results, testing::ElementsAre(c.result));
    }
    EXPECT_EQ(disk.Read(258, buffer), MORVANTILE_DISKLIB_OUTOFRANGE);
    // A second close is refused while another disk is open in the same place.
    EXPECT_EQ(closed.Close(), MORVANTILE_DISKLIB_INVAL);
    EXPECT_EQ(Morvantile_DiskLib_SetPerformanceHint(disk.handle(), MORVANTILE_DISKLIB_HINT_FAST), 0);
    EXPECT_EQ(Morvantile_DiskLib_SetPerformanceHint(disk.handle(), 4), MORVANTILE_DISKLIB_INVAL);
    EXPECT_EQ(Morvantile_DiskLib_GetInfo(disk.handle(), nullptr), MORVANTILE_DISKLIB_INVAL);
}

TEST_F(DiskExports, ContradictoryFlagsAndMissingFilesDoNotOpen) {
    const std::string path = WritePlainDisk();
    // The path names a disk that does open, so the INVAL comes from the flags alone.
    const MorvantileDiskLibOpenFlags refused[] = {
        MORVANTILE_DISKLIB_OPEN_BUFFERED,
        kOpenWritable | 0x1000000,
        kOpenWritable | MORVANTILE_DISKLIB_OPEN_DIRECT,
        kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_WRONLY,
        kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_READ_CACHE,
    };
    for (const MorvantileDiskLibOpenFlags flags : refused) {
        EXPECT_EQ(Disk(path, flags).error(), MORVANTILE_DISKLIB_INVAL) << std::hex << flags;
    }
    EXPECT_EQ(Disk(dir_ / "missing.pelk").error(), MORVANTILE_DISKLIB_FILENOTFOUND);

    // Opening for metadata answers questions such as the capacity, but a read gets NOIO.
    const Disk metadata(path, MORVANTILE_DISKLIB_OPEN_METADATA_ONLY);
    Bytes sector(kSectorSize);
    EXPECT_EQ(metadata.Capacity(), 256);
    EXPECT_EQ(metadata.Read(0, sector), MORVANTILE_DISKLIB_NOIO);
    // This rewrites the descriptor that the checks above rely on, so it has to stay last.
    EXPECT_EQ(Disk(WritePlainDisk("createType=\"zumf\"\n")).error(), MORVANTILE_DISKLIB_NOTSUPPORTED);
}

TEST_F(DiskExports, OnlyTheFirstWriteRenewsTheContentId) {
    const std::string path = WritePlainDisk();
    const Disk disk(path);
    const Bytes sector = random_.Data(kSectorSize);
    ASSERT_EQ(disk.Write(0, sector), 0);
    // The text is read while the disk is still open, which shows that the new content id is stored
    // with the write and not at the close.
    const std::string afterFirst = ReadText(path);
    EXPECT_THAT(afterFirst, Not(HasSubstr("CID=12345678")));
    ASSERT_EQ(disk.Write(1, sector), 0);
    // The whole text is compared, so the second write may not change the id again or touch any
    // other line.
    EXPECT_EQ(ReadText(path), afterFirst);
}

TEST_F(DiskExports, BufferedAndUnbufferedRequestsAgreeWithTheModel) {
    // One model runs through all three opens, so what was written in one mode must be read back
    // correctly in the next. The disk file starts out with the model's content for the same
    // reason.
    DiskModel model(2000);
    const std::string path = WriteFlatDisk(dir_, "disk", model.content());
    // The unary plus turns the enumerators into int, so that the list has a single element type.
    // Mode 0 opens with the lock flag alone.
    for (const int mode : {0, +MORVANTILE_DISKLIB_OPEN_BUFFERED, +MORVANTILE_DISKLIB_OPEN_DIRECT}) {
        const Disk disk(path, static_cast<MorvantileDiskLibOpenFlags>(MORVANTILE_DISKLIB_OPEN_LOCK | mode));
        EXPECT_TRUE(model.Exercise(disk.device(), random_, 200));
    }
    // The data file is read directly here, after the last disk has gone out of scope, which
    // catches an error that reads and writes through the library would both make and so hide.
    EXPECT_EQ(ReadFile(dir_ / "disk-flat.pelk"), model.content());
}

TEST_F(DiskExports, EntriesAreStoredAtOnceAndCannotInjectLines) {
    const std::string path = WritePlainDisk();
    const Disk disk(path);
    // The percent sign must come through unchanged, so the value may not be used as a format
    // string.
    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "owner", "100% ours"), 0);
    // Written out as it is, this value would close its own quotes and add an extent line that maps
    // a file of the host into the disk. A value with a quote or a line break like this is refused
    // whole.
    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "x", "\"\nRW 1 FLAT \"/etc/passwd\" 0"),
              MORVANTILE_DISKLIB_INVAL);
    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), nullptr, "x"), MORVANTILE_DISKLIB_INVAL);
    EXPECT_THAT(ReadText(path), testing::AllOf(HasSubstr("ddb.owner = \"100% ours\""), Not(HasSubstr("passwd"))));
    // The descriptor's reader drops blanks and tabs at the end of a key or a value, so such an entry would not come
    // back as it was stored.
    const std::string stored = ReadText(path);
    // These cover a blank and a tab at the end of the value and at the end of the key.
    for (const auto& [key, value] :
         {std::pair{"owner", "abc  "}, {"owner", "abc\t"}, {"owner ", "x"}, {"tail\t", "x"}}) {
        SCOPED_TRACE(testing::Message() << '\'' << key << "' = '" << value << '\'');
        EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), key, value), MORVANTILE_DISKLIB_INVAL);
    }
    // A refused entry leaves the descriptor exactly as it was, so the earlier value of "owner" is
    // still there.
    EXPECT_EQ(ReadText(path), stored);
    EXPECT_EQ(disk.Entry("owner"), "100% ours");
    // A lookup doesn't trim its key either, so "owner " doesn't find "owner".
    EXPECT_EQ(disk.Entry("owner "), std::nullopt);
    EXPECT_EQ(disk.Entry("absent"), std::nullopt);

    // The list ends with a null pointer and is handed back through FreeDBIds. Its names come
    // without the "ddb." that they carry in the descriptor.
    char** keys = Morvantile_DiskLib_GetDBIds(disk.handle());
    ASSERT_NE(keys, nullptr);
    EXPECT_STREQ(keys[0], "adapterType");
    EXPECT_STREQ(keys[1], "owner");
    EXPECT_EQ(keys[2], nullptr);
    Morvantile_DiskLib_FreeDBIds(keys);

    MorvantileDiskLibAdapterType adapter = 0;
    ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "adapterType", "BUSLOGIC"), 0);
    EXPECT_EQ(Morvantile_DiskLib_GetAdapterType(disk.handle(), &adapter), 0);
    EXPECT_EQ(adapter, MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC);
    // Storing takes any adapter name, and the name is interpreted when the type is asked for. An
    // unknown one is therefore accepted here and refused by GetAdapterType.
    ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "adapterType", "floppy"), 0);
    EXPECT_EQ(Morvantile_DiskLib_GetAdapterType(disk.handle(), &adapter), MORVANTILE_DISKLIB_INVAL);
}

TEST_F(DiskExports, AnEntryThatTheFormatCannotKeepLastsUntilTheCloseAndIsLogged) {
    LogCapture log;
    WriteFile(dir_ / "fixed.vhd", FixedVhd(Bytes(64 * kSectorSize)));
    // This is the part of the warning that must appear for the VHD and must not appear for the
    // plain disk.
    const char* const kept = "cannot keep the entry 'owner'";
    {
        const Disk disk(dir_ / "fixed.vhd");
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "owner", "us"), 0);
        EXPECT_TRUE(log.Contains(kept));
        // The entry is still answered from the open disk, although the warning has already been
        // logged. The open after the scope no longer finds it.
        EXPECT_EQ(disk.Entry("owner"), "us");
    }
    EXPECT_EQ(Disk(dir_ / "fixed.vhd").Entry("owner"), std::nullopt);

    (void)log.Take();
    // The log was emptied just before, so the last check concerns this disk alone.
    const Disk plain(WritePlainDisk());
    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(plain.handle(), "owner", "us"), 0);
    EXPECT_FALSE(log.Contains(kept));
}

TEST_F(DiskExports, TheInformationDescribesTheOpenLinks) {
    // The parent "base.pelk" is never created. The disk opens because it is opened without its
    // parent, and the hint is still reported from the descriptor.
    const Disk disk(WritePlainDisk("parentCID=1\nparentFileNameHint=\"base.pelk\"\n"), kOpenAlone);
    MorvantileDiskLibInfo* info = nullptr;
    ASSERT_EQ(Morvantile_DiskLib_GetInfo(disk.handle(), &info), 0);
    EXPECT_EQ(info->capacity, 256);
    // This is a lower bound, since the space in use may be more than the data itself.
    EXPECT_GE(info->spaceUsed, 256 * kSectorSize);
    EXPECT_EQ(info->createType, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT);
    EXPECT_STREQ(info->parentFileNameHint, "base.pelk");
    EXPECT_EQ(info->devicePath, nullptr);
    // The structure was allocated by GetInfo, and the strings are checked before it is given back.
    Morvantile_DiskLib_FreeInfo(info);
}

TEST_F(DiskExports, AWriterKeepsAnotherProcessOut) {
    const std::string path = WritePlainDisk();
    const Disk disk(path);
    ASSERT_EQ(disk.error(), 0);
    // The lock has to be tested from a second process. The child starts with a copy of the
    // parent's state, including the open disk.
    const pid_t other = fork();
    if (other == 0) {
        const ShortSleeps shortSleeps;
        const MorvantileDiskLibError error = Disk(path, kOpenReadOnly).error();
        // The file error travels back as the exit status, and 0 stands for any other outcome.
        // _exit skips destructors and exit handlers, so the child neither closes its copy of the
        // disk nor removes the directory that the parent still uses.
        _exit(Morvantile_DiskLib_GetErrorType(error) == MORVANTILE_DISKLIB_FILEIO
                  ? static_cast<int>(Morvantile_DiskLib_ExtractFileIOErr(error))
                  : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), MORVANTILE_FILEIO_LOCK);
}

TEST_F(DiskExports, AnEncryptedDiskNeedsItsPassPhraseAndShowsNoPlainText) {
    KeySafeUserRing users;
    CryptoDataKeyRef key;
    ASSERT_FALSE(Failed(users.AddPassphrase("open sesame", "AES-128")));
    ASSERT_FALSE(Failed(CryptoDataKey_Generate(*DiskLibEncryptionInfoCreate(true).cipher, &key)));
    DiskLibKeyRing keys;
    // The number 7 must match keyID=00000007 in the descriptor below, which is how the disk finds
    // its data key in the ring. Sealing puts the ring under the pass phrase, and the exported text
    // goes into the descriptor.
    keys.Add(7, key);
    KeySafe safe;
    ASSERT_FALSE(Failed(keys.Seal(&users, &safe)));
    SecretString sealed;
    ASSERT_FALSE(Failed(safe.Export(&sealed)));
    const std::string path = WritePlainDisk("keyID=00000007\nencryptionKeys=\"" + std::string(sealed) + "\"\n");

    // A missing pass phrase and a wrong one give the same error.
    EXPECT_EQ(Disk(path).error(), MORVANTILE_DISKLIB_NEEDKEY);
    EXPECT_EQ(Disk(path, kOpenWritable, "open barley").error(), MORVANTILE_DISKLIB_NEEDKEY);
    const Bytes secret(4 * kSectorSize, 'S');
    // This disk is a temporary that is gone at the end of the statement. The next line opens the
    // disk anew, so the data key has to be recovered from the stored text again.
    ASSERT_EQ(Disk(path, kOpenWritable, "open sesame").Write(9, secret), 0);
    EXPECT_EQ(Disk(path, kOpenReadOnly, "open sesame").Sectors(9, 4), secret);
    // The plain text is one long run of 'S', so any sector written unencrypted would contain this
    // string.
    EXPECT_THAT(ReadText(dir_ / "disk-flat.pelk"), Not(HasSubstr("SSSSSSSS")));
}

// A pass phrase is tried on each phrase locator of a stored text with the rounds that the text asks for, which the
// open's bound covers too.
TEST_F(DiskExports, APassPhraseIsTriedOnlyWithinTheOpensBoundOnRounds) {
    KeySafeUserRing users;
    CryptoDataKeyRef key;
    ASSERT_FALSE(Failed(users.AddPassphrase("open sesame", "AES-128")));  // 1000 rounds
    ASSERT_FALSE(Failed(CryptoDataKey_Generate(*DiskLibEncryptionInfoCreate(true).cipher, &key)));
    DiskLibKeyRing keys;
    keys.Add(7, key);
    KeySafe safe;
    ASSERT_FALSE(Failed(keys.Seal(&users, &safe)));
    SecretString sealed;
    ASSERT_FALSE(Failed(safe.Export(&sealed)));
    const std::string path = WritePlainDisk("keyID=00000007\nencryptionKeys=\"" + std::string(sealed) + "\"\n");
    // The phrase is right in both cases and the bound alone differs. It is inclusive: 1000 rounds
    // pass under a limit of 1000 and fail under 999, with the same error as a wrong phrase.
    for (const auto& [limit, expected] : {std::pair{"1000", 0}, {"999", MORVANTILE_DISKLIB_NEEDKEY}}) {
        SCOPED_TRACE(limit);
        setenv("MORVANTILE_RAWKEY_ROUND_LIMIT", limit, 1);
        EXPECT_EQ(Disk(path, kOpenReadOnly, "open sesame").error(), expected);
    }
    // The environment belongs to the whole process, so a limit left behind would affect the tests
    // that run later.
    unsetenv("MORVANTILE_RAWKEY_ROUND_LIMIT");
}

// A stored key text is read at open without a pass phrase, so the rounds of key derivation that its raw keys ask for
// are bounded for the whole open: a chain whose links each stay within the bound, but not together, is refused. The
// texts hold no key that a disk could use, so the disk is opened for its metadata alone.
TEST_F(DiskExports, TheKeyTextsOfAllLinksShareOneBoundOnTheirRounds) {
    CryptoKeyRef key;
    ASSERT_FALSE(Failed(CryptoKey_Generate(CryptoCipher_Default(), &key)));
    SecretString rawKey;  // the library writes 1000 rounds for it
    ASSERT_FALSE(Failed(KeyLocator_Export({KeyLocator::RawKey{key}}, &rawKey)));
    // Both links carry the same text, so the chain asks for 1000 + 1000 = 2000 rounds and either
    // link alone for 1000.
    const std::string keys = "encryptionKeys=\"" + std::string(rawKey) + "\"\n";
    WritePlainDisk(keys);
    // parentCID repeats the CID of the parent's descriptor, which ties the two links into a chain.
    const std::string child =
        WriteFlatDisk(dir_, "child", Bytes(256 * kSectorSize),
                      "CID=87654321\nparentCID=12345678\nparentFileNameHint=\"disk.pelk\"\n" + keys);
    // 2000 rounds just fit a limit of 2000 and exceed 1999. Under 1999 the child alone still opens
    // with its 1000 rounds, which shows that the sum over the chain is refused and not a single
    // link. A null limit leaves the default in force.
    const struct {
        const char* limit;
        MorvantileDiskLibOpenFlags flags;
        bool refused;
    } cases[] = {
        {nullptr, kOpenReadOnly, false},
        {"2000", kOpenReadOnly, false},
        {"1999", kOpenAlone, false},
        {"1999", kOpenReadOnly, true},
        {"1999", kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_CHECK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.limit != nullptr ? c.limit : "default") << ", flags " << c.flags);
        if (c.limit != nullptr) {
            setenv("MORVANTILE_RAWKEY_ROUND_LIMIT", c.limit, 1);
        } else {
            unsetenv("MORVANTILE_RAWKEY_ROUND_LIMIT");
        }
        const MorvantileDiskLibError error = Disk(child, c.flags | MORVANTILE_DISKLIB_OPEN_NOIO).error();
        // Just the refusal is checked, not its code, which is printed if the check fails.
        EXPECT_EQ(error != 0, c.refused) << error;
    }
    unsetenv("MORVANTILE_RAWKEY_ROUND_LIMIT");
}

// Each thread works on a part of one shared handle and on a disk of its own, by turns.
TEST_F(DiskExports, ThreadsThatShareAHandleLoseNoWrite) {
    // 8 threads with 32 sectors each fill the 256 sectors of the plain disk exactly, so thread 7
    // has sectors 224-255. No two ranges overlap, and each thread can therefore predict its own
    // content whatever the others do.
    constexpr uint64_t kThreads = 8;
    constexpr uint64_t kSectorsEach = 32;
    const Disk disk(WritePlainDisk());
    std::vector<std::string> ownPaths;
    for (uint64_t thread = 0; thread < kThreads; ++thread) {
        ownPaths.push_back(WriteFlatDisk(dir_, "own" + std::to_string(thread), Bytes(kSectorsEach * kSectorSize)));
    }
    // The threads are declared after the disk and the paths that they refer to. They are joined
    // when this vector is destroyed, which happens before either of those goes away.
    std::vector<std::jthread> threads;
    for (uint64_t thread = 0; thread < kThreads; ++thread) {
        // The thread number is captured by value because the loop changes it while the thread
        // runs.
        threads.emplace_back([&disk, &ownPaths, thread] {
            const uint64_t first = thread * kSectorsEach;
            // Moves the model's sectors 0-31 to the thread's own range on the shared disk.
            const SectorDevice shared{
                [&](uint64_t sector, MutableByteView data) { return disk.Read(first + sector, data) == 0; },
                [&](uint64_t sector, ByteView data) { return disk.Write(first + sector, data) == 0; }};
            const Disk ownDisk(ownPaths[thread]);
            const SectorDevice own{
                [&](uint64_t sector, MutableByteView data) { return ownDisk.Read(sector, data) == 0; },
                [&](uint64_t sector, ByteView data) { return ownDisk.Write(sector, data) == 0; }};
            // The fixture's generator is not used here, since the threads would change it at the
            // same time. A seed for each thread also keeps its requests repeatable.
            Random random(thread);
            DiskModel sharedModel(kSectorsEach);
            DiskModel ownModel(kSectorsEach);
            for (int turn = 0; turn < 3; ++turn) {
                EXPECT_TRUE(sharedModel.Exercise(shared, random, 100));
                EXPECT_TRUE(ownModel.Exercise(own, random, 100));
            }
        });
    }
}

// With a data cache set, disks opened afterwards read and write through it.
TEST_F(DiskExports, ADataCacheChangesNothingThatAHostSees) {
    // The setting holds for the whole library and has to be made before the open that should use
    // it.
    Morvantile_DiskLib_SetDataCacheMaxSize(512, 64);
    const std::string path = WritePlainDisk();
    DiskModel model(256);
    {
        const Disk disk(path);
        ASSERT_EQ(disk.error(), 0);
        const SectorDevice device{[&](uint64_t sector, MutableByteView data) { return disk.Read(sector, data) == 0; },
                                  [&](uint64_t sector, ByteView data) { return disk.Write(sector, data) == 0; }};
        EXPECT_TRUE(model.Exercise(device, random_, 200, 64));
    }
    // The cache is turned off before the disk is opened again, so the last comparison reads what
    // reached the files and not what a cache still holds.
    Morvantile_DiskLib_SetDataCacheMaxSize(0, 0);
    const Disk disk(path);
    EXPECT_TRUE(model.Matches({[&](uint64_t sector, MutableByteView data) { return disk.Read(sector, data) == 0; }}));
}

TEST(DiskErrors, TheirDetailsComeApart) {
    EXPECT_TRUE(Morvantile_DiskLib_IsSuccess(0));
    // ASYNC is no success in this sense, though a request with a callback returns it, so callers
    // have to test for it separately.
    EXPECT_FALSE(Morvantile_DiskLib_IsSuccess(MORVANTILE_DISKLIB_ASYNC));
    // The details lie above the low byte: 0x123422 shifted right by 8 bits is 0x1234.
    EXPECT_EQ(Morvantile_DiskLib_ExtractExtInfo(0x123422), 0x1234);
    // The file error starts at bit 12: 0xC008 gives 0xC, which is 12. 0xD008 gives 13, which is
    // reported as the generic error.
    EXPECT_EQ(Morvantile_DiskLib_ExtractFileIOErr(0xC008), 12);
    EXPECT_EQ(Morvantile_DiskLib_ExtractFileIOErr(0xD008), MORVANTILE_FILEIO_GENERIC);
    // Bits 8 and up hold the key safe's error. 0x0A0B gives 10, a known code, while 11 from 0x0B0B
    // falls back to unknown.
    EXPECT_EQ(Morvantile_DiskLib_ExtractKeySafeErr(0x0A0B), MORVANTILE_KEYSAFE_BAD_PARAMETER);
    EXPECT_EQ(Morvantile_DiskLib_ExtractKeySafeErr(0x0B0B), MORVANTILE_KEYSAFE_UNKNOWN);
    // The system error fills the upper half: 0x0020 is 32.
    EXPECT_EQ(Morvantile_DiskLib_ExtractSystemErr(0x00200009), 32);
    // The zlib error is signed, so the shift has to keep the sign: 0xFFFFFD38 becomes 0xFFFFFFFD,
    // which is -3.
    EXPECT_EQ(Morvantile_DiskLib_ExtractZlibErr(0xFFFFFD38), -3);
    EXPECT_THAT(Morvantile_DiskLib_Err2String(MORVANTILE_DISKLIB_NEEDSREPAIR), Not(HasSubstr("@&!*@*@")));
}

// ZEVK keeps the disk library for itself, so the host's last exit closes nothing; its combines take smaller steps.
// That lasts as long as the process, so it runs in one of its own.
TEST(DiskLibraryLifetime, WithZevkTheLastExitLeavesDisksOpen) {
    const TempDir dir;
    const std::string path = WriteFlatDisk(dir, "disk", Bytes(8 * kSectorSize));
    // This runs in the child process of the exit check, where a failed expectation would not reach
    // the parent. The outcomes are gathered in ok and reported through the exit code.
    const auto run = [&] {
        MorvantileDiskLibHandle handle = nullptr;
        bool ok = true;
        {
            const Library library(true);
            ok = ok && DiskLibGetCombineStepSectors() == 512;
            ok = ok && Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), kOpenWritable, nullptr, &handle) == 0;
        }
        // The first library object has been destroyed by now. The handle opened under it must
        // still read and close under this second one.
        const Library library;
        Bytes sector(kSectorSize);
        ok = ok && Morvantile_DiskLib_Read(handle, 0, 1, sector.data(), nullptr, nullptr) == 0;
        ok = ok && Morvantile_DiskLib_Close(handle) == 0;
        // std::exit doesn't destroy the locals of the functions it leaves, so neither the second
        // library object nor the directory is torn down in the child.
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST(DiskLibraryLifetime, TheLastExitClosesWhatWasLeftOpenAndLeaksNothing) {
    const TempDir dir;
    const std::string path = WriteFlatDisk(dir, "disk", Bytes(8 * kSectorSize));
    // Listing the directory takes a descriptor of its own, which is in both counts and so cancels
    // out.
    const auto openDescriptors = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto before = openDescriptors();
    MorvantileDiskLibHandle handle = nullptr;
    for (int round = 0; round < 100; ++round) {
        const Library library;
        // In the first round the handle is null, and later it is the one left over from the round
        // before. A new start of the library must not accept it.
        EXPECT_EQ(Morvantile_DiskLib_Close(handle), MORVANTILE_DISKLIB_INVAL);
        // The disk is deliberately not closed. The end of the round destroys the library object,
        // and that has to close it.
        ASSERT_EQ(Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), kOpenWritable, nullptr, &handle), 0);
    }
    EXPECT_EQ(openDescriptors(), before);
    // No lock file or other helper may remain beside the two files of the disk.
    EXPECT_THAT(dir.List(), testing::ElementsAre("disk-flat.pelk", "disk.pelk"));
    // With no library object alive the answer is NOINIT, not the INVAL that the same stale handle
    // gets inside the loop.
    EXPECT_EQ(Morvantile_DiskLib_Close(handle), MORVANTILE_DISKLIB_NOINIT);
    EXPECT_EQ(Disk(path).error(), MORVANTILE_DISKLIB_NOINIT);
}

}  // namespace
}  // namespace morvantile::test
