// What the tests of the crypto layer share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "crypto/key.h"

namespace morvantile::test {

inline constexpr CryptoError kOk = CryptoError::Success;

inline Bytes FromHex(std::string_view hex) {
    Bytes bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

inline Bytes Copy(ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

// A random key, unless `keyData` is given.
inline CryptoKeyRef MakeKey(std::string_view cipherName, ByteView keyData = {}) {
    const CryptoCipher* cipher = nullptr;
    CryptoKeyRef key;
    EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), kOk);
    EXPECT_EQ(keyData.empty() ? CryptoKey_Generate(*cipher, &key) : CryptoKey_Create(*cipher, keyData, &key), kOk);
    return key;
}

}  // namespace morvantile::test
