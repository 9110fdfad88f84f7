// A user's key ring: the keys and pass phrases that a caller brings to seal or open a key safe.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/key_locator.h"
#include "crypto/key_safe_error.h"

namespace morvantile {

// A value: it starts empty, and a copy shares the keys. It belongs to one thread at a time.
class KeySafeUserRing {
public:
    struct Entry {
        KeyLocator locator;  // a null locator for a raw key
        CryptoKeyRef key;
        // A pass phrase is not kept in the clear: `passData` is its envelope under `passKey`, which is null without
        // one.
        Bytes passData;
        CryptoKeyRef passKey;

        // Absent for an entry that has none.
        KeySafeError GetPassphrase(std::optional<SecretString>* passphrase) const;
    };

    bool IsEmpty() const { return entries_.empty(); }
    // In the order in which they were added.
    std::span<const Entry> entries() const { return entries_; }

    void AddKey(CryptoKeyRef key);
    // The cipher is that of the key which the pass phrase becomes when a safe is sealed.
    KeySafeError AddPassphrase(std::string_view passphrase, std::string_view cipherName);

    // The pass phrase of a ring of exactly one entry (else BadParameter); absent when that entry has none.
    KeySafeError GetPassphrase(std::optional<SecretString>* passphrase) const;
    // The cipher that the ring's symmetric keys share, or AES-128 when it has none. Failed when they differ.
    KeySafeError GetAppropriateCipher(const CryptoCipher** cipher) const;

private:
    friend KeySafeError KeySafeUserRing_Import(std::string_view text, KeySafeUserRing* ring);

    std::vector<Entry> entries_;
};

// Reads a ring's text, whose keys are wrapped under the setting MORVANTILE_RING_PASSWORD. Empty on failure.
KeySafeError KeySafeUserRing_Import(std::string_view text, KeySafeUserRing* ring);

}  // namespace morvantile
