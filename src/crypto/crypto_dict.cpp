/*
 * Parses, edits and writes the key dictionary, held as a vector of pairs that is searched from the
 * front. Parse and Export are inverses: separators inside names and values are escaped on the way
 * out and unescaped only after the text has been split. The typed setters and getters convert to
 * and from text and go through Set and Get.
 */
#include "crypto/crypto_dict.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "crypto/secret_text.h"

namespace morvantile {
namespace {

// Tells which characters Export writes as they are. An unescaped ':' or '=' would be taken for a
// separator by Parse, and so would a line break, which the range excludes.
bool IsPlain(char c) {
    return c >= ' ' && c <= '~' && c != '%' && c != ':' && c != '=';
}

}  // namespace

CryptoDict CryptoDict::Parse(std::string_view text) {
    CryptoDict dict;
    text = UpToNul(text);
    while (!text.empty()) {
        std::string_view item = TakeUpTo(":\n\r", &text);
        // Skips the empty items that blank lines, "\r\n" or a final separator leave.
        if (!item.empty()) {
            const std::string_view name = TakeUpTo("=", &item);
            dict.Set(Crypto_Unescape(name), Crypto_Unescape(item));
        }
    }
    return dict;
}

SecretString CryptoDict::Export(Form form) const {
    SecretString text;
    for (const Pair& pair : pairs_) {
        Crypto_AppendEscaped(pair.name, IsPlain, &text);
        text += '=';
        Crypto_AppendEscaped(pair.value, IsPlain, &text);
        // Multi-line form ends every pair with a line break, "a=1\nb=2\n"; single-line form puts
        // ':' only between pairs, "a=1:b=2".
        if (form == Form::MultiLine) {
            text += '\n';
        } else if (&pair != &pairs_.back()) {
            text += ':';
        }
    }
    return text;
}

size_t CryptoDict::IndexOf(std::string_view name) const {
    const auto found = std::ranges::find(pairs_, name, [](const Pair& pair) { return pair.name.view(); });
    return static_cast<size_t>(found - pairs_.begin());
}

void CryptoDict::Set(std::string_view name, std::string_view value) {
    // A known name keeps its place and gets the new value.
    if (const size_t index = IndexOf(name); index < pairs_.size()) {
        pairs_[index].value = SecretString(value);
    } else {
        pairs_.push_back({SecretString(name), SecretString(value)});
    }
}

void CryptoDict::SetBase64(std::string_view name, ByteView value) {
    Set(name, Crypto_EncodeBase64(value));
}

void CryptoDict::SetUint(std::string_view name, uint32_t value) {
    Set(name, std::to_string(value));
}

bool CryptoDict::Has(std::string_view name) const {
    return IndexOf(name) < pairs_.size();
}

std::string_view CryptoDict::Get(std::string_view name) const {
    const size_t index = IndexOf(name);
    return index < pairs_.size() ? pairs_[index].value.view() : "";
}

CryptoError CryptoDict::GetBase64(std::string_view name, SecretBytes* value) const {
    value->clear();
    // Get gives the same empty text for an absent name and an empty value, so absence is tested
    // first.
    if (!Has(name)) {
        return CryptoError::NameNotFound;
    }
    std::optional<SecretBytes> decoded = Crypto_DecodeBase64(Get(name));
    if (!decoded) {
        Log("base-64 decoding failed\n");
        return CryptoError::Failed;
    }
    *value = std::move(*decoded);
    return CryptoError::Success;
}

CryptoError CryptoDict::GetUint(std::string_view name, uint32_t* value) const {
    if (Has(name) && StrUtil_StrToUint(Get(name), value)) {
        return CryptoError::Success;
    }
    *value = 0;
    return Has(name) ? CryptoError::Failed : CryptoError::NameNotFound;
}

}  // namespace morvantile
