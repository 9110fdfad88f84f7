// From a path to a link's descriptor and its open extents.
#pragma once

#include <string>

#include "chain/descriptor/info.h"
#include "chain/extent_list.h"
#include "crypto/data_key.h"
#include "crypto/user_ring.h"
#include "extent/encryption.h"
#include "extent/open_flags.h"

namespace morvantile {

// What opens an encrypted link. Either may be null.
struct DescriptorKeys {
    const KeySafeUserRing* userRing = nullptr;  // the user's keys and pass phrases
    DiskLibKeyRing* keyRing = nullptr;          // gathers the data keys of a chain, and may hold this link's already
};

// Finds out what `path` is, and reads its descriptor or builds one from the file's own header. With `Probe` it stops
// once `kind` and `area` are known. A failure leaves the results as they were.
//
// Given `extents`, it takes the lock that `flags` ask for and opens them; their lengths then add up to no more than
// `kMaxDiskSectors`, and the caller closes them. Without, a text is only read and nothing stays locked.
// `dataKey`, which may be null too, receives the key of an encrypted link. Only under `NoIO` may that be missing.
DiskLibError DescriptorOpen(const std::string& path, OpenFlags flags, const DescriptorKeys& keys,
                            DescriptorInfo* descriptor, ExtentList* extents = nullptr,
                            CryptoDataKeyRef* dataKey = nullptr);

// Takes the lock and opens the extent lines. A last extent that turns out to have another length corrects its line and
// makes the descriptor dirty. A backup image is given the pass phrase in `userRing`, which may be null.
DiskLibError DescriptorOpenExtents(DescriptorInfo& descriptor, OpenFlags flags, const CryptoDataKeyRef& dataKey,
                                   const KeySafeUserRing* userRing, ExtentList* extents);

}  // namespace morvantile
