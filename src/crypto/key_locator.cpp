// Making key locators, and following them to a key.
#include "crypto/key_locator.h"

#include <algorithm>
#include <mutex>

#include "base/base64.h"
#include "base/status.h"
#include "base/strings.h"
#include "crypto/password.h"
#include "crypto/random.h"

namespace morvantile {
namespace {

constexpr size_t kMaxCachedKeys = 50;
constexpr size_t kPhraseIdSize = 8;
constexpr size_t kPhraseSaltSize = 16;

// By error number.
constexpr const char* kErrorTexts[] = {
    "The operation completed successfully.",
    "Memory exhausted.",
    "Unknown error.",
    "Key locator cache not enabled.",
    "Collision in key locator cache.",
    "Exported cache is bad.",
    "Key locator is of the wrong type.",
    "Exported key locator is invalid.",
    "Illegal locator type.",
    "Invalid element building URL.",
    "Crypto operation failed.",
    "KeyLocator module not initialized.",
    "NULL callback prevents locator follow.",
};

// Tests `state` for null first, so KeyLocator_GetKey and Remember may both be called without a
// state and then simply do no caching.
bool IsCacheable(const KeyLocatorState* state, const KeyLocator& locator, KeyCacheUse cacheUse) {
    return state != nullptr && cacheUse == KeyCacheUse::Use && locator.IsIndirect();
}

// A cache that is disabled, or knows the name already, fails nothing.
void Remember(KeyLocatorState* state, const KeyLocator& locator, KeyCacheUse cacheUse, const CryptoKeyRef& key) {
    if (IsCacheable(state, locator, cacheUse)) {
        (void)state->CacheAdd(locator.GetId(), key);
    }
}

}  // namespace

const char* KeyLocatorError_ToString(KeyLocatorError error) {
    // The table is indexed by error number, so a new error needs its text at the matching place. A
    // number past the end is shown as Unknown, which must itself lie in the table for the call to
    // end.
    const auto index = static_cast<size_t>(error);
    return index < std::size(kErrorTexts) ? kErrorTexts[index] : KeyLocatorError_ToString(KeyLocatorError::Unknown);
}

KeyLocatorClass KeyLocator::GetClass() const {
    // Whatever is not named in these two tests counts as Indirect, so a new simple or compound
    // type must be added to one of them.
    if (As<Null>() || As<RawKey>()) {
        return KeyLocatorClass::Simple;
    }
    return As<List>() || As<Pair>() ? KeyLocatorClass::Compound : KeyLocatorClass::Indirect;
}

std::string_view KeyLocator::GetId() const {
    // The `requires` asks at compile time whether the type has an `id`; the others give an empty
    // view. A view of an id points into the locator and lasts no longer than its value.
    const auto idOf = [](const auto& data) -> std::string_view {
        if constexpr (requires { data.id; }) {
            return data.id;
        } else {
            return {};
        }
    };
    return std::visit(idOf, value);
}

KeyLocatorError KeyLocatorState::CacheAdd(std::string_view name, CryptoKeyRef key) {
    if (cache_ == Cache::Disabled) {
        return KeyLocatorError::CacheNotEnabled;
    }
    const std::lock_guard guard(lock_);
    if (CacheLookup(name)) {
        return KeyLocatorError::CacheCollision;
    }
    // Drops the entry that was added longest ago, as lookups do not reorder the list: with 50
    // names held, the 51st pushes out the first.
    if (entries_.size() == kMaxCachedKeys) {
        entries_.pop_front();
    }
    entries_.push_back({std::string(name), std::move(key)});
    return KeyLocatorError::Success;
}

CryptoKeyRef KeyLocatorState::CacheLookup(std::string_view name) const {
    const std::lock_guard guard(lock_);
    const auto found = std::ranges::find_if(
        entries_, [&](const CacheEntry& entry) { return StrUtil_CaselessEquals(entry.name, name); });
    return found != entries_.end() ? found->key : nullptr;
}

KeyLocatorError KeyLocator_CreatePhrase(std::string_view cipherName, KeyLocator* locator) {
    *locator = {};
    std::array<uint8_t, kPhraseIdSize> id;
    Pass2KeyParams params = {.salt = SecretBytes(kPhraseSaltSize)};
    if (Failed(CryptoRandom_GetBytes(id)) || Failed(CryptoCipher_FromString(cipherName, &params.cipher)) ||
        Failed(CryptoRandom_GetBytes(*params.salt))) {
        return KeyLocatorError::Crypto;
    }
    CryptoDict parameters;
    params.Write(&parameters);
    // The locator holds a random id and the derivation parameters, salt included. No passphrase is
    // needed to make it, only to follow it.
    locator->value = KeyLocator::Phrase{Base64_EncodeAlloc(id), parameters.Export()};
    return KeyLocatorError::Success;
}

KeyLocatorError KeyLocator_CreatePair(const KeyLocator& locked, const CryptoKey& key, ByteView data, KeyLocator* pair) {
    // Copies `locked` before `*pair` is cleared, so the two may be the same object. The kind of
    // MAC is kept in the pair, where KeyLocator_OpenPair reads it.
    KeyLocator::Pair made = {std::make_shared<const KeyLocator>(locked), &kHmacSha1};
    *pair = {};
    if (Failed(CryptoKey_EncryptWithMAC(key, *made.keyedHash, data, &made.wrapped))) {
        return KeyLocatorError::Crypto;
    }
    pair->value = std::move(made);
    return KeyLocatorError::Success;
}

KeyLocatorError KeyLocator_GetKeyFromPhrase(const KeyLocator& locator, std::string_view passphrase, CryptoKeyRef* key) {
    key->reset();
    const auto* phrase = locator.As<KeyLocator::Phrase>();
    if (phrase == nullptr) {
        return KeyLocatorError::WrongType;
    }
    Pass2KeyParams params;
    // The order matters: the rounds are known only after Read, and are charged to the budget
    // before DeriveKey spends time on them. A refusal at any step gives the same error.
    if (Failed(params.Read(CryptoDict::Parse(phrase->parameters))) ||
        !KeyLocatorRoundBudget::Take(static_cast<uint32_t>(params.rounds)) ||
        Failed(params.DeriveKey(passphrase, key))) {
        return KeyLocatorError::Crypto;
    }
    return KeyLocatorError::Success;
}

// Clears `*next` before it reads `locator`, so they must be different objects. The callback's
// answer is the passphrase for a phrase locator, and the exported text of another locator for the
// rest.
KeyLocatorError KeyLocator_UnwrapIndirect(KeyLocatorState* state, const KeyLocator& locator,
                                          const KeyLocatorCallback& callback, KeyLocator* next) {
    *next = {};
    if (!locator.IsIndirect()) {
        return KeyLocatorError::WrongType;
    }
    // The caller's own callback goes first; the state's default serves only when the caller gave
    // none.
    const KeyLocatorCallback& ask = callback || state == nullptr ? callback : state->defaultCallback();
    if (!ask) {
        return KeyLocatorError::NoCallback;
    }
    SecretString answer;
    if (!ask(locator, &answer)) {
        return KeyLocatorError::Unknown;
    }
    if (locator.GetType() == KeyLocatorType::Phrase) {
        CryptoKeyRef key;
        RETURN_IF_ERROR(KeyLocator_GetKeyFromPhrase(locator, answer, &key));
        next->value = KeyLocator::RawKey{std::move(key)};
        return KeyLocatorError::Success;
    }
    if (answer.empty() || answer.view().back() == '\0') {
        return KeyLocatorError::InvalidExport;
    }
    return KeyLocator_Import(answer, next);
}

KeyLocatorError KeyLocator_GetKey(KeyLocatorState* state, const KeyLocator& locator, KeyCacheUse cacheUse,
                                  const KeyLocatorCallback& callback, CryptoKeyRef* key) {
    *key = IsCacheable(state, locator, cacheUse) ? state->CacheLookup(locator.GetId()) : nullptr;
    if (*key) {
        return KeyLocatorError::Success;
    }
    KeyLocator current = locator;
    // Follows one locator per step, at most kMaxKeyLocatorDepth of them. A raw key needs no step,
    // and a null, list or pair locator stops with WrongType in KeyLocator_UnwrapIndirect.
    for (int steps = 0; current.GetType() != KeyLocatorType::RawKey; ++steps) {
        if (steps == kMaxKeyLocatorDepth) {
            return KeyLocatorError::InvalidExport;  // the answers lead in a circle
        }
        KeyLocator next;
        RETURN_IF_ERROR(KeyLocator_UnwrapIndirect(state, current, callback, &next));
        current = std::move(next);
    }
    *key = std::get<KeyLocator::RawKey>(current.value).key;
    // Files the final key under the locator that was asked for, not under those met on the way, so
    // that the next lookup can skip all the steps.
    Remember(state, locator, cacheUse, *key);
    return KeyLocatorError::Success;
}

KeyLocatorError KeyLocator_OpenPair(KeyLocatorState* state, const KeyLocator::Pair& pair, const CryptoKeyRef& key,
                                    KeyCacheUse cacheUse, SecretBytes* data) {
    if (Failed(CryptoKey_DecryptWithMAC(*key, *pair.keyedHash, pair.wrapped, data))) {
        return KeyLocatorError::Crypto;
    }
    // Comes after the MAC has matched, so that a key that does not fit is not cached.
    // KeyLocator_GetKey can then find the key for the locked locator without asking the callback.
    Remember(state, *pair.locked, cacheUse, key);
    return KeyLocatorError::Success;
}

}  // namespace morvantile
