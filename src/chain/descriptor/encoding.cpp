/*
 * Moves a descriptor's strings between UTF-8, their form in memory, and the encoding of the stored
 * text. After a parse, `DescriptorReadHandleEncoding` settles the encoding and decodes the strings
 * in place. In the other direction `DescriptorEncodeStrings` converts them, and may switch the
 * encoding to UTF-8 instead. Both work through `DescriptorString` pointers, so the owner of the
 * strings sees the result without copying it back.
 */
#include "chain/descriptor/encoding.h"

#include "base/log.h"
#include "base/unicode.h"
#include "chain/link/ddb_keys.h"

namespace morvantile {
namespace {

DiskLibError ReportInvalidString(std::string_view context, const DescriptorString& string, UnicodeEncoding encoding) {
    Log("DISKLIB-DSCPTR: %sInvalid %s '%s' for encoding %s.\n", context, string.role,
        Unicode_EscapeBuffer(AsBytes(*string.text)), Unicode_EncodingEnumToName(encoding));
    return DiskLibError::Encoding;
}

bool DescriptorDecodeString(std::string* text, UnicodeEncoding encoding) {
    if (!Unicode_IsBufferValid(AsBytes(*text), encoding)) {
        return false;
    }
    // UTF-8 text is already in its final form once it has passed the check above.
    if (encoding != UnicodeEncoding::Utf8) {
        *text = Unicode_AllocWithLength(AsBytes(*text), encoding);
    }
    return true;
}

// None when the encoding cannot hold the text, or spells it with bytes that would end its line.
std::optional<std::string> DescriptorEncodeString(std::string_view text, UnicodeEncoding encoding) {
    const std::optional<Bytes> encoded = Unicode_EncodeAlloc(text, encoding);
    // The encoded bytes are tested again, because an encoding can bring in bytes that the text did
    // not have. UTF-16 spells 'A' as 0x41 and 0x00, and that zero would end the descriptor.
    if (!encoded || !FitsOneLine(AsText(*encoded))) {
        return std::nullopt;
    }
    return std::string(AsText(*encoded));
}

DiskLibError CheckString(const DescriptorString& string, std::string_view context, UnicodeEncoding encoding) {
    const ByteView bytes = AsBytes(*string.text);
    // This comes before the UTF-8 test, so a string with both faults yields `Inval` and not
    // `Encoding`.
    if (!FitsOneLine(*string.text)) {
        Log("DISKLIB-DSCPTR: %sLine break in %s '%s'.\n", context, string.role, Unicode_EscapeBuffer(bytes));
        return DiskLibError::Inval;
    }
    if (!Unicode_IsBufferValid(bytes, UnicodeEncoding::Utf8)) {
        Log(encoding == UnicodeEncoding::Utf8
                ? "DISKLIB-DSCPTR: '%s' is not in internally used utf-8 encoding.\n"
                : "DISKLIB-DSCPTR: '%s' is not in internally using utf-8 encoding after upgrade.\n",
            Unicode_EscapeBuffer(bytes));
        return ReportInvalidString(context, string, encoding);
    }
    return kSuccess;
}

}  // namespace

// The result points into the arguments. It holds until an optional is reset or the vector of
// extents grows or shrinks.
std::vector<DescriptorString> DescriptorStrings(std::optional<std::string>& parentHint,
                                                std::optional<std::string>& changeTrackPath,
                                                std::vector<DescriptorExtent>& extents) {
    std::vector<DescriptorString> strings;
    if (parentHint) {
        strings.push_back({"parentFileNameHint", &*parentHint});
    }
    if (changeTrackPath) {
        strings.push_back({"change track path", &*changeTrackPath});
    }
    for (DescriptorExtent& extent : extents) {
        strings.push_back({"extentLine", &extent.rest});
    }
    return strings;
}

DiskLibError DescriptorReadHandleEncoding(DescriptorInfo* descriptor) {
    if (!descriptor->encodingInHeader) {
        const std::optional<std::string> name = descriptor->ddb.Get(ddb_key::kEncoding);
        // A text without a tag is taken to be in the encoding of the system that reads it.
        descriptor->encoding = name ? Unicode_EncodingNameToEnum(*name) : Unicode_GetCurrentEncoding();
        if (!Unicode_IsEncodingValid(descriptor->encoding)) {
            Log(name ? "DISKLIB-DSCPTR: %s : Invalid encoding tag in DDB.\n"
                     : "DISKLIB-DSCPTR: %s : Current system encoding not supported.\n",
                __func__);
            return DiskLibError::Encoding;
        }
    }
    // Strings are decoded one by one in place, so after a failure the earlier ones are UTF-8
    // already and the rest are not.
    for (const DescriptorString& string :
         DescriptorStrings(descriptor->parentFileNameHint, descriptor->changeTrackPath, descriptor->extents)) {
        if (!DescriptorDecodeString(string.text, descriptor->encoding)) {
            return ReportInvalidString("Failed to read descriptor: ", string, descriptor->encoding);
        }
    }
    if (!descriptor->encodingInHeader) {
        // Records the encoding that was used, so a descriptor that came without a tag has one from
        // here on.
        descriptor->ddb.Set(ddb_key::kEncoding, Unicode_EncodingEnumToName(descriptor->encoding));
    }
    return kSuccess;
}

DiskLibError DescriptorEncodeStrings(std::span<const DescriptorString> strings, std::string_view context,
                                     UnicodeEncoding* encoding) {
    for (const DescriptorString& string : strings) {
        RETURN_IF_ERROR(CheckString(string, context, *encoding));
    }

    std::vector<std::string> converted;
    // The results wait in `converted` until the last string has passed. If the second of three
    // cannot be encoded, the first is still untouched UTF-8.
    for (const DescriptorString& string : strings) {
        std::optional<std::string> encoded = DescriptorEncodeString(*string.text, *encoding);
        if (!encoded) {
            Log("DISKLIB-DSCPTR: Upgrading encoding to utf-8 for string '%s'.\n", *string.text);
            *encoding = UnicodeEncoding::Utf8;
            // No second pass is needed: `CheckString` has shown that the strings are valid UTF-8
            // and single lines.
            return kSuccess;
        }
        converted.push_back(std::move(*encoded));
    }
    for (size_t i = 0; i < strings.size(); ++i) {
        *strings[i].text = std::move(converted[i]);
    }
    return kSuccess;
}

bool FitsOneLine(std::string_view text) {
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the zero byte in the set; a plain C string would end before it.
    return text.find_first_of("\r\n\0"sv) == std::string_view::npos;
}

}  // namespace morvantile
