// Compressed grains: each grain of a compressed sparse file is one record, deflated, that begins on a sector.
//
//   [u64 first sector of the grain in the disk, in the stream form only][u32 length][deflated bytes][zeros to a sector]
//
// With a data key the deflated bytes are sealed in place, the record number being the grain's sector and the length
// field the additional bytes. One object compresses and inflates for one extent; it keeps its zlib streams, and the
// grain it inflated last.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/io_vec.h"
#include "base/memory.h"
#include "crypto/data_key.h"
#include "extent/error.h"

namespace morvantile {

// Bytes that deflate may add to `bytes` of input.
constexpr uint64_t SparseCompressBound(uint64_t bytes) {
    return bytes / 512 + 13;
}

// The algorithms that `compressAlgorithm` names; only deflate is known.
enum class SparseCompressAlgorithm : uint16_t { None = 0, Deflate = 1 };

inline constexpr uint32_t kStreamRecordHeaderBytes = 12;
inline constexpr uint32_t kRecordHeaderBytes = 4;

class SparseCompression {
public:
    // Null for 0 and for an algorithm that is not known.
    static std::unique_ptr<SparseCompression> ForAlgorithm(uint32_t algorithm, uint64_t grainBytes, bool stream,
                                                           const CryptoDataKey* key);
    ~SparseCompression();
    SparseCompression(const SparseCompression&) = delete;
    SparseCompression& operator=(const SparseCompression&) = delete;

    // The largest record of a grain, in bytes, a multiple of a sector.
    uint64_t MaxRecordBytes() const;

    // Makes the record of `grainBytes` of data for the grain at `grainDiskSector`. Its length is a multiple of a
    // sector. A failure of zlib is fatal, since the buffer is large enough for any input.
    ByteView Compress(IOVecEntries data, uint64_t grainDiskSector);

    // Checks and inflates the record in `record` (what could be read of it) into the grain buffer. `Corrupt` of the
    // I/O manager, as an ObjLib error, for a record of another grain, a length that does not fit, a seal that does not
    // open, or a stream that does not make exactly one grain. `recordSectors` gets the record's length. The last grain
    // of a disk that ends inside it holds only `diskBytes`: its stream may end there, and the rest reads as zeros.
    DiskLibError Inflate(ByteView record, uint64_t grainDiskSector, uint64_t diskBytes, uint64_t* recordSectors);

    // The grain that `Inflate` made, and the record sector it came from; kept until the next `Inflate` or `Forget`.
    // It stands only for the grain it was inflated as: a record that two entries name is checked for each.
    ByteView grain() const { return grain_.view(); }
    bool Holds(uint64_t recordSector, uint64_t grainDiskSector) const {
        return cachedRecord_ == recordSector && cachedGrain_ == grainDiskSector;
    }
    void SetCachedRecord(std::optional<uint64_t> recordSector, uint64_t grainDiskSector = 0) {
        cachedRecord_ = recordSector;
        cachedGrain_ = grainDiskSector;
    }

    // A buffer of the largest record, for reading one into.
    MutableByteView readBuffer() { return readBuffer_.view(); }

private:
    struct Streams;
    SparseCompression(uint64_t grainBytes, bool stream, const CryptoDataKey* key);

    uint64_t grainBytes_;
    bool stream_;
    const CryptoDataKey* key_;
    std::unique_ptr<Streams> streams_;
    AlignedBuffer record_;
    AlignedBuffer readBuffer_;
    AlignedBuffer grain_;
    std::optional<uint64_t> cachedRecord_;
    uint64_t cachedGrain_ = 0;
};

}  // namespace morvantile
