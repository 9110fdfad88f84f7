// The first descriptor of a new link. It names the extents and the keys; the link adds the rest once it is open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/data_key.h"
#include "crypto/user_ring.h"
#include "extent/create_param.h"
#include "extent/error.h"

namespace morvantile {

struct DescriptorCreateOptions {
    CryptoDataKeyRef dataKey;  // of an encrypted link; it is sealed, with the request's key ring, for its user ring
    std::optional<std::string> changeTrackPath;
    const KeySafeUserRing* packageRing = nullptr;  // encrypts the descriptor itself for these users
    bool extentsAreObjects = false;
    bool fileMade = false;  // the descriptor's own file exists, made empty by this creation before its extents
};

// Stores the descriptor of a custom request whose extents exist: in a new file (`FileExists` when there is one), or
// inside the first extent. Legacy extents get none. `created` tells whether a file was made; a failure leaves none.
DiskLibError DescriptorCreate(const DiskLibCreateParam& request, const DescriptorCreateOptions& options,
                              bool* created = nullptr);

// The `DescriptorExtent::rest` of each extent of the request, for a descriptor at `descriptorPath`.
DiskLibError DescriptorComposeExtentRests(const DiskLibCreateParam& request, const std::string& descriptorPath,
                                          std::vector<std::string>* rests);

}  // namespace morvantile
