// The key dictionary: the "name=value:name=value" text in which keys and their parameters are stored.
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "crypto/crypto_error.h"

namespace morvantile {

// Pairs in the order in which their names were first set. Names match exactly. All of it is wiped when it goes.
class CryptoDict {
public:
    enum class Form { SingleLine, MultiLine };

    // Reads either form, up to a NUL. Any text is a dictionary; a repeated name keeps its last value.
    static CryptoDict Parse(std::string_view text);
    SecretString Export(Form form = Form::SingleLine) const;

    void Set(std::string_view name, std::string_view value);
    void SetBase64(std::string_view name, ByteView value);
    void SetUint(std::string_view name, uint32_t value);

    bool Has(std::string_view name) const;
    // Empty when the name is absent. Valid until the dictionary changes.
    std::string_view Get(std::string_view name) const;
    // NameNotFound when the name is absent, Failed when its value has another form.
    CryptoError GetBase64(std::string_view name, SecretBytes* value) const;
    // Decimal, hexadecimal after "0x" or octal after "0". An empty value is 0.
    CryptoError GetUint(std::string_view name, uint32_t* value) const;

private:
    struct Pair {
        SecretString name;
        SecretString value;
    };

    // The number of pairs when the name is absent.
    size_t IndexOf(std::string_view name) const;

    std::vector<Pair> pairs_;
};

}  // namespace morvantile
