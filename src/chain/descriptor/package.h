// The encrypted form of a descriptor. A package is three fields, each behind its 32-bit little-endian length: a header
// in the clear, the text of a key safe with its NUL, and the descriptor's text encrypted under the key in that safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "chain/descriptor/info.h"
#include "crypto/user_ring.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// What may be known about a disk without its key. This library writes it and never reads it.
struct DescriptorPackageHeader {
    std::array<char, 16> adapterType;
    LittleEndian<uint32_t> virtualHWVersion;
    LittleEndian<uint32_t> cid;
};
static_assert(sizeof(DescriptorPackageHeader) == 24);

DescriptorPackageHeader DescriptorComposeNoIOInfo(const DescriptorInfo& descriptor);

// Whether the bytes begin as a package does and are not too many for one. An area that cannot be read is none.
bool DescriptorIsEncDescBuf(ByteView bytes);
bool DescriptorIsEncDescObj(const ObjLibHandle& object, DescriptorArea area);

// Fetches the area's bytes. `NotEncDesc`, before anything is read, for more than a package may have.
DiskLibError DescriptorReadEncDescFromObj(const ObjLibHandle& object, DescriptorArea area, Bytes* package);

// `safe` is unlocked. `Inval` for a text too long for a package.
DiskLibError DescriptorFileEncrypt(std::string_view text, const DescriptorPackageHeader& header, const KeySafe& safe,
                                   Bytes* package);

// Leaves the package's safe, unlocked, in `safe`. `NeedKey` when `users` cannot open it, `NeedsRepair` for damage.
DiskLibError DescriptorFileDecrypt(ByteView package, const KeySafeUserRing& users, KeySafe* safe, SecretBytes* text);

}  // namespace morvantile
