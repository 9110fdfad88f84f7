/*
 * Seals data in a list of pairs, one for each entry of a user's ring, any one of which is enough
 * to get the data back. KeySafe_Seal turns a key into text and hands it to KeySafe_SealData;
 * KeySafe_UnlockKey goes the other way, through import, unlock and data to the key. Unlock tries
 * the ring first and then follows the locators through the state, and the first copy that opens
 * ends the search.
 */
#include "crypto/key_safe.h"

#include "base/status.h"

namespace morvantile {
namespace {

using Copies = std::vector<const KeyLocator::Pair*>;

// The order in which indirect locators are tried: those that need nobody's attention come first.
constexpr KeyLocatorType kFollowOrder[] = {KeyLocatorType::Role, KeyLocatorType::Script, KeyLocatorType::Ldap,
                                           KeyLocatorType::Phrase};

// An imported text may hold any locator, and only pairs are wrapped copies.
Copies CopiesIn(const KeyLocator::List& list) {
    Copies copies;
    for (const KeyLocator& element : list.elements) {
        if (const auto* pair = element.As<KeyLocator::Pair>()) {
            copies.push_back(pair);
        }
    }
    return copies;
}

// The key with which `entry` may open `copy`; null when it has none. A pass phrase is applied to the copy's own salt.
CryptoKeyRef KeyFor(const KeySafeUserRing::Entry& entry, const KeyLocator::Pair& copy) {
    // The derivation runs for each phrase entry with each phrase copy, so two such entries and
    // three such copies can mean six. In any other pairing the entry's key is tried as it is.
    if (entry.locator.GetType() != KeyLocatorType::Phrase || copy.locked->GetType() != KeyLocatorType::Phrase) {
        return entry.key;
    }
    std::optional<SecretString> passphrase;
    CryptoKeyRef key;
    if (Failed(entry.GetPassphrase(&passphrase)) || !passphrase ||
        Failed(KeyLocator_GetKeyFromPhrase(*copy.locked, *passphrase, &key))) {
        return nullptr;
    }
    return key;
}

bool OpenWithRing(KeyLocatorState* state, const Copies& copies, const KeySafeUserRing& ring, SecretBytes* data) {
    for (const KeySafeUserRing::Entry& entry : ring.entries()) {
        for (const KeyLocator::Pair* copy : copies) {
            const CryptoKeyRef key = KeyFor(entry, *copy);
            if (key && !Failed(KeyLocator_OpenPair(state, *copy, key, KeyCacheUse::Use, data))) {
                return true;
            }
        }
    }
    return false;
}

bool OpenWithState(KeyLocatorState* state, const Copies& copies, SecretBytes* data) {
    // The type is the outer loop, so a role copy late in the list is tried before a phrase copy at
    // its head. A copy locked by a raw key has no place in this order and can open only through
    // the ring.
    for (const KeyLocatorType type : kFollowOrder) {
        for (const KeyLocator::Pair* copy : copies) {
            if (copy->locked->GetType() != type) {
                continue;
            }
            // A key is cached only once it has opened the copy: a mistyped pass phrase must not be remembered.
            CryptoKeyRef key = state->CacheLookup(copy->locked->GetId());
            if ((key || !Failed(KeyLocator_GetKey(state, *copy->locked, KeyCacheUse::Bypass, {}, &key))) &&
                !Failed(KeyLocator_OpenPair(state, *copy, key, KeyCacheUse::Use, data))) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

KeySafeError KeySafe::Export(SecretString* text) const {
    return Failed(KeyLocator_Export(locator_, text)) ? KeySafeError::Locator : KeySafeError::Success;
}

KeySafeError KeySafe::Unlock(KeyLocatorState* state, const KeySafeUserRing* ring) {
    if (data_) {
        return KeySafeError::Success;
    }
    const auto* list = locator_.As<KeyLocator::List>();
    if (list == nullptr) {
        return KeySafeError::NeedKey;
    }
    // Sealing without a ring, or with an empty one, gives such a list. Once it has gone through
    // text, no key can bring the data back.
    if (list->elements.empty()) {
        return KeySafeError::Empty;
    }
    const Copies copies = CopiesIn(*list);
    SecretBytes data;
    // A null ring or state is passed over. The ring goes first, as following locators through the
    // state may call the callback.
    if ((ring != nullptr && OpenWithRing(state, copies, *ring, &data)) ||
        (state != nullptr && OpenWithState(state, copies, &data))) {
        data_ = std::move(data);
        return KeySafeError::Success;
    }
    return KeySafeError::NeedKey;
}

// The view leads into data_ and is good only while the safe keeps it.
KeySafeError KeySafe::GetData(ByteView* data) const {
    *data = data_ ? ByteView(*data_) : ByteView();
    return data_ ? KeySafeError::Success : KeySafeError::Locked;
}

KeySafeError KeySafe_Import(std::string_view text, KeySafe* safe) {
    *safe = {};
    KeyLocator locator;
    if (Failed(KeyLocator_Import(text, &locator))) {
        return KeySafeError::Locator;
    }
    *safe = KeySafe(std::move(locator));
    return KeySafeError::Success;
}

// `*safe` is left alone until `data` has been read for the last time, so `data` may be a view that
// GetData of the same safe gave.
KeySafeError KeySafe_SealData(const KeySafeUserRing* ring, ByteView data, KeySafe* safe) {
    KeyLocator::List list;
    if (ring != nullptr) {
        for (const KeySafeUserRing::Entry& entry : ring->entries()) {
            KeyLocator copy;
            if (Failed(KeyLocator_CreatePair(entry.locator, *entry.key, data, &copy))) {
                *safe = {};
                return KeySafeError::Locator;
            }
            // Each copy goes to the front, so the list runs against the ring: entries A, B, C give
            // C, B, A.
            list.elements.insert(list.elements.begin(), std::move(copy));
        }
    }
    *safe = KeySafe({std::move(list)}, SecretBytes(data.begin(), data.end()));
    return KeySafeError::Success;
}

KeySafeError KeySafe_Seal(const KeySafeUserRing* ring, CryptoKeyRef* key, KeySafe* safe) {
    *safe = {};
    // A copy, so that `*key` gets a new key only once the sealing has succeeded.
    CryptoKeyRef sealed = *key;
    if (!sealed) {
        const CryptoCipher* cipher = &CryptoCipher_Default();
        if (ring != nullptr) {
            RETURN_IF_ERROR(ring->GetAppropriateCipher(&cipher));
        }
        if (Failed(CryptoKey_Generate(*cipher, &sealed))) {
            return KeySafeError::Failed;
        }
    }
    SecretString keyText;
    // Written without a password, since the pairs wrap it; KeySafe_UnlockKey must import it the
    // same way.
    if (Failed(CryptoKey_Export(*sealed, std::nullopt, &keyText))) {
        return KeySafeError::Failed;
    }
    RETURN_IF_ERROR(KeySafe_SealData(ring, AsBytes(keyText), safe));
    *key = std::move(sealed);
    return KeySafeError::Success;
}

KeySafeError KeySafe_UnlockKey(KeyLocatorState* state, std::string_view text, const KeySafeUserRing* ring,
                               KeySafe* safe, CryptoKeyRef* key) {
    if (safe != nullptr) {
        *safe = {};
    }
    if (key != nullptr) {
        key->reset();
    }
    KeySafe opened;
    ByteView data;
    RETURN_IF_ERROR(KeySafe_Import(text, &opened));
    RETURN_IF_ERROR(opened.Unlock(state, ring));
    RETURN_IF_ERROR(opened.GetData(&data));
    // `data` is a view into `opened`, so the key is imported before `opened` is moved away. When
    // `key` is null, nothing checks that the data is a key.
    if (key != nullptr && Failed(CryptoKey_Import(AsText(data), std::nullopt, key))) {
        return KeySafeError::Failed;
    }
    if (safe != nullptr) {
        *safe = std::move(opened);
    }
    return KeySafeError::Success;
}

}  // namespace morvantile
