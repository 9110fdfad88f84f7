/*
 * Turns the tail of a FLAT extent line into a name, an offset and a device id, and composes that
 * text again. Parsing is a chain over one string view: each Take call cuts what it read off the
 * front, so the calls must run in the order of the fields. A bad field ends the parse through
 * Refuse, which logs the reason and yields nothing.
 */
#include "formats/flat/flat_line.h"

#include <algorithm>

#include "base/escape.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "extent/disk_name.h"
#include "extent/file_extent.h"
#include "platform/drive.h"

namespace morvantile {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kEscape = "|";
// The quote is in the set so that an escaped name or device id adds none for TakeName to mistake
// for the end of a quoted name. The escape byte is there so that one in the text is not read back
// as an escape.
constexpr std::string_view kEscapedBytes = "|\n\" \t";
constexpr std::string_view kDeviceIdKeyword = "partitionUUID";

std::string Escaped(std::string_view text) {
    return Escape_Encode(
        kEscape, [](unsigned char c) { return kEscapedBytes.find(static_cast<char>(c)) != std::string_view::npos; },
        text);
}

// Takes the next unquoted field off `text`; empty when there is none.
std::string TakeField(std::string_view* text) {
    text->remove_prefix(std::min(text->find_first_not_of(kBlanks), text->size()));
    const std::string_view field = text->substr(0, text->find_first_of(kBlanks));
    text->remove_prefix(field.size());
    return Escape_Decode(kEscape.front(), field);
}

// Nothing when a quote is left open.
std::optional<std::string> TakeName(std::string_view* text) {
    // The search runs from the end because a name may itself hold quotes: with "a"b" 63 the text
    // left over is the 63.
    const size_t lastQuote = text->rfind('"');
    if (lastQuote == std::string_view::npos) {
        return TakeField(text);
    }
    std::optional<std::string> name(ExtentLineQuotedName(*text));
    text->remove_prefix(lastQuote + 1);
    return name;
}

std::nullopt_t Refuse(std::string_view reason) {
    Log("DISKLIB-FLAT  : %s: %s\n", "FlatExtentParseExtentLine", reason);
    return std::nullopt;
}

}  // namespace

std::optional<FlatLine> FlatExtentParseExtentLine(std::string_view text, std::string_view directory, OpenFlags flags) {
    const std::optional<std::string> name = TakeName(&text);
    if (!name) {
        return Refuse("Missing double-quote after file path");
    }
    if (name->empty()) {
        return Refuse("Missing file path");
    }
    const std::string offsetText = TakeField(&text);
    if (offsetText.empty()) {
        return Refuse("Missing offset");
    }
    const auto offset = StrUtil_ParseNumber<uint64_t>(offsetText);
    // The length is tested rather than the value, since an offset of 0 is valid.
    if (offset.length == 0) {
        return Refuse("Invalid offset");
    }
    FlatLine line{.name = DiskLibResolveStoredName(directory, *name), .offset = offset.value};
    // Any other third field, or none, ends the parse here with the rest unread.
    if (TakeField(&text) != kDeviceIdKeyword) {
        return line;
    }

    line.deviceId = TakeField(&text);
    if (line.deviceId.empty()) {
        return Refuse("Missing partition UUID");
    }
    if (!flags.Has(OpenFlag::NoIO)) {
        std::optional<std::string> drive = platform::FindDriveByUniqueId(line.deviceId);
        if (!drive) {
            Log("DISKLIB-FLAT  : Failed to convert UUID path %s to \\\\.\\PhysicalDriveX format\n", line.deviceId);
            return Refuse("Failed to convert UUID path to \\\\.\\PhysicalDriveX format");
        }
        line.name = std::move(*drive);
    }
    return line;
}

std::string FlatExtentComposeLine(const FlatLine& line) {
    // A line break inside quotes would split the extent line, so such a name is written escaped
    // and unquoted, and TakeName reads it back through TakeField.
    const bool quotable = line.name.find('\n') == std::string::npos;
    const std::string name = quotable ? Str_Format("\"%s\"", line.name) : Escaped(line.name);
    if (line.deviceId.empty()) {
        return Str_Format("%s %I64u", name, line.offset);
    }
    return Str_Format("%s %I64u %s %s", name, line.offset, kDeviceIdKeyword, Escaped(line.deviceId));
}

}  // namespace morvantile
