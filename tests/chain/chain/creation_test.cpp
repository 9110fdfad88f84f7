/*
 * Checks the creation, growth and encryption of links with real files in a temporary directory.
 * Flat describes an extent whose file is to be made, Existing one whose file is already there, and
 * Request joins them into a disk named "d". The main rule is that an operation which fails leaves
 * the directory as it was, and that files which the request did not create are not deleted. The
 * tests check this by listing the directory, reading descriptors and reopening the disk after a
 * failure.
 */
#include "chain/link/link_create.h"
#include "stand_in_chain.h"
#include "support/faults.h"

namespace morvantile::test {
namespace {

class LinkCreation : public ChainTest {
protected:
    DiskLibExtentCreateParam Flat(const std::string& name, uint64_t length, bool create = true) const {
        return {.backingFile = dir_ / name,
                .length = length,
                .create = create,
                .type = ExtentType::Flat,
                .allocate = DiskLibAllocType::Zero};
    }

    DiskLibExtentCreateParam Existing(const std::string& name, uint64_t length) const {
        DiskLibExtentCreateParam extent = Flat(name, length, false);
        extent.allocate = DiskLibAllocType::OnDemand;
        return extent;
    }

    DiskLibCreateParam Request(std::vector<DiskLibExtentCreateParam> extents) const {
        return {.fileName = dir_ / "d", .extents = std::move(extents)};
    }
};

KeySafeUserRing Ring(std::string_view passphrase) {
    KeySafeUserRing ring;
    EXPECT_FALSE(Failed(ring.AddPassphrase(passphrase, "AES-128")));
    return ring;
}

TEST_F(LinkCreation, BadRequestsAreRefused) {
    using Spoil = void (*)(DiskLibCreateParam&);
    // Most of these spoil the second extent, which shows that the check does not stop at the
    // first. With 8 sectors in the first extent, kMaxDiskSectors in the second pushes the total
    // over the limit.
    const Spoil spoilers[] = {
        [](DiskLibCreateParam& r) { r.extents.clear(); },
        [](DiskLibCreateParam& r) { r.fileName.clear(); },
        [](DiskLibCreateParam& r) { r.extents[1].backingFile.clear(); },
        [](DiskLibCreateParam& r) { r.extents[1].perm = ExtentAccess{4}; },
        [](DiskLibCreateParam& r) { r.extents[1].length = 0; },
        [](DiskLibCreateParam& r) { r.extents[1].length = kMaxDiskSectors; },
        [](DiskLibCreateParam& r) { r.extents[1].type = ExtentType::Empty; },
        [](DiskLibCreateParam& r) { r.extents[1].type = ExtentType::Vhdx; },
        [](DiskLibCreateParam& r) { r.extents[1].type = ExtentType{99}; },
    };
    const DiskLibCreateParam sound = Request({Flat("a", 8), Flat("b", 8)});
    ASSERT_EQ(DiskLinkCheckCreateParams(sound), kSuccess);
    // The element is taken by reference because the failure message computes its index from its
    // address.
    for (const Spoil& spoil : spoilers) {
        DiskLibCreateParam request = sound;
        spoil(request);
        EXPECT_EQ(DiskLinkCheckCreateParams(request), DiskLibError::Inval) << &spoil - spoilers;
    }
}

TEST_F(LinkCreation, AFailureDeletesWhatWasMadeAndNothingElse) {
    // The file that already exists sits between two new ones, so a cleanup has to pass over it
    // whether the failure comes before or after it.
    WriteFile(dir_ / "kept", Sectors(8, 1));
    const auto create = [&] {
        DiskLibCreateParam request = Request({Flat("a", 8), Existing("kept", 8), Flat("b", 8)});
        return DiskLinkCreate(&request);
    };
    FailingWriteSweep{
        .run = [&] { return create().ok(); },
        .check =
            [&](bool succeeded) {
                if (succeeded) {
                    // A second creation must fail on the existing files without deleting the first
                    // disk. The read proves this: sectors 8 to 15 lie in "kept" and still hold its
                    // ones.
                    EXPECT_EQ(create(), DiskLibError::FileExists);
                    EXPECT_EQ(Read(*OpenChain(dir_ / "d"), 8, 8), Sectors(8, 1));
                    DiskLinkDeleteCreated(Request({Flat("a", 8), Existing("kept", 8), Flat("b", 8)}));
                }
                // This holds on success too, because the disk was deleted just above. It also
                // leaves the directory ready for the next run.
                EXPECT_THAT(dir_.List(), ::testing::ElementsAre("kept"));
            },
        .mayRecover = true,
    }
        .Run();
}

TEST_F(LinkCreation, GrowingKeepsTheIdentityTheDataAndTheOffsets) {
    const Bytes data = random_.Data(12 * kSectorSize);
    WriteFile(dir_ / "a", data);
    // The extent starts at sector 4 of a file with 12 sectors, so the disk shows sectors 4 to 11.
    const std::string path = WriteDescriptor("d", "CID=c\nparentCID=ffffffff\nRW 8 FLAT \"a\" 4\nddb.uuid=u\n");
    // With the flag set, the first extent given stands for the disk's last one at its new length,
    // and the others are added. The disk grows from 8 to 20 + 10 = 30 sectors.
    ASSERT_EQ(OpenChain(path)->leaf().CreateExtents({{Existing("a", 20), Flat("b", 10)}, true}, {}), kSuccess);

    const auto chain = OpenChain(path);
    // The old 8 sectors come first and zeros fill the remainder. Had the offset of 4 been lost,
    // the disk would begin with the wrong data.
    Bytes expected(data.begin() + 4 * kSectorSize, data.end());
    expected.resize(30 * kSectorSize);
    EXPECT_TRUE(ReadAll(*chain) == expected);
    EXPECT_EQ(chain->leaf().descriptor().cid, 0xCU);
    EXPECT_EQ(Entry(chain->leaf(), "uuid"), "u");
}

TEST_F(LinkCreation, AGrowthThatIsRefusedOrFailsChangesNothing) {
    const std::string path = MakeFlat("d", "");
    WriteFile(dir_ / "other", Sectors(1, 1));
    DiskLibExtentCreateParam sparse = Existing("d-flat", 32);
    sparse.type = ExtentType::Sparse;
    // An extended extent has to name the same file, so "other" is refused in place of "d-flat". In
    // the last case "new" can be created but the directory "missing" does not exist, so "new" has
    // to be removed again for the file list to match.
    const std::pair<DiskLinkGrowth, DiskLibError> cases[] = {
        {{}, DiskLibError::Inval},
        {{{Flat("other", 8)}}, DiskLibError::FileExists},
        {{{Existing("d-flat", 8)}, true}, DiskLibError::Inval},
        {{{Existing("other", 32)}, true}, DiskLibError::Inval},
        {{{sparse}, true}, DiskLibError::NotSupported},
        {{{Flat("new", 8), Flat("missing/new", 8)}}, DiskLibError::FileNotFound},
    };
    const std::vector<std::string> files = dir_.List();
    const std::string before = ReadText(path);
    for (const auto& [growth, expected] : cases) {
        // The disk is opened afresh for each case, so nothing left in memory by a refused growth
        // affects the next one.
        EXPECT_EQ(OpenChain(path)->leaf().CreateExtents(growth, {}), expected);
        EXPECT_EQ(dir_.List(), files);
        EXPECT_EQ(ReadText(path), before);
    }
}

TEST_F(LinkCreation, OnlyARekeyThatSucceedsChangesThePassPhrase) {
    const KeySafeUserRing first = Ring("first");
    const KeySafeUserRing second = Ring("second");
    DiskLibCreateParam request = Request({Flat("a", 8)});
    request.encryption = DiskLibEncryptionInfoCreate(true, &first);
    ASSERT_EQ(DiskLinkCreate(&request), kSuccess);
    const DiskLibKeyRing noOtherKeys;
    {
        const auto chain = OpenChain(dir_ / "d", kReadWrite, &first);
        ASSERT_EQ(Write(*chain, 0, Sectors(8, 1)), kSuccess);
        Faults faults;
        // With all writes failing, neither call may report success. That the next block can still
        // open the disk with the first pass phrase shows that nothing was changed on disk.
        faults.FailAll(FileOperation::Write);
        EXPECT_TRUE(Failed(chain->Rekey(&noOtherKeys, &second)));
        EXPECT_TRUE(Failed(chain->ReencryptDescriptor(&second)));
    }
    {
        const auto chain = OpenChain(dir_ / "d", kReadWrite, &first);
        // A missing key ring is refused, whereas an empty one says that there are no other keys
        // and is accepted.
        EXPECT_EQ(chain->Rekey(nullptr, &second), DiskLibError::PartialChain);
        ASSERT_EQ(chain->Rekey(&noOtherKeys, &second), kSuccess);
        ASSERT_EQ(chain->ReencryptDescriptor(&second), kSuccess);
        // Growth rewrites the descriptor, so it is given the ring that now protects it. Afterwards
        // the first pass phrase no longer opens the disk, and the file shows no readable extent
        // line.
        ASSERT_EQ(chain->leaf().CreateExtents({{Flat("b", 8)}, false, &second}, {}), kSuccess);
    }
    std::unique_ptr<DiskChain> chain;
    EXPECT_EQ(DiskChain::Open(dir_ / "d", kReadWrite, &first, &chain), DiskLibError::NeedKey);
    EXPECT_THAT(ReadText(dir_ / "d"), ::testing::Not(::testing::HasSubstr("FLAT")));
    chain = OpenChain(dir_ / "d", kReadWrite, &second);
    // The data written before the rekey must still be readable, and the added extent reads as
    // zeros.
    EXPECT_EQ(Read(*chain, 0, 8), Sectors(8, 1));
    EXPECT_EQ(Read(*chain, 8, 8), Sectors(8, 0));
    // Without a ring the descriptor is stored as plain text again.
    ASSERT_EQ(chain->ReencryptDescriptor(nullptr), kSuccess);
    EXPECT_THAT(ReadText(dir_ / "d"), ::testing::StartsWith("# Disk DescriptorFile"));
}

}  // namespace
}  // namespace morvantile::test
