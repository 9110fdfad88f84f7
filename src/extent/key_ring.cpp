/*
 * Keeps data keys under numeric ids, and turns them into dictionary text and back. New keys go to
 * the front and lookups take the first match, so the key added last hides older ones with the same
 * id. Export leaves hidden keys out and Seal wraps the exported text for a set of users. The two
 * free functions at the end make a key safe around a fresh key and fill in the encryption settings
 * for a disk.
 */
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/strings.h"
#include "crypto/crypto_dict.h"
#include "extent/encryption.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"

namespace morvantile {
namespace {

// The names of one key in a ring's text. Keys are numbered from 1.
struct KeyNames {
    explicit KeyNames(size_t number)
        : keyId(Str_Format("dataKey%d.keyID", number)),
          key(Str_Format("dataKey%d.key", number)),
          iv(Str_Format("dataKey%d.iv", number)) {}

    std::string keyId;
    std::string key;
    std::string iv;
};

// Reads at most eight hexadecimal digits, which always fit in 32 bits: "0000001f" gives 31. Text
// that doesn't start with a digit gives nothing, and that is what ends the loop in Import.
std::optional<uint32_t> ParseKeyId(std::string_view text) {
    constexpr int kHexadecimal = 16;
    constexpr size_t kDigits = 8;
    const auto id = StrUtil_ParseNumber<uint32_t>(StrUtil_TrimWhitespace(text).substr(0, kDigits), kHexadecimal);
    return id.length != 0 ? std::optional(id.value) : std::nullopt;
}

// Null for a damaged one.
CryptoDataKeyRef ParseDataKey(const CryptoDict& dict, const KeyNames& names) {
    CryptoKeyRef key;
    SecretBytes iv;
    // The order matters: `key` is only dereferenced once its import has succeeded. The IV must be
    // exactly one cipher block long.
    if (Failed(CryptoKey_Import(dict.Get(names.key), std::nullopt, &key)) || !key->cipher().IsSymmetric() ||
        Failed(dict.GetBase64(names.iv, &iv)) || iv.size() != key->cipher().blockSize()) {
        return nullptr;
    }
    return CryptoDataKey_Create(std::move(key), iv);
}

}  // namespace

void DiskLibKeyRing::Add(uint32_t keyId, CryptoDataKeyRef key) {
    entries_.insert(entries_.begin(), {keyId, std::move(key)});
}

CryptoDataKeyRef DiskLibKeyRing::Find(uint32_t keyId) const {
    const auto entry = std::ranges::find(entries_, keyId, &Entry::keyId);
    return entry != entries_.end() ? entry->key : nullptr;
}

// Adds to the keys already held and returns how many were added. The first number without a
// readable id ends the search, while a damaged key under a good id is skipped. With numbers 1, 2,
// 3 and 5 present and 2 damaged, the result is 2, and 5 is never reached.
size_t DiskLibKeyRing::Import(std::string_view text) {
    const CryptoDict dict = CryptoDict::Parse(text);
    const size_t sizeBefore = entries_.size();
    for (size_t number = 1;; ++number) {
        const KeyNames names(number);
        const std::optional<uint32_t> keyId = ParseKeyId(dict.Get(names.keyId));
        if (!keyId) {
            return entries_.size() - sizeBefore;
        }
        if (CryptoDataKeyRef key = ParseDataKey(dict, names)) {
            Add(*keyId, std::move(key));
        }
    }
}

CryptoError DiskLibKeyRing::Export(SecretString* text) const {
    CryptoDict dict;
    size_t number = 0;
    for (const Entry& entry : entries_) {
        // An import reverses the order, so a hidden key would come back in front of the one that hides it.
        if (Find(entry.keyId) != entry.key) {
            continue;
        }
        SecretString keyText;
        RETURN_IF_ERROR(CryptoKey_Export(*entry.key->key(), std::nullopt, &keyText));
        // Counts only the keys written, since a gap in the numbers would end a later import early.
        // Entries with ids 5, 5 and 7 become dataKey1 for the first 5 and dataKey2 for 7.
        const KeyNames names(++number);
        // Eight digits, as many as ParseKeyId reads.
        dict.Set(names.keyId, Str_Format("%08x", entry.keyId));
        dict.Set(names.key, keyText);
        dict.SetBase64(names.iv, entry.key->iv());
    }
    *text = dict.Export(CryptoDict::Form::MultiLine);
    return CryptoError::Success;
}

DiskLibError DiskLibKeyRing::Seal(const KeySafeUserRing* users, KeySafe* safe) const {
    // Checked first, so no key text is produced when there is nobody to seal it for.
    if (users == nullptr || users->IsEmpty()) {
        return DiskLibError::NoKey;
    }
    SecretString text;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromCrypto(Export(&text)));
    return DiskLib_MakeErrorFromKeySafe(KeySafe_SealData(users, AsBytes(text), safe));
}

DiskLibError DiskLibNewKeySafeFromUserRing(const KeySafeUserRing& users, KeySafe* safe) {
    const CryptoCipher* cipher = nullptr;
    if (const KeySafeError error = users.GetAppropriateCipher(&cipher); Failed(error)) {
        Log("DISKLIB-DL-ENCRYPT: %s: failed to obtain cipher: %s\n", __func__, KeySafeError_ToString(error));
        return DiskLib_MakeErrorFromKeySafe(error);
    }
    CryptoKeyRef key;
    if (const CryptoError error = CryptoKey_Generate(*cipher, &key); Failed(error)) {
        Log("DISKLIB-DL-ENCRYPT: %s: CryptoCipher_Generate failed\n", __func__);
        return DiskLib_MakeErrorFromCrypto(error);
    }
    // The only step that is given `safe`; a failure to pick the cipher or generate the key returns
    // before it.
    const KeySafeError error = KeySafe_Seal(&users, &key, safe);
    if (Failed(error)) {
        Log("DISKLIB-DL-ENCRYPT: %s: KeySafe_Seal failed\n", __func__);
    }
    return DiskLib_MakeErrorFromKeySafe(error);
}

DiskLibEncryptionInfo DiskLibEncryptionInfoCreate(bool encrypted, const KeySafeUserRing* userRing) {
    DiskLibEncryptionInfo info{.encrypted = encrypted, .userRing = userRing};
    const CryptoError error = CryptoCipher_FromString(kDiskLibSettings.dataKeyCipher, &info.cipher);
    // The cipher name comes from the settings and not from a caller, so a name that can't be
    // resolved stops here instead of being returned as an error.
    VERIFY(!Failed(error));
    return info;
}

}  // namespace morvantile
