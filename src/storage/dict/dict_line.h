// One line of a configuration dictionary: name = "value" # comment
#pragma once

#include <string>
#include <string_view>

#include "base/secret.h"

namespace morvantile {

struct DictLine {
    enum class Kind { Entry, BlankOrComment, Malformed };

    Kind kind;
    std::string_view name;  // within the line
    SecretString value;     // with "|" and two hexadecimal digits turned into that byte
};

// `line` has no line end; a NUL ends it too. The quotes may be left out around a value without blanks and "#".
DictLine DictLL_UnmarshalLine(std::string_view line);

// Moves text that may be secret, up to its first NUL, to where it will be wiped.
SecretString MoveToSecret(std::string&& text);

}  // namespace morvantile
