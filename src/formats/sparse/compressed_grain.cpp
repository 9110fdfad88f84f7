/*
 * Turns one grain at a time into a deflated record that fills whole sectors, and such a record
 * back into a grain. `Compress` lays header, deflate stream, optional seal and zero padding into
 * `record_`; `Inflate` takes the same layout apart, testing the header's numbers first, then
 * opening the seal, then inflating into `grain_`. Both reuse the object's buffers and zlib
 * streams, so a result lasts only until the next call of the same kind, and such calls must not
 * overlap. A zlib failure ends in `Panic` when compressing, but is returned as `Corrupt` when
 * inflating.
 */
#include "formats/sparse/compressed_grain.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/panic.h"
#include "extent/error_conversion.h"
#include "storage/aiomgr/error.h"
#include "storage/objlib/error.h"

namespace morvantile {
namespace {

constexpr int kDeflateLevel = 1;
// The largest hash table that zlib offers: at level 1 it finds its matches sooner and compresses about a tenth faster
// than the default, for 128 KiB more per open extent. The stream it writes is of the same kind.
constexpr int kDeflateWindowBits = 15;
constexpr int kDeflateMemLevel = 9;

// What a record that does not inflate gives: the damage that the I/O manager reports for corrupt data.
DiskLibError Corrupt() {
    return DiskLib_MakeErrorFromObjLib(
        ObjLibError::WithCode(ObjLibErrorClass::AIOMgr, AIOMgrError(AIOMgrErrorKind::Corrupt).value()));
}

void LogZlibVersionOnce() {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        Log("Using zlib version %s\n", zlibVersion());
    }
}

const char* ZlibMessage(const z_stream& stream, int status) {
    return stream.msg != nullptr ? stream.msg : zError(status);
}

}  // namespace

// Each stream is set up on first use, and its flag says whether there is zlib state to free. A
// zlib state points back at its `z_stream`, so the two must stay at one address between calls.
struct SparseCompression::Streams {
    z_stream deflater{};
    z_stream inflater{};
    bool deflaterReady = false;
    bool inflaterReady = false;

    ~Streams() {
        if (deflaterReady) {
            deflateEnd(&deflater);
        }
        if (inflaterReady) {
            inflateEnd(&inflater);
        }
    }
};

// `key` is kept as a bare pointer, so it must outlive the object.
std::unique_ptr<SparseCompression> SparseCompression::ForAlgorithm(uint32_t algorithm, uint64_t grainBytes, bool stream,
                                                                   const CryptoDataKey* key) {
    if (algorithm != static_cast<uint32_t>(SparseCompressAlgorithm::Deflate)) {
        return nullptr;
    }
    return std::unique_ptr<SparseCompression>(new SparseCompression(grainBytes, stream, key));
}

SparseCompression::SparseCompression(uint64_t grainBytes, bool stream, const CryptoDataKey* key)
    : grainBytes_(grainBytes), stream_(stream), key_(key), streams_(std::make_unique<Streams>()) {
    record_ = AlignedBuffer::Uninitialized(MaxRecordBytes());
    readBuffer_ = AlignedBuffer::Uninitialized(MaxRecordBytes());
    grain_ = AlignedBuffer::Uninitialized(grainBytes_);
}

SparseCompression::~SparseCompression() = default;

uint64_t SparseCompression::MaxRecordBytes() const {
    const uint64_t overhead = key_ != nullptr ? key_->GetMaxOverhead() : 0;
    // For a 65536-byte grain without a key and with 512-byte sectors: 65536 + 12 + 141 = 65689,
    // rounded up to 66048. The larger header is counted for both forms.
    return RoundUp(grainBytes_ + kStreamRecordHeaderBytes + SparseCompressBound(grainBytes_) + overhead, kSectorSize);
}

ByteView SparseCompression::Compress(IOVecEntries data, uint64_t grainDiskSector) {
    LogZlibVersionOnce();
    z_stream& z = streams_->deflater;
    int status = Z_OK;
    if (!streams_->deflaterReady) {
        status = deflateInit2(&z, kDeflateLevel, Z_DEFLATED, kDeflateWindowBits, kDeflateMemLevel, Z_DEFAULT_STRATEGY);
        streams_->deflaterReady = status == Z_OK;
    } else {
        status = deflateReset(&z);
    }
    if (status != Z_OK) {
        Panic("Deflate failed (%s)\n", ZlibMessage(z, status));
    }
    const uint32_t headerBytes = stream_ ? kStreamRecordHeaderBytes : kRecordHeaderBytes;
    const size_t overhead = key_ != nullptr ? key_->GetMaxOverhead() : 0;
    z.next_out = record_.data() + headerBytes;
    // Room for the seal is held back here, so that sealing in place stays inside `record_`.
    z.avail_out = static_cast<uInt>(record_.size() - headerBytes - overhead);
    for (size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        z.next_in = data[i].base;
        z.avail_in = static_cast<uInt>(data[i].length);
        status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        // An empty entry before the last can give Z_BUF_ERROR, which only says that there was
        // nothing to do.
        if ((last && status != Z_STREAM_END) || (!last && status != Z_OK && status != Z_BUF_ERROR)) {
            Panic("Deflate failed (%s)\n", ZlibMessage(z, status));
        }
    }
    if (data.empty() && deflate(&z, Z_FINISH) != Z_STREAM_END) {
        Panic("Deflate failed (%s)\n", ZlibMessage(z, status));
    }
    const auto length = static_cast<uint32_t>(z.total_out);
    MutableByteView record = record_.view();
    size_t at = 0;
    if (stream_) {
        StoreRecord(record, 0, LittleEndian<uint64_t>(grainDiskSector));
        at = 8;
    }
    StoreRecord(record, at, LittleEndian<uint32_t>(length));
    size_t end = headerBytes + length;
    if (key_ != nullptr) {
        // The length must be stored before this, since the seal covers these four bytes as
        // additional data; `Inflate` passes the same four.
        const ByteView extra = record.subspan(at, 4);
        if (Failed(key_->EncryptRecord(grainDiskSector, record.subspan(headerBytes), length, extra))) {
            Panic("DISKLIB-SPARSE: sealing a compressed grain failed\n");
        }
        end += key_->GetOverhead(length);
    }
    const size_t padded = RoundUp(end, kSectorSize);
    // `record_` may still hold bytes of an earlier record, which would otherwise go out as
    // padding. With 512-byte sectors, a length of 1000 behind a 4-byte header and no key ends at
    // 1004, so the 20 bytes up to 1024 are cleared.
    std::fill(record.begin() + static_cast<ptrdiff_t>(end), record.begin() + static_cast<ptrdiff_t>(padded), 0);
    return record.first(padded);
}

DiskLibError SparseCompression::Inflate(ByteView recordBytes, uint64_t grainDiskSector, uint64_t diskBytes,
                                        uint64_t* recordSectors) {
    // `grain_` is about to be overwritten, so `Holds` must be false even if this call fails; the
    // new grain counts as held only after `SetCachedRecord`.
    cachedRecord_.reset();
    const uint32_t headerBytes = stream_ ? kStreamRecordHeaderBytes : kRecordHeaderBytes;
    if (recordBytes.size() < headerBytes) {
        return Corrupt();
    }
    size_t at = 0;
    if (stream_) {
        if (LoadRecord<LittleEndian<uint64_t>>(recordBytes, 0) != grainDiskSector) {
            return Corrupt();
        }
        at = 8;
    }
    const uint32_t length = LoadRecord<LittleEndian<uint32_t>>(recordBytes, at);
    const size_t overhead = key_ != nullptr ? key_->GetOverhead(length) : 0;
    // The first test keeps the second subtraction from wrapping below zero. In 512 bytes with a
    // 4-byte header, a length of 500 leaves 8 bytes, so an overhead of 16 is refused.
    if (length > recordBytes.size() - headerBytes || overhead > recordBytes.size() - headerBytes - length) {
        return Corrupt();
    }
    ByteView data = recordBytes.subspan(headerBytes, length);
    if (key_ != nullptr) {
        // Opened in a copy, since the caller's bytes stay as they were read.
        MutableByteView sealed = readBuffer_.view().subspan(headerBytes, length + overhead);
        // A record that was read into `readBuffer()` is already in place, and is opened there.
        if (recordBytes.data() != readBuffer_.data()) {
            std::memcpy(sealed.data(), recordBytes.data() + headerBytes, sealed.size());
        }
        if (Failed(key_->DecryptRecord(grainDiskSector, sealed, length, recordBytes.subspan(at, 4)))) {
            return Corrupt();
        }
        data = sealed.first(length);
    }
    // Set before inflating, so the record's length is known even when its stream turns out to be
    // damaged.
    if (recordSectors != nullptr) {
        *recordSectors = DivideRoundingUp(headerBytes + length + overhead, kSectorSize);
    }

    z_stream& z = streams_->inflater;
    int status = Z_OK;
    if (!streams_->inflaterReady) {
        status = inflateInit(&z);
        streams_->inflaterReady = status == Z_OK;
    } else {
        status = inflateReset(&z);
    }
    if (status != Z_OK) {
        Warning("Inflate failed (%s)\n", ZlibMessage(z, status));
        return Corrupt();
    }
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = grain_.data();
    z.avail_out = static_cast<uInt>(grain_.size());
    // With output room for one grain, a stream that holds more cannot reach Z_STREAM_END and is
    // refused below.
    status = inflate(&z, Z_FINISH);
    // Exactly one grain, or the part of it that the disk holds: a stream that ends elsewhere, or holds more, is not
    // this grain's.
    const bool whole = z.total_out == grain_.size();
    const bool diskPart = diskBytes != 0 && diskBytes < grain_.size() && z.total_out == diskBytes;
    if (status != Z_STREAM_END || (!whole && !diskPart)) {
        Warning("Inflate failed (%s)\n", ZlibMessage(z, status == Z_STREAM_END ? Z_DATA_ERROR : status));
        return Corrupt();
    }
    std::fill(grain_.data() + z.total_out, grain_.data() + grain_.size(), 0);
    return kSuccess;
}

}  // namespace morvantile
