// A key safe: one secret, wrapped once for each user who may open it.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/key_locator.h"
#include "crypto/key_safe_error.h"
#include "crypto/user_ring.h"

namespace morvantile {

// A value: it starts locked, with no wrapped copy. It belongs to one thread at a time.
// Wherever a ring or a state is passed by pointer, it may be null.
class KeySafe {
public:
    KeySafe() = default;
    // `locator` is a list of pairs; `data` is given for a safe that is unlocked.
    explicit KeySafe(KeyLocator locator, std::optional<SecretBytes> data = std::nullopt)
        : locator_(std::move(locator)), data_(std::move(data)) {}

    // The safe's text, a key-locator URL. Where it is stored with a length, that length counts a NUL after the text.
    KeySafeError Export(SecretString* text) const;

    // Tries the ring's keys and pass phrases, then whatever the state's callback and cache yield. NeedKey when nothing
    // fits, Empty when there is no wrapped copy.
    KeySafeError Unlock(KeyLocatorState* state, const KeySafeUserRing* ring);
    // Wipes the secret.
    void Lock() { data_.reset(); }
    // The secret, valid until the safe is locked; Locked when it is.
    KeySafeError GetData(ByteView* data) const;

private:
    KeyLocator locator_ = {KeyLocator::List{}};
    std::optional<SecretBytes> data_;
};

// A locked safe from its text, which may end with a NUL.
KeySafeError KeySafe_Import(std::string_view text, KeySafe* safe);

// An unlocked safe that holds `data`, wrapped for each entry of the ring.
KeySafeError KeySafe_SealData(const KeySafeUserRing* ring, ByteView data, KeySafe* safe);
// The same with the text of `*key` as the data. When `*key` is null, a key of the ring's cipher is made and left there.
KeySafeError KeySafe_Seal(const KeySafeUserRing* ring, CryptoKeyRef* key, KeySafe* safe);

// Imports and unlocks a safe that KeySafe_Seal made, and reads its key. `safe` and `key` may each be null.
KeySafeError KeySafe_UnlockKey(KeyLocatorState* state, std::string_view text, const KeySafeUserRing* ring,
                               KeySafe* safe, CryptoKeyRef* key);

}  // namespace morvantile
