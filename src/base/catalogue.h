// Catalogue strings: an English text tagged with the id under which a translation would be found. No catalogue is ever
// loaded, so the English text is the one that is shown.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

// CATALOGUE("msg.module.name", "English text") is one string literal.
#define CATALOGUE(id, text) "@&!*@*@(" id ")" text

namespace morvantile {

bool Msg_IsCatalogueString(std::string_view text);

// Empty for plain text.
std::string_view Msg_GetId(std::string_view text);

// The text to show: the end of a catalogue string, or all of a plain text.
std::string_view Msg_GetString(std::string_view text);
const char* Msg_GetString(const char* text);

inline std::string Msg_LocalizeString(std::string_view text) {
    return std::string(Msg_GetString(text));
}

template <typename... Args>
std::string Msg_Format(std::string_view format, const Args&... args) {
    return Str_Format(Msg_GetString(format), args...);
}

}  // namespace morvantile
