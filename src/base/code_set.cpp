#include "base/code_set.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <array>
#include <atomic>

#include "base/encoding.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/status.h"
#include "base/utf8.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

using enum UnicodeEncoding;

constexpr char32_t kMaxLatin1 = 0xFF;
constexpr uint8_t kSingleByteSubstitute = 0x1A;

constinit std::atomic<bool> useIcu = true;

bool IsBuiltIn(UnicodeEncoding encoding) {
    return encoding == Utf8 || encoding == Utf16Le || encoding == Utf16Be || encoding == UsAscii ||
           encoding == Iso8859_1;
}

template <typename Unit>
DecodedCodePoint DecodeUtf16(ByteView input) {
    if (input.size() < sizeof(Unit)) {
        return {std::nullopt, input.size()};
    }
    const char32_t first = LoadRecord<Unit>(input).get();
    if (!U_IS_SURROGATE(first)) {
        return {first, sizeof(Unit)};
    }
    if (U16_IS_LEAD(first) && input.size() >= 2 * sizeof(Unit)) {
        if (const char32_t second = LoadRecord<Unit>(input, sizeof(Unit)).get(); U16_IS_TRAIL(second)) {
            return {U16_GET_SUPPLEMENTARY(first, second), 2 * sizeof(Unit)};
        }
    }
    return {std::nullopt, sizeof(Unit)};
}

DecodedCodePoint Decode(UnicodeEncoding encoding, ByteView input) {
    switch (encoding) {
        case Utf8: return DecodeUtf8(AsText(input));
        case Utf16Le: return DecodeUtf16<LittleEndian<char16_t>>(input);
        case Utf16Be: return DecodeUtf16<BigEndian<char16_t>>(input);
        case UsAscii: return {input[0] <= kMaxAscii ? std::optional<char32_t>(input[0]) : std::nullopt, 1};
        case Iso8859_1: return {input[0], 1};
        default: NOT_REACHED();
    }
}

void Append(Bytes& output, ByteView bytes) {
    for (const uint8_t byte : bytes) {
        output.push_back(byte);
    }
}

template <typename Unit>
void AppendUtf16(Bytes& output, char32_t codePoint) {
    if (codePoint <= kMaxBmpCodePoint) {
        Append(output, BytesOf(Unit(static_cast<char16_t>(codePoint))));
    } else {
        Append(output, BytesOf(Unit(U16_LEAD(codePoint))));
        Append(output, BytesOf(Unit(U16_TRAIL(codePoint))));
    }
}

// False, with nothing appended, when the encoding cannot hold the code point.
bool Encode(UnicodeEncoding encoding, char32_t codePoint, Bytes& output) {
    switch (encoding) {
        case Utf8: Append(output, AsBytes(EncodeUtf8(codePoint))); return true;
        case Utf16Le: AppendUtf16<LittleEndian<char16_t>>(output, codePoint); return true;
        case Utf16Be: AppendUtf16<BigEndian<char16_t>>(output, codePoint); return true;
        case UsAscii:
        case Iso8859_1:
            if (codePoint > (encoding == UsAscii ? kMaxAscii : kMaxLatin1)) {
                return false;
            }
            output.push_back(static_cast<uint8_t>(codePoint));
            return true;
        default: NOT_REACHED();
    }
}

std::optional<Bytes> ConvertBuiltIn(UnicodeEncoding source, ByteView input, UnicodeEncoding target,
                                    ConversionMode mode) {
    Bytes output;
    output.reserve(input.size());
    while (!input.empty()) {
        const auto [codePoint, length] = Decode(source, input);
        input = input.subspan(length);
        if (codePoint && Encode(target, *codePoint, output)) {
            continue;
        }
        if (mode == ConversionMode::Stop) {
            return std::nullopt;
        }
        if (mode == ConversionMode::Substitute && !Encode(target, kReplacementCharacter, output)) {
            output.push_back(kSingleByteSubstitute);
        }
    }
    return output;
}

// Null when ICU has no such set.
icu::LocalUConverterPointer OpenConverter(std::string_view codeSet, ConversionMode mode) {
    if (codeSet.empty()) {
        return icu::LocalUConverterPointer();
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::LocalUConverterPointer converter(ucnv_open(std::string(codeSet).c_str(), &status));
    // A new converter substitutes.
    if (mode != ConversionMode::Substitute) {
        const bool stop = mode == ConversionMode::Stop;
        ucnv_setToUCallBack(converter.getAlias(), stop ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SKIP, nullptr,
                            nullptr, nullptr, &status);
        ucnv_setFromUCallBack(converter.getAlias(), stop ? UCNV_FROM_U_CALLBACK_STOP : UCNV_FROM_U_CALLBACK_SKIP,
                              nullptr, nullptr, nullptr, &status);
    }
    return U_SUCCESS(status) ? std::move(converter) : icu::LocalUConverterPointer();
}

std::optional<Bytes> ConvertWithIcu(std::string_view sourceSet, ByteView input, std::string_view targetSet,
                                    ConversionMode mode) {
    constexpr size_t kPivotUnits = 1024;
    constexpr size_t kChunkSize = 4096;
    const icu::LocalUConverterPointer source = OpenConverter(sourceSet, mode);
    const icu::LocalUConverterPointer target = OpenConverter(targetSet, mode);
    if (source.isNull() || target.isNull() || input.size() > INT32_MAX) {
        return std::nullopt;
    }

    std::array<UChar, kPivotUnits> pivot;
    UChar* pivotRead = pivot.data();
    UChar* pivotWrite = pivot.data();
    const char* read = AsText(input).data();
    const char* const inputEnd = read + input.size();
    Bytes output;
    UErrorCode status = U_BUFFER_OVERFLOW_ERROR;
    while (status == U_BUFFER_OVERFLOW_ERROR) {
        std::array<char, kChunkSize> chunk;
        char* write = chunk.data();
        status = U_ZERO_ERROR;
        ucnv_convertEx(target.getAlias(), source.getAlias(), &write, chunk.data() + chunk.size(), &read, inputEnd,
                       pivot.data(), &pivotRead, &pivotWrite, pivot.data() + pivot.size(), /*reset=*/false,
                       /*flush=*/true, &status);
        output.insert(output.end(), chunk.data(), write);
    }
    return U_SUCCESS(status) ? std::optional(std::move(output)) : std::nullopt;
}

std::optional<std::string> ToUtf8Strictly(UnicodeEncoding source, ByteView input) {
    const std::optional<Bytes> text = ConvertBuiltIn(source, input, Utf8, ConversionMode::Stop);
    return text ? std::optional<std::string>(AsText(*text)) : std::nullopt;
}

}  // namespace

void CodeSet_Init(std::optional<std::string_view> dataDirectory) {
    // ICU's data is shared with the host, so it is never replaced: a package only decides whether ICU is used.
    platform::FileStatus package;
    useIcu = !dataDirectory || (!Failed(platform::GetStatus(std::string(*dataDirectory) + "/icudt44l.dat", &package)) &&
                                package.kind != platform::FileKind::Directory);
    if (!useIcu) {
        Log("CodeSet_Init: no ICU\n");
    }
}

std::optional<Bytes> CodeSet_GenericToGeneric(std::string_view sourceSet, ByteView input, std::string_view targetSet,
                                              ConversionMode mode) {
    if (mode > ConversionMode::Skip) {
        NOT_IMPLEMENTED();
    }
    if (input.empty()) {
        return Bytes();
    }
    const UnicodeEncoding source = Unicode_EncodingNameToEnum(sourceSet);
    const UnicodeEncoding target = Unicode_EncodingNameToEnum(targetSet);
    if (IsBuiltIn(source) && IsBuiltIn(target)) {
        return ConvertBuiltIn(source, input, target, mode);
    }
    if (useIcu) {
        return ConvertWithIcu(sourceSet, input, targetSet, mode);
    }
    if (source == target && source != Unknown) {
        return Bytes(input.begin(), input.end());
    }
    return std::nullopt;
}

std::optional<std::string> CodeSet_Utf16leToUtf8(ByteView input) {
    return ToUtf8Strictly(Utf16Le, input);
}

std::optional<Bytes> CodeSet_Utf8ToUtf16le(std::string_view text) {
    return ConvertBuiltIn(Utf8, AsBytes(text), Utf16Le, ConversionMode::Stop);
}

static_assert(Unicode_GetCurrentEncoding() == Utf8, "the next two functions rely on it");

std::optional<std::string> CodeSet_Utf8ToCurrent(std::string_view text) {
    return ToUtf8Strictly(Utf8, AsBytes(text));
}

std::optional<std::string> CodeSet_Utf16leToCurrent(ByteView input) {
    return ToUtf8Strictly(Utf16Le, input);
}

bool CodeSet_IsValidBuffer(ByteView input, std::string_view codeSet) {
    return CodeSet_GenericToGeneric(codeSet, input, "UTF-8", ConversionMode::Stop).has_value();
}

}  // namespace morvantile
