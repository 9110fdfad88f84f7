/*
 * Writes through an extent opened with a data key, then checks the raw file and what later opens
 * read from it. The same steps run on an uncompressed disk and on a compressed stream: write and
 * close, search the file for the plaintext, read with the right key, then read with another one.
 * The extent is driven without a chain, so a helper supplies the link and the token that each
 * request needs.
 */
#include "crypto/cipher.h"
#include "crypto/data_key.h"
#include "formats/sparse/parentless_link.h"
#include "formats/sparse/sparse_extent.h"
#include "sparse_disk.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

class SparseEncrypted : public SparseTest {
protected:
    // The request must be complete when RWv returns, because nothing here waits for it.
    DiskLibError Run(Extent& extent, const IOVec& piece) {
        ParentlessLink link(extent.params().length);
        DiskLibAsyncToken token(piece.numBytes());
        extent.RWv(link, piece, token);
        EXPECT_TRUE(token.done());
        return token.result();
    }
};

// Grains, whole or compressed, reach the file sealed under the data key and come back as they were written.
TEST_F(SparseEncrypted, GrainsAreStoredSealed) {
    CryptoDataKeyRef key;
    ASSERT_EQ(CryptoDataKey_Generate(CryptoCipher_Default(), &key), CryptoError::Success);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        const std::string name = compressed ? "c" : "u";
        MakeDisk(name, {.capacity = 1024, .grainSize = 128, .compressed = compressed, .stream = compressed});
        const Bytes data = Sectors(200, 0x61);  // a pattern that a plain file would show
        const std::string line = "\"" + name + ".sparse\"";
        std::unique_ptr<Extent> extent;
        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, line, dir_.path(), key, &extent),
                  kSuccess);
        // The first write fills a whole grain, and the second gives 72 of the next grain's 128
        // sectors.
        ASSERT_EQ(Run(*extent, IOVec::ForWrite(0, ByteView(data).first(128 * kSectorSize))), kSuccess);
        ASSERT_EQ(Run(*extent, IOVec::ForWrite(128, ByteView(data).subspan(128 * kSectorSize))), kSuccess);
        ASSERT_EQ(extent->Close(), kSuccess);

        const Bytes file = ReadFile(ExtentPath(name));
        const Bytes run(64, 0x61);
        EXPECT_EQ(std::search(file.begin(), file.end(), run.begin(), run.end()), file.end());

        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly}, line, dir_.path(),
                                               key, &extent),
                  kSuccess);
        Bytes back = Sectors(256, 0xEE);
        ASSERT_EQ(Run(*extent, IOVec::ForRead(0, back)), kSuccess);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        // Sectors 200 to 255 were never written, and the buffer was filled with 0xEE, so zeros
        // there must come from the read.
        EXPECT_TRUE(std::all_of(back.begin() + static_cast<ptrdiff_t>(data.size()), back.end(),
                                [](uint8_t b) { return b == 0; }));
        ASSERT_EQ(extent->Close(), kSuccess);

        // Under another key the data does not open: a whole grain reads as other bytes, a record as damage.
        CryptoDataKeyRef other;
        ASSERT_EQ(CryptoDataKey_Generate(CryptoCipher_Default(), &other), CryptoError::Success);
        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly}, line, dir_.path(),
                                               other, &extent),
                  kSuccess);
        const DiskLibError result = Run(*extent, IOVec::ForRead(0, back));
        // The buffer still holds the plaintext of the last read, so the uncompressed case passes
        // only if this read put other bytes there.
        EXPECT_TRUE(compressed ? Failed(result) : !std::equal(data.begin(), data.end(), back.begin()));
        ASSERT_EQ(extent->Close(), kSuccess);
    }
}

}  // namespace
}  // namespace morvantile::test
