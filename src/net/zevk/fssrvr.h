// The client of a ZEVK server's file service: one disk open per session, read and written at byte offsets, and its
// key/value database read and changed, one request at a time.
//
// Each operation sets `*diskLibError` to 0 first, and to the server's code when the server reports a disk-library or
// FileIO failure (DiskLib or FileError). A reply that does not fit the request gives SessionError, and so does every
// later request once an exchange broke off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "net/zevk/session.h"

namespace morvantile {

using ZevkFssrvrDiskInfo = MorvantileZevkFssrvrDiskInfo;

// `openFlags` are the disk library's open flags.
ZevkError ZevkFssrvr_DiskOpen(ZevkSession& session, const std::string& name, uint32_t openFlags,
                              ZevkFssrvrDiskInfo* info, uint32_t* diskLibError);
// A read fills all of `buffer`; a write sends all of it. Requests beyond the 32-bit count are split.
ZevkError ZevkFssrvr_Read(ZevkSession& session, uint64_t offset, MutableByteView buffer, uint32_t* diskLibError);
ZevkError ZevkFssrvr_Write(ZevkSession& session, uint64_t offset, ByteView data, uint32_t* diskLibError);
ZevkError ZevkFssrvr_Close(ZevkSession& session, uint32_t* diskLibError);

ZevkError ZevkFssrvr_DDBEnum(ZevkSession& session, std::vector<std::string>* keys);
// `value` is empty when the key does not exist.
ZevkError ZevkFssrvr_DDBGet(ZevkSession& session, const std::string& key, std::optional<std::string>* value,
                            uint32_t* diskLibError);
ZevkError ZevkFssrvr_DDBSet(ZevkSession& session, const std::string& key, const std::string& value,
                            uint32_t* diskLibError);

}  // namespace morvantile
