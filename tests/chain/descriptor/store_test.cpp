/*
 * Checks how descriptors are written: replacing a file, rewriting it in place when that fails,
 * filling the area in a sparse file, creating new files, and keeping encrypted ones encrypted. A
 * test stores or creates a descriptor, in some cases with injected file faults, and then looks at
 * the file again, so that its content and not the memory is judged. Extent files are not needed:
 * the tests read descriptors alone or open ZERO extents.
 */
#include "chain/descriptor/create.h"
#include "fixture.h"
#include "support/faults.h"
#include "support/short_sleeps.h"

namespace morvantile::test {
namespace {

namespace fs = std::filesystem;

class DescriptorStoreTest : public DescriptorTest {
protected:
    DiskLibCreateParam FlatRequest(std::string_view extentName = "disk-flat.pelk") const {
        DiskLibCreateParam request{.fileName = path};
        request.extents.push_back({.backingFile = dir / extentName, .length = 8, .type = ExtentType::Flat});
        request.extents.push_back({.perm = ExtentAccess::ReadOnly, .length = 4, .type = ExtentType::Zero});
        return request;
    }
};

TEST_F(DescriptorStoreTest, WriterStoppedAtAnyStepLeavesTheOldOrTheNewText) {
    for (const bool renameWorks : {true, false}) {
        // Against an old value of 400 bytes, one new text is shorter and the other longer, so a
        // rewrite in place has to both shrink and grow the file.
        for (const std::string& newValue : {std::string("s"), std::string(900, 'l')}) {
            const std::string oldValue(400, 'o');
            FailingWriteSweep{
                .prepare = [&] { ASSERT_EQ(Parse("version=1\nRW 8 ZERO\nddb.k=" + oldValue), kSuccess); },
                .run =
                    [&] {
                        descriptor.ddb.Set("k", newValue);
                        return Store().ok();
                    },
                .check =
                    [&](bool succeeded) {
                        EXPECT_EQ(descriptor.dirty, !succeeded);
                        ASSERT_EQ(Read(), kSuccess);
                        // After a failure either value may be there, since the fault can come once
                        // the new text is in place; after a success only the new one will do.
                        EXPECT_THAT(descriptor.ddb.Get("k"), testing::AnyOf(newValue, succeeded ? newValue : oldValue));
                    },
                .mayRecover = true,
                .keepFailing = true,
                // A temporary file that cannot be made forces the rewrite in place.
                .standing =
                    [&](const FileCall& call) {
                        const bool isTemporary =
                            call.operation == FileOperation::Open && call.path.starts_with(path + "~");
                        return !renameWorks && isTemporary ? Fault{SystemError::AccessDenied} : Fault{};
                    },
            }
                .Run();
            EXPECT_EQ(ReadText(path).back(), '\n');
        }
    }
}

TEST_F(DescriptorStoreTest, FailedRenameFallsBackAndLeavesNoTemporaryFile) {
    ASSERT_EQ(Parse("version=1\nRW 8 ZERO\n"), kSuccess);
    Faults faults;
    faults.FailAll(FileOperation::Rename);
    EXPECT_EQ(Store(), kSuccess);
    // The parsed text lacks this heading, so finding it shows that the fallback wrote the file.
    EXPECT_THAT(ReadText(path), HasSubstr("# Disk DescriptorFile"));
    EXPECT_THAT(dir.List(), testing::ElementsAre("disk.pelk"));
}

TEST_F(DescriptorStoreTest, ReplacementGoesThroughASymbolicLinkAndKeepsTheMode) {
    const std::string real = dir / "real.pelk";
    const auto mode = static_cast<fs::perms>(0640);
    WriteFile(real, "version=1\nRW 8 ZERO\n");
    fs::permissions(real, mode);
    fs::create_symlink("real.pelk", path);

    ASSERT_EQ(Read(), kSuccess);
    // A rename onto path itself would put a plain file where the link was, so the new file has to
    // go to the link's target and take over its mode.
    ASSERT_EQ(Store(), kSuccess);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_THAT(ReadText(real), HasSubstr("# Disk DescriptorFile"));
    EXPECT_EQ(fs::status(real).permissions(), mode);
}

TEST_F(DescriptorStoreTest, LockedFileIsGoodEnoughOnlyWhenItHoldsTheSameDatabase) {
    const ShortSleeps shortSleeps;
    const std::string text = "version=1\nRW 8 ZERO\nddb.k=theirs\n";
    WriteFile(path, text);
    ASSERT_EQ(Open(OpenFlag::Lock), kSuccess);
    FileIODescriptor other;
    ASSERT_EQ(
        FileIO_Open(path, FileIOOpenFlag::Read | FileIOOpenFlag::DenyWrite, FileIOOpenAction::OpenExisting, &other),
        FileIOResult::Success);

    descriptor.dirty = true;
    descriptor.ddb.Set("k", "ours");
    EXPECT_NE(DescriptorWriteChecked(descriptor, extents), kSuccess);
    EXPECT_TRUE(log.Contains("locked (try 5/5)"));

    // With the same database in the file, the checked write counts as done and leaves the text
    // alone; the plain one still fails.
    descriptor.ddb.Set("k", "theirs");
    EXPECT_NE(DescriptorWrite(descriptor, extents), kSuccess);
    EXPECT_EQ(DescriptorWriteChecked(descriptor, extents), kSuccess);
    EXPECT_EQ(ReadText(path), text);
}

TEST_F(DescriptorStoreTest, EmbeddedTextFillsItsAreaAndNothingElse) {
    const Bytes original = SparseFileWith("version=1\ncreateType=monolithicSparse\nRW 8 SPARSE \"old name\"\n");
    WriteFile(path, original);
    ASSERT_EQ(Read(), kSuccess);
    EXPECT_EQ(descriptor.extents[0].rest, "\"disk.pelk\"");
    descriptor.ddb.Set("k", "");
    ASSERT_EQ(Store(), kSuccess);
    const Bytes shortForm = ReadFile(path);
    // The area is the 1024 bytes from byte 512. What follows the text is free, and each character
    // of k takes one byte of it, so a value of room characters fills the area without a closing
    // zero.
    const size_t room = 1024 - AsText(shortForm).substr(512).find('\0');

    descriptor.ddb.Set("k", std::string(room + 1, 'v'));
    EXPECT_EQ(Store(), DiskLibError::Inval);
    descriptor.ddb.Set("k", std::string(room, 'v'));
    ASSERT_EQ(Store(), kSuccess);
    ASSERT_EQ(Read(), kSuccess);
    EXPECT_EQ(descriptor.ddb.Get("k")->size(), room);

    // Going back to the short text has to zero the rest of the area, or the end of the long one
    // would remain.
    descriptor.ddb.Set("k", "");
    ASSERT_EQ(Store(), kSuccess);
    EXPECT_EQ(ReadFile(path), shortForm);
    EXPECT_EQ(AsText(shortForm).substr(0, 512), AsText(original).substr(0, 512));
    EXPECT_EQ(AsText(shortForm).substr(1536), AsText(original).substr(1536));
}

TEST_F(DescriptorStoreTest, RewrittenCopyLeavesOutWhatBelongsToTheOriginal) {
    // The change tracking path and ddb.sidecars stay with the first disk, while the CID and
    // ddb.uuid pass to the copy.
    ASSERT_EQ(Parse("version=5\nCID=7\nRW 8 ZERO\nchangeTrackPath=c\nddb.sidecars=s\nddb.uuid=u\n"), kSuccess);
    DescriptorInfo copy = DescriptorDuplicate(descriptor);
    path = copy.fileName = dir / "copy.pelk";
    {
        Faults faults;
        faults.FailAll(FileOperation::Write);
        EXPECT_NE(DescriptorRewrite(copy), kSuccess);
        EXPECT_FALSE(fs::exists(path));
    }
    ASSERT_EQ(DescriptorRewrite(copy), kSuccess);
    // The second call finds the file of the first and has to replace it, which DescriptorCreate
    // would refuse.
    ASSERT_EQ(DescriptorRewrite(copy), kSuccess);
    ASSERT_EQ(Read(), kSuccess);
    EXPECT_EQ(descriptor.cid, 7U);
    EXPECT_EQ(descriptor.changeTrackPath, std::nullopt);
    EXPECT_THAT(descriptor.ddb.GetKeys(), testing::ElementsAre("encoding", "uuid"));
}

TEST_F(DescriptorStoreTest, NewDescriptorHasTheShortFormAndNeverReplacesAFile) {
    const std::string extentLines = "# Extent description\nRW 8 FLAT \"disk-flat.pelk\" 0\nRDONLY 4 ZERO\n";
    const std::string heading = "\n# The Disk Data Base \n#DDB\n\n";
    DiskLibCreateParam request = FlatRequest();
    bool created = false;
    ASSERT_EQ(DescriptorCreate(request, {}, &created), kSuccess);
    EXPECT_TRUE(created);
    // The flag goes back to false, so a caller can tell that the file at this path is not one it
    // has just made.
    EXPECT_EQ(DescriptorCreate(request, {.extentsAreObjects = true}, &created), DiskLibError::FileExists);
    EXPECT_FALSE(created);
    EXPECT_EQ(ReadText(path),
              "# Disk Descriptor file\nversion=1\n" + extentLines + heading + "ddb.encoding = \"UTF-8\"\n");

    fs::remove(path);
    request.encoding = UnicodeEncoding::Iso8859_1;
    // Change tracking raises the version to 3. An encoding other than UTF-8 stands in the header
    // and not in the database, and the path is converted to it: ä becomes the byte 0xe4.
    ASSERT_EQ(DescriptorCreate(request, {.changeTrackPath = "ä"}), kSuccess);
    EXPECT_EQ(ReadText(path), "# Disk Descriptor file\nversion=3\nencoding=\"ISO-8859-1\"\n" + extentLines +
                                  "\n# Change Tracking File\nchangeTrackPath=\"\xe4\"\n" + heading);

    std::vector<std::string> rests;
    ASSERT_EQ(DescriptorComposeExtentRests(request, path, &rests), kSuccess);
    EXPECT_THAT(rests, testing::ElementsAre("\"disk-flat.pelk\" 0", ""));
}

TEST_F(DescriptorStoreTest, FailedCreationLeavesNoFile) {
    // A carriage return would end the line inside the name and turn the rest into an extent line.
    EXPECT_EQ(DescriptorCreate(FlatRequest("a\rRW 1 ZERO"), {}), DiskLibError::Inval);
    Faults faults;
    faults.FailAll(FileOperation::Write);
    EXPECT_NE(DescriptorCreate(FlatRequest(), {}), kSuccess);
    EXPECT_THAT(dir.List(), testing::IsEmpty());
}

TEST_F(DescriptorStoreTest, DataKeyComesFromThePassphraseOrFromAChildsRing) {
    const KeySafeUserRing right = RingOf("right");
    const KeySafeUserRing wrong = RingOf("wrong");
    CryptoDataKeyRef key;
    ASSERT_EQ(CryptoDataKey_Generate(CryptoCipher_Default(), &key), CryptoError::Success);
    DiskLibCreateParam request = FlatRequest();
    request.encryption = DiskLibEncryptionInfoCreate(true, &right);
    ASSERT_EQ(DescriptorCreate(request, {.dataKey = key}), kSuccess);
    EXPECT_THAT(ReadText(path), HasSubstr("version=2\nkeyID="));

    EXPECT_EQ(Read(), DiskLibError::NeedKey);
    EXPECT_EQ(Read({&wrong}), DiskLibError::NeedKey);
    // NoIO reads the descriptor without a key. The store has to carry the encrypted key along, as
    // the reads below show.
    ASSERT_EQ(Read({}, OpenFlag::NoIO), kSuccess);
    ASSERT_EQ(Store(), kSuccess);

    DiskLibKeyRing gathered;
    // The right ring unlocks the data key and leaves in gathered what later lets the wrong ring
    // succeed, so the order of these two reads matters.
    ASSERT_EQ(Read({&right, &gathered}), kSuccess);
    EXPECT_TRUE(std::ranges::equal(dataKey->key()->keyData(), key->key()->keyData()));
    ASSERT_EQ(Read({&wrong, &gathered}), kSuccess);
    EXPECT_NE(dataKey, nullptr);
}

TEST_F(DescriptorStoreTest, PackageHidesTheTextAndStaysAPackage) {
    const KeySafeUserRing right = RingOf("right");
    const KeySafeUserRing wrong = RingOf("wrong");
    ASSERT_EQ(DescriptorCreate(FlatRequest(), {.packageRing = &right}), kSuccess);
    EXPECT_EQ(Read(), DiskLibError::NeedKey);
    EXPECT_EQ(Read({&wrong}), DiskLibError::NeedKey);
    ASSERT_EQ(Read({&right}), kSuccess);
    descriptor.cid = 0x04030201;
    descriptor.ddb.Set("adapterType", "ide");
    ASSERT_EQ(Store(), kSuccess);

    const Bytes package = ReadFile(path);
    EXPECT_THAT(std::string(AsText(package)), Not(HasSubstr("disk-flat")));
    // The first 4 bytes hold 24, the size of the fixed part up to byte 27: the adapter type padded
    // with zeros to 16 bytes, 4 bytes more, and the cid, lowest byte first.
    EXPECT_THAT(ByteView(package).first(28), testing::ElementsAre(24, 0, 0, 0, 'i', 'd', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4));
    // Two pieces follow, each after its own 4-byte length. The first ends in a zero byte and the
    // second runs to the end of the file; 28 + 4 + 4 gives the 36.
    const uint32_t safeLength = LoadRecord<LittleEndian<uint32_t>>(package, 28);
    EXPECT_EQ(package[32 + safeLength - 1], 0);
    EXPECT_EQ(LoadRecord<LittleEndian<uint32_t>>(package, 32 + safeLength), package.size() - 36 - safeLength);

    // A package may lie in a sparse file or have zeros after it up to 16 MiB; one byte more is
    // refused. A wrong size of the fixed part makes the disk invalid, while a missing or changed
    // last byte calls for repair.
    const struct {
        std::function<void(Bytes&)> change;
        DiskLibErrorType error;
    } cases[] = {
        {[](Bytes& bytes) { bytes = SparseFileWith(AsText(bytes), 1, 7); }, DiskLibError::Success},
        {[](Bytes& bytes) { bytes.resize(16 * kMiB); }, DiskLibError::Success},
        {[](Bytes& bytes) { bytes.resize(16 * kMiB + 1); }, DiskLibError::InvalidDisk},
        {[](Bytes& bytes) { bytes[0] = 23; }, DiskLibError::InvalidDisk},
        {[](Bytes& bytes) { bytes.pop_back(); }, DiskLibError::NeedsRepair},
        {[](Bytes& bytes) { bytes.back() ^= 1; }, DiskLibError::NeedsRepair},
    };
    for (const auto& c : cases) {
        Bytes changed = package;
        c.change(changed);
        WriteFile(path, changed);
        EXPECT_EQ(Read({&right}), c.error) << &c - cases;
        // Read clears the descriptor before it opens, so a failure leaves version 0.
        EXPECT_EQ(descriptor.version, c.error == DiskLibError::Success ? 2 : 0);
    }
}

}  // namespace
}  // namespace morvantile::test
