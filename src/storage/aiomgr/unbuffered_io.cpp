#include "storage/aiomgr/unbuffered_io.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/arithmetic.h"
#include "base/memory.h"
#include "base/panic.h"
#include "base/status.h"

namespace morvantile {
namespace {

// A longer request passes through the buffer in pieces.
constexpr uint64_t kMaxBounceSize = 4 * kMiB;
constexpr uint64_t kMaxFileOffset = std::numeric_limits<int64_t>::max();

bool IsAligned(const AIOMgrRequest& request) {
    uint64_t bits = request.offset | request.length;
    for (const IOVecEntry& entry : request.entries) {
        bits |= reinterpret_cast<uintptr_t>(entry.base) | entry.length;
    }
    return bits % kSectorSize == 0;
}

AIOMgrError TransferDirectly(const FileIODescriptor& fd, const AIOMgrRequest& request) {
    if (request.write) {
        return AIOMgr_MakeErrorFromFileIO(FileIO_Pwritev(fd, request.entries, request.offset));
    }
    uint64_t count = 0;
    RETURN_IF_ERROR(AIOMgr_MakeErrorFromFileIO(FileIO_Preadv(fd, request.entries, request.offset, &count)));
    return count < request.length ? AIOMgrErrorKind::EndOfFile : AIOMgrError();
}

// Fetches a sector that a write covers only in part. What lies past the end of the file is zeros.
AIOMgrError ReadEdgeSector(const FileIODescriptor& fd, MutableByteView sector, uint64_t offset) {
    std::ranges::fill(sector, 0);
    const AIOMgrError error = AIOMgr_MakeErrorFromFileIO(FileIO_Pread(fd, sector, offset));
    return error == AIOMgrErrorKind::EndOfFile ? AIOMgrError() : error;
}

// `sectors` is the buffer for the file from `offset` on, and `payload` the part of it that the request covers.
AIOMgrError WriteSectors(const FileIODescriptor& fd, MutableByteView sectors, uint64_t offset, MutableByteView payload,
                         IOVecCursor& source) {
    const bool partialFirst = payload.begin() != sectors.begin();
    const bool partialLast = payload.end() != sectors.end();
    if (partialFirst) {
        RETURN_IF_ERROR(ReadEdgeSector(fd, sectors.first(kSectorSize), offset));
    }
    if (partialLast && !(partialFirst && sectors.size() == kSectorSize)) {
        RETURN_IF_ERROR(ReadEdgeSector(fd, sectors.last(kSectorSize), offset + sectors.size() - kSectorSize));
    }
    source.Gather(payload);
    return AIOMgr_MakeErrorFromFileIO(FileIO_Pwrite(fd, sectors, offset));
}

AIOMgrError ReadSectors(const FileIODescriptor& fd, MutableByteView sectors, uint64_t offset, ByteView payload,
                        IOVecCursor& destination) {
    const AIOMgrError error = AIOMgr_MakeErrorFromFileIO(FileIO_Pread(fd, sectors, offset));
    if (Failed(error)) {
        // A device answers a read past its end with an error of its own.
        const uint64_t size = FileIO_GetSize(fd).value_or(0);
        return size != 0 && offset + sectors.size() > size ? AIOMgrErrorKind::EndOfFile : error;
    }
    destination.Scatter(payload);
    return {};
}

AIOMgrError TransferThroughBuffer(const FileIODescriptor& fd, const AIOMgrRequest& request) {
    if (!RangeFits(request.offset, request.length, RoundDown(kMaxFileOffset, kSectorSize))) {
        return request.write ? AIOMgr_MakeErrorFromSystem(SystemError::FileTooLarge) : AIOMgrErrorKind::EndOfFile;
    }
    const uint64_t end = request.offset + request.length;
    const uint64_t alignedStart = RoundDown(request.offset, kSectorSize);
    const uint64_t alignedEnd = RoundUp(end, kSectorSize);
    AlignedBuffer buffer = AlignedBuffer::Uninitialized(std::min(alignedEnd - alignedStart, kMaxBounceSize));
    IOVecCursor cursor(request.entries);

    for (uint64_t offset = alignedStart; offset < alignedEnd; offset += buffer.size()) {
        const MutableByteView sectors = buffer.view().first(std::min<uint64_t>(buffer.size(), alignedEnd - offset));
        const uint64_t from = std::max(offset, request.offset);
        const uint64_t to = std::min(offset + sectors.size(), end);
        const MutableByteView payload = sectors.subspan(from - offset, to - from);
        RETURN_IF_ERROR(request.write ? WriteSectors(fd, sectors, offset, payload, cursor)
                                      : ReadSectors(fd, sectors, offset, payload, cursor));
    }
    return {};
}

}  // namespace

AIOMgrError UnbufIO(const FileIODescriptor& fd, const AIOMgrRequest& request, uint64_t* actual) {
    if (request.length != 0) {
        RETURN_IF_ERROR(IsAligned(request) ? TransferDirectly(fd, request) : TransferThroughBuffer(fd, request));
    }
    *actual = request.length;
    return {};
}

}  // namespace morvantile
