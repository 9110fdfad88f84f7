// Encrypted disks: the ring of data keys that a descriptor's key safe holds, and I/O through one of those keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/io_vec.h"
#include "crypto/data_key.h"
#include "crypto/key_safe.h"
#include "extent/error.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// The data keys of a disk, by key id. A value; copies share the keys.
class DiskLibKeyRing {
public:
    bool empty() const { return entries_.empty(); }

    // Hides any older key of the same id.
    void Add(uint32_t keyId, CryptoDataKeyRef key);

    // Null when the ring has no such key.
    CryptoDataKeyRef Find(uint32_t keyId) const;

    // Adds the keys of a ring's text, skipping damaged ones, and returns how many it added.
    size_t Import(std::string_view text);
    CryptoError Export(SecretString* text) const;

    // Makes a safe that holds the ring's text and opens to each entry of `users`. `NoKey` when that is null or empty.
    DiskLibError Seal(const KeySafeUserRing* users, KeySafe* safe) const;

private:
    struct Entry {
        uint32_t keyId;
        CryptoDataKeyRef key;
    };

    std::vector<Entry> entries_;  // the newest first
};

// Makes a safe that holds a fresh key and opens to each entry of `users`.
DiskLibError DiskLibNewKeySafeFromUserRing(const KeySafeUserRing& users, KeySafe* safe);

// How a new disk is to be encrypted.
struct DiskLibEncryptionInfo {
    bool encrypted = false;
    const CryptoCipher* cipher = nullptr;       // of its data key; null leaves the choice to the creation
    const KeySafeUserRing* userRing = nullptr;  // who may open it; not owned
    std::optional<DiskLibKeyRing> keyRing;      // the keys that it needs besides its own, such as its parents'
};

// With the default cipher of data keys.
DiskLibEncryptionInfo DiskLibEncryptionInfoCreate(bool encrypted, const KeySafeUserRing* userRing = nullptr);

struct ExtentTransfer {
    IOVecEntries entries;
    bool write = false;
    uint64_t offset = 0;       // in the object, in bytes
    uint64_t firstSector = 0;  // of the disk, not of the file: each sector is encrypted under its number in the disk
};

// Transfers all of the entries and waits for it, through `key` unless that is null. A read that meets the end of the
// object fails. With a key the object is read and written in whole sectors, and the rest of a last, partial sector is
// kept. Without one nothing is allocated.
DiskLibError DiskLibEncryptedRWv(const CryptoDataKey* key, const ObjLibHandle& object, const ExtentTransfer& transfer);

}  // namespace morvantile
