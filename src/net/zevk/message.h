// ZEVK's control messages as they lie on the wire. All have one size: a type, the fields of that type, and zeros. The
// texts and data that a message announces follow it, and the length of a text counts its NUL.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "net/zevk/error.h"
#include "net/zevk/file_type.h"

namespace morvantile {

enum class ZevkMessageType : uint32_t {
    Handshake = 0,
    PutFile = 1,
    GetFile = 2,
    FileComplete = 3,
    EndSession = 4,
    SetBandwidth = 6,
    Data = 7,
    Ping = 8,
    Error = 20,
    FssrvrOpen = 21,
    FssrvrGeometry = 22,
    FssrvrIO = 23,
    FssrvrClose = 24,
    PutFileDone = 27,
    FssrvrDDBEnum = 28,
    FssrvrDDBGet = 29,
    FssrvrDDBSet = 30,
    DeleteFiles = 31,
    CreateDirs = 34,
    Reply = 36,
    ClientCredentials = 43,
};

struct ZevkMessage {
    LittleEndian<ZevkMessageType> type;
    std::array<uint8_t, 260> fields;

    template <Record Fields>
    Fields As() const {
        return LoadRecord<Fields>(fields);
    }
};
static_assert(sizeof(ZevkMessage) == 264);

inline ZevkMessage ZevkInitMessage(ZevkMessageType type) {
    return {type, {}};
}

template <Record Fields>
ZevkMessage ZevkInitMessage(ZevkMessageType type, const Fields& fields) {
    static_assert(sizeof fields <= sizeof ZevkMessage::fields);
    ZevkMessage message = ZevkInitMessage(type);
    StoreRecord(message.fields, 0, fields);
    return message;
}

// The fields of each type. Data, Ping, FssrvrClose and PutFileDone have none.

using ZevkGreeting = std::array<char, MORVANTILE_ZEVK_GREETING_SIZE>;

struct ZevkHandshakeFields {
    ZevkGreeting greeting{};
};

// Followed by the path, the parent's or the device's path, the policy, with the flag SeSparse a ZevkGrainField, and the
// data blocks. As the answer to GetFile it is followed by the last two only.
struct ZevkPutFileFields {
    LittleEndian<ZevkFileType> type{};
    LittleEndian<uint32_t> flags{};
    LittleEndian<uint32_t> pathLength{};
    LittleEndian<uint64_t> size{};
    LittleEndian<uint64_t> spaceUsed{};
    LittleEndian<uint32_t> parentPathLength{};
    LittleEndian<uint32_t> devicePathLength{};
    uint8_t passthrough{};
    LittleEndian<uint32_t> policyLength{};
};
static_assert(sizeof(ZevkPutFileFields) == 41);

// A number of sectors as decimal text.
using ZevkGrainField = std::array<char, 32>;

struct ZevkGetFileFields {
    LittleEndian<ZevkFileType> type{};
    LittleEndian<uint32_t> pathLength{};
    LittleEndian<uint32_t> flags{};
};
static_assert(sizeof(ZevkGetFileFields) == 12);

struct ZevkFileCompleteFields {
    LittleEndian<uint64_t> reserved1{};
    LittleEndian<ZevkFileType> type{};
    LittleEndian<uint32_t> pathLength{};
    LittleEndian<uint32_t> reserved2{};
    LittleEndian<uint32_t> alwaysOne = 1;
};
static_assert(sizeof(ZevkFileCompleteFields) == 24);

struct ZevkEndSessionFields {
    LittleEndian<ZevkError> lastError{};
};

struct ZevkSetBandwidthFields {
    LittleEndian<uint32_t> megabitsPerSecond{};
};

// Whose numbering an error's code is in.
enum class ZevkErrorKind : uint32_t { DiskLib = 0, Zevk = 1, FileIO = 2 };

inline constexpr uint32_t ZEVK_ERRMSG_MAX = 1024;

struct ZevkErrorFields {
    LittleEndian<ZevkErrorKind> kind{};
    LittleEndian<uint32_t> code{};
    LittleEndian<uint32_t> textLength{};
};
static_assert(sizeof(ZevkErrorFields) == 12);

struct ZevkFssrvrOpenFields {
    LittleEndian<uint32_t> nameLength{};
    LittleEndian<uint32_t> openFlags{};
    LittleEndian<uint32_t> reserved{};
    LittleEndian<uint32_t> isPlainFile{};
    LittleEndian<uint32_t> option1{};
    LittleEndian<uint32_t> option2{};
};
static_assert(sizeof(ZevkFssrvrOpenFields) == 24);

struct ZevkFssrvrGeometryFields {
    LittleEndian<uint64_t> length{};
    LittleEndian<uint32_t> sectorSize{};
    LittleEndian<uint32_t> cylinders{};
    LittleEndian<uint32_t> heads{};
    LittleEndian<uint32_t> sectors{};
};
static_assert(sizeof(ZevkFssrvrGeometryFields) == 24);

// The data follows the request of a write and the reply to a read.
struct ZevkFssrvrIOFields {
    uint8_t write{};
    std::array<uint8_t, 3> reserved{};
    LittleEndian<uint64_t> offset{};
    LittleEndian<uint32_t> length{};
};
static_assert(sizeof(ZevkFssrvrIOFields) == 16);

// Of the three database messages, and of Reply, whose text is an error's.
struct ZevkPayloadFields {
    LittleEndian<uint32_t> length{};
};

// Of DeleteFiles and CreateDirs. The list is each path with its NUL, and one more NUL.
struct ZevkPathListFields {
    LittleEndian<uint32_t> length{};
    LittleEndian<uint32_t> mode{};
    LittleEndian<uint32_t> count{};
};
static_assert(sizeof(ZevkPathListFields) == 12);

struct ZevkClientCredentialsFields {
    std::array<char, 32> nonce{};
};

}  // namespace morvantile
