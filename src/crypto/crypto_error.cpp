/*
 * Maps error numbers to their texts. CryptoError_ToMsgString picks the entry that carries the
 * catalogue id, and CryptoError_ToString passes that entry through Msg_GetString for display.
 */
#include "crypto/crypto_error.h"

#include <iterator>

#include "base/catalogue.h"

namespace morvantile {
namespace {

// By error number.
constexpr const char* kTexts[] = {
    CATALOGUE("msg.crypto.success", "The operation completed successfully"),
    CATALOGUE("msg.crypto.failed", "Cryptographic operation failed"),
    CATALOGUE("msg.crypto.algorithm", "The specified algorithm is unknown"),
    CATALOGUE("msg.crypto.buffer", "Input or output buffer invalid size"),
    CATALOGUE("msg.crypto.invalid", "Invalid operation"),
    CATALOGUE("msg.crypto.mem", "Memory exhausted"),
    CATALOGUE("msg.crypto.password", "Password required for operation"),
    CATALOGUE("msg.crypto.badPass", "Incorrect password supplied"),
    CATALOGUE("msg.crypto.io", "I/O error"),
    CATALOGUE("msg.crypto.unknown", "Unknown error"),
    CATALOGUE("msg.crypto.name", "Name not found in dictionary"),
    CATALOGUE("msg.crypto.noCrypto", "Cryptography not supported"),
    CATALOGUE("msg.crypto.lockFailure", "Locking failure"),
};

}  // namespace

const char* CryptoError_ToMsgString(CryptoError error) {
    const auto index = static_cast<size_t>(error);
    // The number is the index, so the table must keep the order of the enum with no gaps.
    // LockFailure, 12, is the last of the 13 entries; a number from 13 up, as a cast can produce,
    // gets the fallback text instead of reading past the end.
    return index < std::size(kTexts) ? kTexts[index]
                                     : CATALOGUE("msg.crypto.crypto.unknown", "Unknown cryptographic error");
}

const char* CryptoError_ToString(CryptoError error) {
    return Msg_GetString(CryptoError_ToMsgString(error));
}

}  // namespace morvantile
