#include "stand_in_chain.h"
#include "support/faults.h"

namespace morvantile::test {
namespace {

using ::testing::ElementsAre;

constexpr uint64_t kCapacity = 6000;
constexpr DiskLibError kAsync = DiskLibError::Async;
constexpr DiskLibError kCancelled = DiskLibError::Cancelled;

class Combine : public ChainTest {
protected:
    void SetUp() override {
        ChainTest::SetUp();
        // Grain sizes differ from link to link, and link 1 is split into extents of 2500 and 3500
        // sectors, so grains and extents of source and destination do not line up.
        MakeLinks("d", {{{kCapacity}, 8}, {{2500, 3500}, 2}, {{kCapacity}, 64}, {{kCapacity}, 16}});
        views_ = Scribble("d", 4, 25);
    }

    DiskLibError Start(DiskChain& chain, CombineRequest request) {
        results_.clear();
        request.done = [this](DiskLibError result) { results_.push_back(result); };
        return chain.Combine(std::move(request));
    }

    // The result arrives in one of two ways. Either Combine returns it and the callback stays
    // silent, or it returns Async and the callback is called once. This helper expects the
    // callback before Combine returns, so it does not suit writes that finish late.
    DiskLibError Run(DiskChain& chain, CombineRequest request) {
        const DiskLibError answer = Start(chain, std::move(request));
        EXPECT_EQ(results_.size(), answer == kAsync ? 1U : 0U);
        return results_.empty() ? answer : results_.front();
    }

    DiskLibError Run(CombineRequest request) { return Run(*OpenLinks("d", {0, 4}), std::move(request)); }

    // Opens the link with all its ancestors and compares the whole content with a view taken
    // before the test changed anything.
    bool Shows(uint32_t link, size_t view) { return ReadAll(*OpenLinks("d", {link, 4 - link})) == views_[view]; }
    uint32_t StoredCid(uint32_t link) { return OpenLinks("d", {link, 1})->leaf().descriptor().cid; }
    // Read from link 0, the newest link of the ranges whose progress the tests check.
    uint64_t StoredResumeSector() { return OpenLinks("d", {0, 1})->leaf().resumeSector(); }

    std::vector<Bytes> views_;
    std::vector<DiskLibError> results_;
};

TEST_F(Combine, TheParentTakesOverTheContentOfTheRangeAndNothingNewer) {
    // Link 2 must now show what link 1 showed, while links 0 and 3 show what they did. Link i
    // starts with content ID i + 1, and the destination takes the ID of the newest link in the
    // range, here 2.
    ASSERT_EQ(Run({.links = {1, 2}}), kSuccess);
    EXPECT_TRUE(Shows(2, 1) && Shows(0, 0) && Shows(3, 3));
    EXPECT_EQ(StoredCid(2), 2U);

    ASSERT_EQ(Run({.links = {0, 4}, .chunked = false}), kSuccess);
    EXPECT_TRUE(Shows(3, 0) && Shows(0, 0));
    EXPECT_EQ(StoredCid(3), 1U);
}

// The link below the range is the child whose parent content ID changes.
TEST_F(Combine, ASingleLinkWithAChildBelowItMayBeTheWholeRange) {
    ASSERT_EQ(Run({.links = {2, 1}}), kSuccess);
    EXPECT_TRUE(Shows(2, 2) && Shows(1, 1) && Shows(0, 0));
}

TEST_F(Combine, TheChildCanDoWithoutTheLinksThatItTookIn) {
    ASSERT_EQ(Run({.links = {0, 3}, .intoChild = true}), kSuccess);
    // Emptying the stores of links 1 and 2 proves that link 0 no longer reads from them. Link 3
    // lies outside the range and is still needed.
    Store("d", 1, 0).grains.clear();
    Store("d", 1, 1).grains.clear();
    Store("d", 2).grains.clear();
    EXPECT_TRUE(Shows(0, 0));
}

TEST_F(Combine, TheNewestValueOfAnEntryWinsInEitherDirection) {
    const auto chain = OpenLinks("d", {0, 4});
    // "all" differs in all links and "one" exists just in link 2, so the first shows which value
    // wins and the second that an older value is still carried along. "sidecars" must not be
    // carried over in either direction.
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(chain->link(i).DBSet("all", std::to_string(i)), kSuccess);
    }
    ASSERT_EQ(chain->link(2).DBSet("one", "2"), kSuccess);
    ASSERT_EQ(chain->link(2).DBSet("sidecars", "s"), kSuccess);

    ASSERT_EQ(Run(*chain, {.links = {0, 3}, .intoChild = true}), kSuccess);
    // This second merge goes the other way, from links 1 to 3 into link 3, so "all" becomes the
    // value of link 1.
    ASSERT_EQ(chain->FixDescriptorAfterCombine({1, 3}), kSuccess);
    for (const auto& [link, all] : {std::pair{0U, "0"}, {3U, "1"}}) {
        const auto stored = OpenLinks("d", {link, 1});
        EXPECT_EQ(Entry(stored->leaf(), "all"), all);
        EXPECT_EQ(Entry(stored->leaf(), "one"), "2");
        EXPECT_EQ(Entry(stored->leaf(), "sidecars"), std::nullopt);
    }
    EXPECT_EQ(StoredCid(3), 2U);
}

TEST_F(Combine, ARangeOutsideTheChainIsRefused) {
    const auto chain = OpenLinks("d", {0, 4});
    // {0, 1} is the leaf alone, which has no child to make it a valid single link. In the last two
    // ranges the sum of start and count wraps to 1 in 32 bits, so a plain check of the sum would
    // let them through.
    for (const LinkRange range : {LinkRange{0, 0}, {0, 1}, {3, 2}, {UINT32_MAX, 2}, {2, UINT32_MAX}}) {
        EXPECT_EQ(Run(*chain, {.links = range}), DiskLibError::Inval);
        EXPECT_EQ(chain->FixDescriptorAfterCombine(range), DiskLibError::Inval);
    }
    EXPECT_EQ(chain->CombineStep(), DiskLibError::Inval);
    EXPECT_EQ(chain->CombineCancel(), DiskLibError::Inval);
}

TEST_F(Combine, ResumesAfterACancelButOnlyIntoTheSameLink) {
    // The first run stops halfway. Until a combine is complete the destination keeps its content
    // ID, and the leaf must go on showing the same content.
    uint64_t limit = kCapacity / 2;
    ASSERT_EQ(Run({.links = {0, 3}, .progress = {StopAt, &limit}}), kCancelled);
    EXPECT_TRUE(Shows(0, 0));
    EXPECT_EQ(StoredCid(2), 3U);

    // The other destination lacks what the first one was given.
    ASSERT_EQ(Run({.links = {0, 4}, .progress = {StopAt, &limit}}), kCancelled);
    Store("d", 3).writes.clear();
    ASSERT_EQ(Run({.links = {0, 4}}), kSuccess);
    EXPECT_TRUE(Shows(3, 0));
    // Clearing the record of writes leaves those of the last run. One that starts below sector
    // 1500 would mean that the combine began again instead of resuming.
    const auto repeated = [&](const GrainStore::Write& write) { return write.start < limit / 2; };
    EXPECT_EQ(std::ranges::count_if(Store("d", 3).writes, repeated), 0);
}

TEST_F(Combine, RecordsNothingUnlessTheDestinationIsDurable) {
    // The failing store is the second extent of link 1, the destination. The sync error takes
    // precedence over the cancel, and no resume sector may be stored: a later run would trust it
    // and skip data that never became durable.
    Store("d", 1, 1).syncResult = DiskLibError::NoSpace;
    uint64_t limit = kCapacity / 2;
    EXPECT_EQ(Run({.links = {0, 2}, .progress = {StopAt, &limit}}), DiskLibError::NoSpace);
    EXPECT_EQ(Run({.links = {0, 2}}), DiskLibError::NoSpace);
    Store("d", 1, 1).syncResult = kSuccess;
    Store("d", 1, 1).writeResult = DiskLibError::Busy;
    EXPECT_EQ(Run({.links = {0, 2}}), DiskLibError::Busy);
    EXPECT_EQ(StoredResumeSector(), 0U);
    EXPECT_EQ(StoredCid(1), 2U);
}

TEST_F(Combine, TheChainOpensWhereverTheUpdateOfItsDescriptorsStops) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < 4; ++i) {
        texts.push_back(ReadText(LinkPath("d", i)));
    }
    FailingWriteSweep{
        .prepare =
            [&] {
                // An update that stopped partway leaves some descriptors changed, so all four are
                // put back to their first text.
                for (size_t i = 0; i < 4; ++i) {
                    WriteFile(LinkPath("d", i), texts[i]);
                }
            },
        .run =
            [&] {
                return OpenLinks("d", {0, 4})->FixDescriptorAfterCombine({0, 3}).ok();
            },
        .check =
            [&](bool succeeded) {
                // Opening all four links must work after a failure too. The new content ID in link
                // 2 is required only if the update reported success.
                const auto chain = OpenLinks("d", {0, 4});
                EXPECT_TRUE(!succeeded || chain->link(2).descriptor().cid == 1);
            },
        .mayRecover = true,
        .keepFailing = true,
    }
        .Run();
}

TEST_F(Combine, TheReadCacheIsKeptInStepWhereItHoldsSomething) {
    MakeLinks("c", {{{24}}, {{24}}, {{24}}});
    // Link 1 holds grain 1 but not grain 0. With readCacheHeldOnly the merge refreshes grain 1
    // with the newer data and must not add grain 0.
    Store("c", 0).grains = {{0, Sectors(8, 1)}, {1, Sectors(8, 1)}};
    Store("c", 1).grains = {{1, Sectors(8, 2)}};
    const auto chain = OpenLinks("c", {0, 1});
    auto cached = OpenLinks("c", {1, 2}, OpenFlag::ReadCache);
    ASSERT_EQ(chain->Attach(&cached), kSuccess);
    ASSERT_EQ(Run(*chain, {.links = {0, 3}, .updateReadCache = true, .readCacheHeldOnly = true}), kSuccess);
    EXPECT_THAT(Store("c", 1).grains, ElementsAre(::testing::Pair(1, Sectors(8, 1))));
    EXPECT_EQ(OpenLinks("c", {0, 3})->link(1).descriptor().cid, 1U);
}

class LateCombine : public Combine {
protected:
    // Every chunk ends with a write that finishes late.
    void SetUp() override {
        Combine::SetUp();
        // Random data over the full capacity in the leaf gives all chunks something to write.
        views_[0] = random_.Data(kCapacity * kSectorSize);
        chain_ = OpenLinks("d", {0, 4});
        ASSERT_EQ(Write(*chain_, 0, views_[0]), kSuccess);
        Store("d", 3).writesFinishLate = true;
        const auto step = [this] {
            ++steps_;
            EXPECT_EQ(chain_->CombineStep(), kAsync);
        };
        ASSERT_EQ(Start(*chain_, {.links = {0, 4}, .stepDone = step}), kAsync);
        ASSERT_TRUE(results_.empty());
    }

    void TearDown() override {
        // The chain uses links that the base fixture set up, so it is released before that fixture
        // is torn down.
        chain_.reset();
        Combine::TearDown();
    }

    std::unique_ptr<DiskChain> chain_;
    int steps_ = 0;
};

TEST_F(LateCombine, GoesOnStepByStep) {
    EXPECT_EQ(chain_->Combine({.links = {0, 2}}), DiskLibError::Inval);
    // A chunk covers 1280 sectors, so 6000 sectors take five: four full ones and one of 880.
    // WaitPending lets one write arrive, which leads to the next step or, after the fifth, to the
    // result. Hence four steps. A metadata flush in between must not disturb the combine.
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(results_.empty());
        EXPECT_EQ(chain_->FlushMetadata(), kSuccess);
        chain_->WaitPending();
    }
    EXPECT_THAT(results_, ElementsAre(kSuccess));
    EXPECT_EQ(steps_, 4);
    EXPECT_TRUE(Shows(3, 0));
}

TEST_F(LateCombine, IsCancelledByACloseOnceItsWriteHasArrived) {
    // Close waits for the write under way, so its chunk counts as done and the resume sector is
    // 1280. No further step is asked for.
    EXPECT_EQ(chain_->Close(), kSuccess);
    EXPECT_THAT(results_, ElementsAre(kCancelled));
    EXPECT_EQ(steps_, 0);
    EXPECT_EQ(StoredResumeSector(), 1280U);
}

}  // namespace
}  // namespace morvantile::test
