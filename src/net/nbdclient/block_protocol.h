// The records of the block protocol, which a block server speaks over one stream. All numbers are little-endian and
// every byte that is not named is zero.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace morvantile {

enum class NbdRequestType : uint32_t { Open = 0, Read = 2, Write = 3 };

// The most bytes that one read or write request moves.
inline constexpr uint32_t kNbdMaxTransfer = 10240;

// The head of every request.
struct NbdRequestHeader {
    LittleEndian<uint32_t> type;
    std::array<LittleEndian<uint32_t>, 2> reserved1;
    LittleEndian<uint32_t> size;  // of the request without the data of a write
    std::array<LittleEndian<uint32_t>, 2> reserved2;
};
static_assert(sizeof(NbdRequestHeader) == 24);

struct NbdOpenRequest {
    NbdRequestHeader header;
    std::array<char, 256> path;  // NUL-terminated
};
static_assert(sizeof(NbdOpenRequest) == 280);

// A write request is followed by its data.
struct NbdTransferRequest {
    NbdRequestHeader header;
    LittleEndian<uint64_t> offset;  // in bytes
    LittleEndian<uint32_t> length;  // in bytes, at most kNbdMaxTransfer
    LittleEndian<uint32_t> reserved;
};
static_assert(sizeof(NbdTransferRequest) == 40);

// The answer to a read or write. That of a read is followed by `length` bytes of data.
struct NbdReply {
    std::array<LittleEndian<uint32_t>, 2> reserved1;
    LittleEndian<uint32_t> error;  // 0 for success
    LittleEndian<uint32_t> reserved2;
    LittleEndian<uint32_t> length;
    LittleEndian<uint32_t> reserved3;
};
static_assert(sizeof(NbdReply) == 24);

struct NbdOpenReply {
    NbdReply reply;               // its error is the status of the open
    LittleEndian<uint64_t> size;  // of the disk, in bytes
    std::array<LittleEndian<uint32_t>, 8> reserved;
    LittleEndian<uint32_t> cylinders;
    LittleEndian<uint32_t> heads;
    LittleEndian<uint32_t> sectorsPerTrack;
    LittleEndian<uint32_t> reserved2;
};
static_assert(sizeof(NbdOpenReply) == 80);

// Zero-filled records.
inline NbdRequestHeader NbdMakeRequestHeader(NbdRequestType type, uint32_t size) {
    NbdRequestHeader header{};
    header.type = static_cast<uint32_t>(type);
    header.reserved1 = {0u, 0u};
    header.size = size;
    header.reserved2 = {0u, 0u};
    return header;
}

}  // namespace morvantile
