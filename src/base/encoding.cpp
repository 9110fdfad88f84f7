#include "base/encoding.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <string>

#include "base/encoding_table.h"
#include "base/function_ref.h"
#include "base/log.h"
#include "base/strings.h"

namespace morvantile {
namespace {

const EncodingRow* FindRow(FunctionRef<bool(const EncodingRow&)> matches) {
    const auto table = EncodingTable();
    const auto row = std::ranges::find_if(table, matches);
    return row != table.end() ? &*row : nullptr;
}

const EncodingRow* FindRowWithName(FunctionRef<bool(std::string_view)> matches) {
    return FindRow([&](const EncodingRow& row) {
        for (std::string_view rest = row.aliases; !rest.empty();) {
            const std::string_view alias = rest.substr(0, rest.find(' '));
            if (matches(alias)) {
                return true;
            }
            rest.remove_prefix(std::min(alias.size() + 1, rest.size()));
        }
        return matches(row.preferredName);
    });
}

const EncodingRow* FindByCodePage(std::string_view name) {
    if (!name.starts_with("windows-") && !name.starts_with("Windows-")) {
        return nullptr;
    }
    const std::string_view digits = name.substr(name.find('-') + 1);
    const uint32_t codePage = StrUtil_ParseNumber<uint32_t>(digits).value;
    if (codePage == 0 || !std::ranges::all_of(digits, IsAsciiDigit)) {
        return nullptr;
    }
    return FindRow([&](const EncodingRow& row) { return row.codePage == codePage; });
}

const EncodingRow* FindByExactName(std::string_view name) {
    return FindRowWithName([&](std::string_view candidate) { return candidate == name; });
}

// "ISO_8859-1" becomes "iso88591".
std::string Normalized(std::string_view name) {
    std::string normalized = StrUtil_ToLower(name);
    std::erase_if(normalized, [](char c) { return !IsAsciiLetter(c) && !IsAsciiDigit(c); });
    return normalized;
}

const EncodingRow* FindByNormalizedName(std::string_view name) {
    const std::string normalized = Normalized(name);
    return FindRowWithName([&](std::string_view candidate) { return Normalized(candidate) == normalized; });
}

// The name of the converter that ICU takes `name` to mean; empty when there is none.
std::string_view IcuConverterName(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    const char* converter = ucnv_getAlias(name, 0, &status);
    return U_SUCCESS(status) && converter != nullptr ? converter : "";
}

// This comes last because ICU gives several rows the same converter.
const EncodingRow* FindByIcuAlias(std::string_view name) {
    const std::string_view converter = IcuConverterName(Normalized(name).c_str());
    if (converter.empty()) {
        return nullptr;
    }
    return FindRow([&](const EncodingRow& row) { return IcuConverterName(row.preferredName) == converter; });
}

const EncodingRow* UnicodeIANALookup(std::string_view name) {
    for (const auto find : {FindByCodePage, FindByExactName, FindByNormalizedName, FindByIcuAlias}) {
        if (const EncodingRow* row = find(name)) {
            return row;
        }
    }
    return nullptr;
}

}  // namespace

UnicodeEncoding Unicode_EncodingNameToEnum(std::string_view name, std::optional<std::string_view> loggedAs) {
    const EncodingRow* row = UnicodeIANALookup(name);
    if (row == nullptr) {
        Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", loggedAs.value_or(name));
    }
    return row != nullptr && row->supported ? UnicodeEncoding{row->encoding} : UnicodeEncoding::Unknown;
}

const char* Unicode_EncodingEnumToName(UnicodeEncoding encoding) {
    const auto number = static_cast<int32_t>(Unicode_ResolveEncoding(encoding));
    const EncodingRow* found = FindRow([&](const EncodingRow& row) { return row.encoding == number; });
    if (found == nullptr) {
        Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", number);
        return nullptr;
    }
    return found->preferredName;
}

}  // namespace morvantile
