/*
 * Builds sparse disks for the tests and moves data through their chains. MakeDisk has the library
 * create the extent and writes the descriptor by hand, and Open then turns that descriptor into a
 * chain for Read and Write. The object library is initialised before each test and shut down after
 * it.
 */
#include "sparse_disk.h"

#include "base/format.h"
#include "formats/sparse/sparse_extent.h"
#include "storage/objlib/objlib.h"
#include "support/log_capture.h"

namespace morvantile::test {

void SparseTest::SetUp() {
    ASSERT_TRUE(ObjLib_Init());
}

void SparseTest::TearDown() {
    ObjLib_Exit();
}

std::string SparseTest::MakeDisk(const std::string& name, const SparseShape& shape, uint32_t cid) {
    DiskLibExtentCreateParam param{.backingFile = ExtentPath(name), .directory = dir_.path()};
    param.length = shape.capacity;
    param.grainSize = shape.grainSize;
    param.streamOptimized = shape.stream;
    param.compression = shape.compressed ? MORVANTILE_COMPRESSION_DEFLATE : MORVANTILE_COMPRESSION_NONE;
    DiskLibProgress progress;
    EXPECT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), kSuccess);
    std::string text = Str_Format("# Disk DescriptorFile\nversion=1\nCID=%08x\n", cid);
    if (shape.parent.empty()) {
        text += "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\n";
    } else {
        // A child expects its parent's content ID to be one above its own: a child made with cid 1
        // writes parentCID=00000002, so its base must be made with cid 2.
        text += Str_Format("parentCID=%08x\nparentFileNameHint=\"%s\"\ncreateType=\"twoGbMaxExtentSparse\"\n", cid + 1,
                           shape.parent);
    }
    text += Str_Format("RW %u SPARSE \"%s.sparse\"\n", shape.capacity, name);
    WriteFile(dir_ / name, text);
    return dir_ / name;
}

std::unique_ptr<DiskChain> SparseTest::Open(const std::string& name, OpenFlags flags) {
    std::unique_ptr<DiskChain> chain;
    LogCapture log;
    EXPECT_EQ(DiskChain::Open(dir_ / name, flags, nullptr, &chain), kSuccess) << log.text();
    return chain;
}

Bytes Read(DiskChain& chain, uint64_t start, uint64_t count) {
    // The filler makes sectors that the read leaves untouched differ from zeroed ones.
    Bytes data(count * kSectorSize, 0xEE);
    EXPECT_EQ(chain.RWvAndWait(IOVec::ForRead(start, data)), kSuccess);
    return data;
}

DiskLibError Write(DiskChain& chain, uint64_t start, ByteView data) {
    return chain.RWvAndWait(IOVec::ForWrite(start, data));
}

Bytes Sectors(uint64_t count, uint8_t fill) {
    return Bytes(count * kSectorSize, fill);
}

}  // namespace morvantile::test
