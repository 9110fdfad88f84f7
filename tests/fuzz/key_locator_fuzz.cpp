// A key locator's text: imported, exported again, and asked for its key with a pass phrase.
#include <string_view>

#include "crypto/key_locator.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvantile;
    fuzz::StartLibrary();
    const std::string_view imported(reinterpret_cast<const char*>(data), size);
    if (!fuzz::AsksForFewRounds(imported)) {
        return 0;
    }
    KeyLocator locator;
    if (KeyLocator_Import(imported, &locator) != KeyLocatorError::Success) {
        return 0;
    }
    SecretString text;
    (void)KeyLocator_Export(locator, &text);
    CryptoKeyRef key;
    (void)KeyLocator_GetKeyFromPhrase(locator, fuzz::kPassPhrase, &key);
    // Every indirect locator is answered with the pass phrase, so that a chain of them is followed to its end.
    KeyLocatorState state(
        [](const KeyLocator&, SecretString* answer) {
            *answer += fuzz::kPassPhrase;
            return true;
        },
        KeyLocatorState::Cache::Disabled);
    (void)KeyLocator_GetKey(&state, locator, KeyCacheUse::Bypass, {}, &key);
    return 0;
}
