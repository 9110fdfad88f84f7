// A key safe's text, as a descriptor's "encryptionKeys" holds it, unlocked with a ring of one pass phrase.
#include <cstdlib>
#include <string_view>

#include "crypto/key_safe.h"
#include "crypto/user_ring.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile;
    fuzz::StartLibrary();
    static const KeySafeUserRing ring = [] {
        KeySafeUserRing made;
        if (made.AddPassphrase(fuzz::kPassPhrase, "AES-128") != KeySafeError::Success) {
            std::abort();
        }
        return made;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!fuzz::AsksForFewRounds(text)) {
        return 0;
    }
    CryptoKeyRef key;
    KeySafe safe;
    if (KeySafe_UnlockKey(nullptr, text, &ring, &safe, &key) == KeySafeError::Success) {
        SecretString again;
        (void)safe.Export(&again);
    }
    return 0;
}
