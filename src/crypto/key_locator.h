// Key locators: trees that say where the key to some data is found, and their text form, a "zelvar:key" URL.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/lock.h"
#include "base/status.h"
#include "crypto/key.h"

namespace morvantile {

enum class NODISCARD KeyLocatorError : uint32_t {
    Success = 0,
    NoMemory = 1,
    Unknown = 2,
    CacheNotEnabled = 3,
    CacheCollision = 4,
    BadCacheExport = 5,
    WrongType = 6,
    InvalidExport = 7,
    IllegalType = 8,
    InvalidUrlElement = 9,
    Crypto = 10,
    NotInitialized = 11,
    NoCallback = 12,
};

const char* KeyLocatorError_ToString(KeyLocatorError error);

enum class KeyLocatorType { Null = 1, RawKey, Phrase, Ldap, Script, Role, List, Pair };
enum class KeyLocatorClass { Simple = 1, Indirect, Compound };
enum class KeyLocatorRole { Obfuscation, AdminIdent, AdminRecovery, Server };

// How deep lists and pairs may nest in a text, and how many indirect locators may lead from one to the next.
inline constexpr int kMaxKeyLocatorDepth = 32;

// A value: a copy is a whole tree of its own that shares the keys.
struct KeyLocator {
    struct Null {};
    struct RawKey {
        CryptoKeyRef key;
        // The key as it was imported, if it was. Wrapping it anew would give another text each time.
        SecretString wrapped;
    };

    // The four indirect types lead to another locator, with the help of a callback. The id names the key in a cache.
    struct Phrase {
        std::string id;
        SecretString parameters;  // a key dictionary that says how the pass phrase becomes the key
    };
    // The fields of these two mean something to the callback alone.
    struct Ldap {
        std::string id;
        std::optional<std::string> firstText;
        std::optional<std::string> secondText;
        int32_t number = 0;
        bool flag = false;
        std::string thirdText;
    };
    struct Script {
        std::string id;
        std::string text;
        std::string data;
    };
    struct Role {
        std::string id;
        KeyLocatorRole role = KeyLocatorRole::Obfuscation;
    };

    // Alternatives.
    struct List {
        std::vector<KeyLocator> elements;
    };
    // Data in an envelope under the key of `locked`.
    struct Pair {
        std::shared_ptr<const KeyLocator> locked;
        const CryptoKeyedHash* keyedHash = nullptr;
        Bytes wrapped;
    };

    KeyLocatorType GetType() const { return static_cast<KeyLocatorType>(value.index() + 1); }
    KeyLocatorClass GetClass() const;
    bool IsIndirect() const { return GetClass() == KeyLocatorClass::Indirect; }
    // Empty unless the locator is indirect.
    std::string_view GetId() const;

    // Null for a locator of another type.
    template <typename Type>
    const Type* As() const {
        return std::get_if<Type>(&value);
    }

    std::variant<Null, RawKey, Phrase, Ldap, Script, Role, List, Pair> value;  // in the order of KeyLocatorType
};

// Answers an indirect locator: a phrase locator with the pass phrase, any other with the text of the next locator.
// False when it has no answer.
using KeyLocatorCallback = std::function<bool(const KeyLocator& indirect, SecretString* answer)>;

// What following locators may draw on: a callback, and a cache of the keys found so far. Threads may share it.
class KeyLocatorState {
public:
    enum class Cache { Disabled, Enabled };

    KeyLocatorState(KeyLocatorCallback defaultCallback, Cache cache)
        : defaultCallback_(std::move(defaultCallback)), cache_(cache) {}

    const KeyLocatorCallback& defaultCallback() const { return defaultCallback_; }

    // Names match without case. The cache keeps the 50 keys added last.
    KeyLocatorError CacheAdd(std::string_view name, CryptoKeyRef key);
    CryptoKeyRef CacheLookup(std::string_view name) const;

private:
    struct CacheEntry {
        std::string name;
        CryptoKeyRef key;
    };

    const KeyLocatorCallback defaultCallback_;
    const Cache cache_;
    mutable MXUserRecLock lock_{"keyLocatorLock", kRankLeaf};
    std::deque<CacheEntry> entries_;  // the oldest first
};

// A phrase locator with a random id and salt, whose pass phrase becomes a key of that cipher.
KeyLocatorError KeyLocator_CreatePhrase(std::string_view cipherName, KeyLocator* locator);
// A pair that holds `data` under `key`, which is the key that `locked` leads to.
KeyLocatorError KeyLocator_CreatePair(const KeyLocator& locked, const CryptoKey& key, ByteView data, KeyLocator* pair);

// A raw key is written wrapped under the setting MORVANTILE_RAWKEY_PASSWORD, and can be read only under the same.
KeyLocatorError KeyLocator_Export(const KeyLocator& locator, SecretString* text);
// The text ends at its first NUL, if it has one. Its raw keys may ask for at most MORVANTILE_RAWKEY_ROUND_LIMIT rounds
// of key derivation in all (10 million by default, where the library writes 1000 a key), shared with every other text
// that this thread imports while a KeyLocatorRoundBudget lives; a text that asks for more than is left is refused with
// Crypto before any derivation.
KeyLocatorError KeyLocator_Import(std::string_view text, KeyLocator* locator);

// While one lives, the texts that this thread imports draw on one bound of MORVANTILE_RAWKEY_ROUND_LIMIT rounds, as
// the open of a disk reads the texts of all its links, and so do the pass phrases tried on the phrase locators of
// those texts. One made while another lives on the thread shares the outer one's bound. Without one, each text has a
// bound of its own, and a phrase locator none.
class KeyLocatorRoundBudget {
public:
    KeyLocatorRoundBudget();
    KeyLocatorRoundBudget(const KeyLocatorRoundBudget&) = delete;
    KeyLocatorRoundBudget& operator=(const KeyLocatorRoundBudget&) = delete;
    ~KeyLocatorRoundBudget();

    // Takes `rounds` from the budget that lives on this thread, if one does; false, taking nothing, when fewer are
    // left.
    static bool Take(uint32_t rounds);

private:
    uint64_t roundsLeft_ = 0;
    bool outermost_ = false;
};

// The key that a pass phrase gives for a phrase locator. The rounds that the locator asks for are taken from the
// thread's KeyLocatorRoundBudget; beyond what is left it fails with Crypto before any derivation.
KeyLocatorError KeyLocator_GetKeyFromPhrase(const KeyLocator& locator, std::string_view passphrase, CryptoKeyRef* key);

enum class KeyCacheUse { Bypass, Use };

// In these three `state` may be null, and an empty `callback` stands for the state's.

// The locator that an indirect one leads to.
KeyLocatorError KeyLocator_UnwrapIndirect(KeyLocatorState* state, const KeyLocator& locator,
                                          const KeyLocatorCallback& callback, KeyLocator* next);
// Follows `locator` until it comes to a raw key.
KeyLocatorError KeyLocator_GetKey(KeyLocatorState* state, const KeyLocator& locator, KeyCacheUse cacheUse,
                                  const KeyLocatorCallback& callback, CryptoKeyRef* key);
// The data of a pair. A key that opens it is cached as the key of the pair's locked locator.
KeyLocatorError KeyLocator_OpenPair(KeyLocatorState* state, const KeyLocator::Pair& pair, const CryptoKeyRef& key,
                                    KeyCacheUse cacheUse, SecretBytes* data);

}  // namespace morvantile
