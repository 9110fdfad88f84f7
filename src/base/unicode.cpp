#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <mutex>

#include "base/code_set.h"
#include "base/escape.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace morvantile {
namespace {

using enum UnicodeEncoding;

// A byte that is not valid UTF-8 stands as this value plus its own.
constexpr char32_t kInvalidByteBase = kMaxCodePoint + 1;

// Takes the first code point off a text that is not empty.
char32_t TakeCodePoint(std::string_view& text) {
    const auto [value, length] = DecodeUtf8(text);
    const char32_t codePoint = value.value_or(kInvalidByteBase + static_cast<uint8_t>(text.front()));
    text.remove_prefix(value ? length : 1);
    return codePoint;
}

std::u32string CodePoints(std::string_view text) {
    std::u32string codePoints;
    while (!text.empty()) {
        codePoints += TakeCodePoint(text);
    }
    return codePoints;
}

// What follows the first `count` code points.
std::string_view SkipCodePoints(std::string_view text, size_t count) {
    for (; count > 0 && !text.empty(); --count) {
        TakeCodePoint(text);
    }
    return text;
}

bool IsInFoldingRepertoire(UChar32 codePoint) {
    constexpr uint8_t kMajorVersion = 5;
    UVersionInfo age;
    u_charAge(codePoint, age);
    return U_IS_BMP(codePoint) && (age[0] < kMajorVersion || (age[0] == kMajorVersion && age[1] == 0));
}

// Names that compare equal today must do so after the system's Unicode tables have grown.
char32_t Fold(char32_t codePoint) {
    if (codePoint > kMaxBmpCodePoint) {
        return codePoint;
    }
    const auto original = static_cast<UChar32>(codePoint);
    const UChar32 folded = u_foldCase(original, U_FOLD_CASE_DEFAULT);
    const bool applies = folded != original && IsInFoldingRepertoire(original) && IsInFoldingRepertoire(folded);
    return applies ? static_cast<char32_t>(folded) : codePoint;
}

std::optional<size_t> FindInRange(const UnicodeRange& range, const UnicodeRange& sought, bool last) {
    const std::u32string text = CodePoints(Unicode_Substr(range));
    const std::u32string pattern = CodePoints(Unicode_Substr(sought));
    const size_t index = last && !pattern.empty() ? text.rfind(pattern) : text.find(pattern);
    if (index == std::u32string::npos) {
        return std::nullopt;
    }
    return CodePoints(Unicode_Substr({range.text, 0, range.start})).size() + index;
}

size_t UnitSize(UnicodeEncoding encoding) {
    switch (encoding) {
        case Utf16Le:
        case Utf16Be:
        case Utf16: return sizeof(char16_t);
        case Utf32Le:
        case Utf32Be:
        case Utf32: return sizeof(char32_t);
        default: return sizeof(char);
    }
}

// The empty name, which no converter answers to, for a number that is not in the table.
std::string_view CodeSetName(UnicodeEncoding encoding) {
    const char* name = Unicode_EncodingEnumToName(encoding);
    return name != nullptr ? name : "";
}

// How much of `bytes`, which were cut from a longer text, holds whole characters.
size_t WholeCharacters(ByteView bytes, UnicodeEncoding encoding) {
    using Unit = LittleEndian<char16_t>;
    if (encoding == Utf8) {
        return Str_Utf8Boundary(AsText(bytes));
    }
    if (encoding != Utf16Le) {
        return bytes.size();
    }
    const size_t length = bytes.size() - bytes.size() % sizeof(Unit);
    const bool cutsPair = length > 0 && U16_IS_LEAD(char32_t{LoadRecord<Unit>(bytes, length - sizeof(Unit))});
    return cutsPair ? length - sizeof(Unit) : length;
}

}  // namespace

void Unicode_Init() {
    static constinit std::once_flag once;
    std::call_once(once, [] { CodeSet_Init(); });
}

ByteView Unicode_UpToTerminator(ByteView bytes, UnicodeEncoding encoding) {
    const size_t unit = UnitSize(encoding);
    for (size_t offset = 0; offset + unit <= bytes.size(); offset += unit) {
        if (std::ranges::all_of(bytes.subspan(offset, unit), [](uint8_t byte) { return byte == 0; })) {
            return bytes.first(offset);
        }
    }
    return bytes;
}

std::string Unicode_AllocWithLength(ByteView bytes, UnicodeEncoding encoding) {
    const std::string_view codeSet = CodeSetName(encoding);
    const std::optional<Bytes> text = CodeSet_GenericToGeneric(codeSet, bytes, "UTF-8", ConversionMode::Substitute);
    if (!text) {
        Log("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n", "Unicode_AllocWithLength",
            Unicode_EscapeBuffer(bytes), codeSet);
        PANIC();
    }
    return std::string(AsText(Unicode_UpToTerminator(*text, Utf8)));
}

std::optional<Bytes> Unicode_EncodeAlloc(std::string_view text, UnicodeEncoding encoding) {
    if (Unicode_ResolveEncoding(encoding) == Utf8) {
        return Bytes(text.begin(), text.end());
    }
    return CodeSet_GenericToGeneric("UTF-8", AsBytes(text), CodeSetName(encoding), ConversionMode::Stop);
}

bool Unicode_CanEncode(std::string_view text, UnicodeEncoding encoding) {
    return Unicode_EncodeAlloc(text, encoding).has_value();
}

bool Unicode_CopyBytes(MutableByteView destination, std::string_view text, UnicodeEncoding encoding, size_t* length) {
    encoding = Unicode_ResolveEncoding(encoding);
    const size_t terminatorSize = encoding == Utf16Le ? sizeof(char16_t) : sizeof(char);
    VERIFY(destination.size() >= terminatorSize);
    const std::optional<Bytes> encoded = Unicode_EncodeAlloc(text, encoding);
    if (!encoded) {
        *length = 0;
        return false;
    }
    const size_t room = destination.size() - terminatorSize;
    const bool fits = encoded->size() <= room;
    *length = fits ? encoded->size() : WholeCharacters(ByteView(*encoded).first(room), encoding);
    std::fill_n(std::copy_n(encoded->begin(), *length, destination.begin()), terminatorSize, uint8_t{0});
    return fits;
}

bool Unicode_IsBufferValid(ByteView bytes, UnicodeEncoding encoding) {
    return CodeSet_IsValidBuffer(bytes, CodeSetName(encoding));
}

std::string Unicode_EscapeBuffer(ByteView bytes) {
    return Escape_Encode(
        "\\x", [](unsigned char c) { return c < ' ' || c > '~' || c == '\\'; }, AsText(bytes));
}

std::optional<size_t> Unicode_LengthInCodePoints(std::string_view text) {
    size_t count = 0;
    for (; !text.empty(); ++count) {
        if (TakeCodePoint(text) >= kInvalidByteBase) {
            return std::nullopt;
        }
    }
    return count;
}

std::string_view Unicode_Substr(const UnicodeRange& range) {
    const std::string_view rest = SkipCodePoints(range.text, range.start);
    return rest.substr(0, rest.size() - SkipCodePoints(rest, range.length).size());
}

std::optional<size_t> Unicode_FindSubstrInRange(const UnicodeRange& range, const UnicodeRange& sought) {
    return FindInRange(range, sought, /*last=*/false);
}

std::optional<size_t> Unicode_FindLastSubstrInRange(const UnicodeRange& range, const UnicodeRange& sought) {
    return FindInRange(range, sought, /*last=*/true);
}

int Unicode_CompareRange(const UnicodeRange& a, const UnicodeRange& b, bool ignoreCase) {
    std::u32string first = CodePoints(Unicode_Substr(a));
    std::u32string second = CodePoints(Unicode_Substr(b));
    if (ignoreCase) {
        std::ranges::transform(first, first.begin(), Fold);
        std::ranges::transform(second, second.begin(), Fold);
    }
    return std::clamp(first.compare(second), -1, 1);
}

std::string Unicode_ReplaceRange(const UnicodeRange& range, const UnicodeRange& replacement) {
    const std::string_view replaced = Unicode_Substr(range);
    const auto offset = static_cast<size_t>(replaced.data() - range.text.data());
    return std::string(range.text).replace(offset, replaced.size(), Unicode_Substr(replacement));
}

std::string Unicode_FoldCase(std::string_view text) {
    std::string folded;
    while (!text.empty()) {
        const char32_t codePoint = TakeCodePoint(text);
        if (codePoint >= kInvalidByteBase) {
            folded += static_cast<char>(codePoint - kInvalidByteBase);
        } else {
            folded += EncodeUtf8(Fold(codePoint));
        }
    }
    return folded;
}

}  // namespace morvantile
