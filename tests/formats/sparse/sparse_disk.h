// Sparse disks for tests: files made by the format's own creation, under descriptors written by hand, and the
// header fields read back from the bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "chain/chain/chain.h"
#include "extent/create_param.h"
#include "support/byte_fields.h"
#include "support/temp_dir.h"

namespace morvantile::test {

inline constexpr OpenFlags kReadWrite = OpenFlag::Lock | OpenFlag::Buffered | OpenFlag::Parent;

// Offsets of the hosted header's fields.
namespace field {
inline constexpr size_t kVersion = 4;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kCapacity = 12;
inline constexpr size_t kGrainSize = 20;
inline constexpr size_t kNumGTEsPerGT = 44;
inline constexpr size_t kRgdOffset = 48;
inline constexpr size_t kGdOffset = 56;
inline constexpr size_t kOverHead = 64;
inline constexpr size_t kUnclean = 72;
inline constexpr size_t kCompress = 77;
}  // namespace field

struct SparseShape {
    uint64_t capacity = 4096;
    uint64_t grainSize = 8;
    bool compressed = false;
    bool stream = false;
    std::string parent;  // the full path of the parent's descriptor, empty for a base
};

class SparseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes "<name>.sparse" and its descriptor "<name>", whose content ID is `cid`, and returns the descriptor's path.
    std::string MakeDisk(const std::string& name, const SparseShape& shape, uint32_t cid = 1);
    std::string ExtentPath(const std::string& name) const { return dir_ / (name + ".sparse"); }
    std::unique_ptr<DiskChain> Open(const std::string& name, OpenFlags flags = kReadWrite);

    TempDir dir_;
};

Bytes Read(DiskChain& chain, uint64_t start, uint64_t count);
DiskLibError Write(DiskChain& chain, uint64_t start, ByteView data);
Bytes Sectors(uint64_t count, uint8_t fill);

}  // namespace morvantile::test
