#include "base/catalogue.h"

namespace morvantile {
namespace {

constexpr std::string_view kPrefix = "@&!*@*@(";

}  // namespace

bool Msg_IsCatalogueString(std::string_view text) {
    return text.starts_with(kPrefix) && text.find(')') != std::string_view::npos;
}

std::string_view Msg_GetId(std::string_view text) {
    return Msg_IsCatalogueString(text) ? text.substr(kPrefix.size(), text.find(')') - kPrefix.size()) : "";
}

std::string_view Msg_GetString(std::string_view text) {
    return Msg_IsCatalogueString(text) ? text.substr(text.find(')') + 1) : text;
}

const char* Msg_GetString(const char* text) {
    return Msg_GetString(std::string_view(text)).data();
}

}  // namespace morvantile
