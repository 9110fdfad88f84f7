#include "crypto/user_ring.h"

#include "base/log.h"
#include "base/status.h"
#include "crypto/crypto_dict.h"
#include "crypto/secret_text.h"
#include "platform/environment.h"

namespace morvantile {
namespace {

std::string_view RingPassword() {
    return platform::GetEnvironmentSetting("MORVANTILE_RING_PASSWORD")
        .value_or("{A91D6B27-58E0-4c1f-B6D4-2E7C093F81A5}");
}

KeySafeError ReadBytes(const CryptoDict& dict, std::string_view name, SecretBytes* bytes) {
    return Failed(dict.GetBase64(name, bytes)) ? KeySafeError::Failed : KeySafeError::Success;
}

KeySafeError ReadKey(const CryptoDict& dict, std::string_view name, CryptoKeyRef* key) {
    SecretBytes text;
    RETURN_IF_ERROR(ReadBytes(dict, name, &text));
    return Failed(CryptoKey_Import(AsText(text), RingPassword(), key)) ? KeySafeError::Failed : KeySafeError::Success;
}

KeySafeError ReadEntry(const CryptoDict& dict, KeySafeUserRing::Entry* entry) {
    SecretBytes locatorText;
    RETURN_IF_ERROR(ReadBytes(dict, "locator", &locatorText));
    if (!AsText(locatorText).ends_with('\0')) {
        return KeySafeError::BadFormat;
    }
    if (Failed(KeyLocator_Import(AsText(locatorText), &entry->locator))) {
        return KeySafeError::Locator;
    }
    RETURN_IF_ERROR(ReadKey(dict, "key", &entry->key));
    if (!dict.Has("passdata")) {
        return KeySafeError::Success;
    }
    SecretBytes passData;
    RETURN_IF_ERROR(ReadBytes(dict, "passdata", &passData));
    entry->passData.assign(passData.begin(), passData.end());
    return ReadKey(dict, "passkey", &entry->passKey);
}

}  // namespace

KeySafeError KeySafeUserRing::Entry::GetPassphrase(std::optional<SecretString>* passphrase) const {
    passphrase->reset();
    if (!passKey) {
        return KeySafeError::Success;
    }
    SecretBytes opened;
    if (Failed(CryptoKey_DecryptWithMAC(*passKey, kHmacSha1, passData, &opened))) {
        return KeySafeError::Failed;
    }
    passphrase->emplace(UpToNul(AsText(opened)));
    return KeySafeError::Success;
}

void KeySafeUserRing::AddKey(CryptoKeyRef key) {
    entries_.push_back({.key = std::move(key)});
}

KeySafeError KeySafeUserRing::AddPassphrase(std::string_view passphrase, std::string_view cipherName) {
    // The pass data ends the phrase at its first NUL, so the key must too.
    SecretString stored(UpToNul(passphrase));
    Entry entry;
    if (Failed(KeyLocator_CreatePhrase(cipherName, &entry.locator)) ||
        Failed(KeyLocator_GetKeyFromPhrase(entry.locator, stored, &entry.key))) {
        return KeySafeError::Locator;
    }
    stored += '\0';
    if (Failed(CryptoKey_Generate(entry.key->cipher(), &entry.passKey)) ||
        Failed(CryptoKey_EncryptWithMAC(*entry.passKey, kHmacSha1, AsBytes(stored), &entry.passData))) {
        return KeySafeError::Failed;
    }
    entries_.push_back(std::move(entry));
    return KeySafeError::Success;
}

KeySafeError KeySafeUserRing::GetPassphrase(std::optional<SecretString>* passphrase) const {
    passphrase->reset();
    return entries_.size() == 1 ? entries_.front().GetPassphrase(passphrase) : KeySafeError::BadParameter;
}

KeySafeError KeySafeUserRing::GetAppropriateCipher(const CryptoCipher** cipher) const {
    *cipher = nullptr;
    const CryptoCipher* shared = nullptr;
    for (const Entry& entry : entries_) {
        const CryptoCipher& own = entry.key->cipher();
        if (!own.IsSymmetric()) {
            continue;
        }
        if (shared != nullptr && shared != &own) {
            Log("%s: mixed symmetric ciphers in input ring.\n", "KeySafeUserRing_GetAppropriateCipher");
            return KeySafeError::Failed;
        }
        shared = &own;
    }
    *cipher = shared != nullptr ? shared : &CryptoCipher_Default();
    return KeySafeError::Success;
}

KeySafeError KeySafeUserRing_Import(std::string_view text, KeySafeUserRing* ring) {
    *ring = {};
    const CryptoDict dict = CryptoDict::Parse(text);
    uint32_t count = 0;
    if (Failed(dict.GetUint("numkeys", &count))) {
        return KeySafeError::Failed;
    }
    std::vector<KeySafeUserRing::Entry> entries;
    for (uint32_t index = 0; index < count; ++index) {
        SecretBytes entryText;
        RETURN_IF_ERROR(ReadBytes(dict, Str_Format("userkey%d", index), &entryText));
        RETURN_IF_ERROR(ReadEntry(CryptoDict::Parse(AsText(entryText)), &entries.emplace_back()));
    }
    ring->entries_ = std::move(entries);
    return KeySafeError::Success;
}

}  // namespace morvantile
