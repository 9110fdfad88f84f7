#include "crypto/key_safe_error.h"

#include <iterator>

#include "base/catalogue.h"

namespace morvantile {
namespace {

// By error number.
constexpr const char* kTexts[] = {
    CATALOGUE("msg.keysafe.success", "The operation completed successfully"),
    CATALOGUE("msg.keysafe.mem", "Memory exhausted"),
    CATALOGUE("msg.keysafe.failed", "Encryption failed"),
    CATALOGUE("msg.keysafe.needKey", "Required key was not supplied"),
    CATALOGUE("msg.keysafe.badFormat", "The import data format is not recognized"),
    CATALOGUE("msg.keysafe.unknown", "Unknown error"),
    CATALOGUE("msg.keysafe.locked", "This operation is not valid on locked key safe"),
    CATALOGUE("msg.keysafe.empty", "Key safe contains no locators"),
    CATALOGUE("msg.keysafe.io", "I/O error"),
    CATALOGUE("msg.keysafe.locator", "Key locator error"),
    CATALOGUE("msg.keysafe.param", "Incorrect parameter"),
};

}  // namespace

const char* KeySafeError_ToMsgString(KeySafeError error) {
    const auto index = static_cast<size_t>(error);
    return index < std::size(kTexts) ? kTexts[index] : CATALOGUE("msg.keysafe.inval", "Unknown Key safe error");
}

const char* KeySafeError_ToString(KeySafeError error) {
    return Msg_GetString(KeySafeError_ToMsgString(error));
}

}  // namespace morvantile
