// The encodings of key texts, in forms that leave no copy of a secret behind.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace morvantile {

SecretString Crypto_EncodeBase64(ByteView data);
std::optional<SecretBytes> Crypto_DecodeBase64(std::string_view text);

// Appends `text`, with "%" and two lower-case hexadecimal digits for each byte that is not plain.
void Crypto_AppendEscaped(std::string_view text, bool (*isPlain)(char), SecretString* out);
// Undoes that. A "%" without two digits stands for itself, and makes `wellFormed`, when given, false.
SecretString Crypto_Unescape(std::string_view text, bool* wellFormed = nullptr);

// Takes the text before the first of `separators` off the front of `text`, and that separator with it.
std::string_view TakeUpTo(std::string_view separators, std::string_view* text);

}  // namespace morvantile
