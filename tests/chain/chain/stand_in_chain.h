// Chains for tests: real descriptors over extents that keep their grains in memory, and hand-written flat disks.
#pragma once

#include <gmock/gmock.h>

#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chain/chain/chain.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile {

inline void PrintTo(DiskLibError error, std::ostream* out) {
    *out << DiskLib_Err2String(error);
}

}  // namespace morvantile

namespace morvantile::test {

inline constexpr OpenFlags kReadWrite = OpenFlag::Lock | OpenFlag::Buffered;

// What a stand-in extent holds. It outlives the extent, as a file would.
struct GrainStore {
    struct Write {
        uint64_t start;
        uint64_t count;
    };

    uint64_t length = 0;
    uint64_t grainSize = 8;
    std::map<uint64_t, Bytes> grains;  // by index; an empty one is zeroed

    bool compressed = false;
    bool writesFinishLate = false;  // at the next poll
    DiskLibError writeResult;
    DiskLibError syncResult;
    DiskLibError upkeepResult;
    bool damaged = false;
    ExtentFragmentation fragmentation;

    std::vector<Write> writes;
    std::string upkeep;  // what it was asked to do
    uint64_t sectorsRead = 0;
    ExtentDatabase* database = nullptr;
};

struct LinkSpec {
    std::vector<uint64_t> extentLengths;
    uint64_t grainSize = 8;
};

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the descriptors of a disk's links, the newest first. Link i has the content ID i + 1.
    void MakeLinks(const std::string& disk, const std::vector<LinkSpec>& specs);
    std::unique_ptr<DiskChain> OpenLinks(const std::string& disk, LinkRange range, OpenFlags flags = {});
    std::string LinkPath(const std::string& disk, size_t link) const;
    GrainStore& Store(const std::string& disk, size_t link, size_t extent = 0);

    // Writes data and zeros at random into each link in turn, the base first, keeping their content IDs. Returns what
    // shows through each link.
    std::vector<Bytes> Scribble(const std::string& disk, uint32_t numLinks, int writesPerLink);

    // Writes a descriptor with these lines after its version, and returns its path.
    std::string WriteDescriptor(const std::string& name, const std::string& lines);
    // A descriptor of one flat extent and its file.
    std::string MakeFlat(const std::string& name, const std::string& header, uint64_t sectors = 16);

    TempDir dir_;
    Random random_{1};

private:
    std::map<std::string, std::deque<GrainStore>> stores_;  // by the descriptor's path
};

std::unique_ptr<DiskChain> OpenChain(const std::string& path, OpenFlags flags = kReadWrite,
                                     const KeySafeUserRing* userRing = nullptr);
Bytes Read(DiskChain& chain, uint64_t start, uint64_t count);
Bytes ReadAll(DiskChain& chain);
DiskLibError Write(DiskChain& chain, uint64_t start, ByteView data);
Bytes Sectors(uint64_t count, uint8_t fill);
std::optional<std::string> Entry(const DiskLink& link, std::string_view key);

// Asks to stop once `*data`, a number of sectors, is done.
bool StopAt(void* data, uint64_t done, uint64_t total);

}  // namespace morvantile::test
