#include "storage/objlib/obj_desc_file.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/status.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "file/file_stream.h"
#include "storage/objlib/obj_desc.h"

namespace morvantile {
namespace {

constexpr int32_t kVersion = 1;
constexpr size_t kMaxLineLength = 8192;
// The code is that of "argument list too long".
constexpr ObjLibError kLineTooLong = ObjLibError::WithCode(ObjLibErrorClass::System, 7);

// Takes a line apart from the front. After one step has failed, all the later ones do.
class Scanner {
public:
    explicit Scanner(std::string_view line) : rest_(line) {}

    // A blank in `pattern` stands for any run of white space, or none.
    Scanner& Expect(std::string_view pattern) {
        for (const char c : pattern) {
            if (c == ' ') {
                while (!rest_.empty() && IsAsciiSpace(rest_.front())) {
                    rest_.remove_prefix(1);
                }
            } else {
                rest_ = rest_.starts_with(c) ? rest_.substr(1) : std::string_view();
            }
        }
        return *this;
    }

    // At least one character, up to `stop` or the end of the line.
    std::optional<std::string_view> Until(char stop) {
        const std::string_view text = rest_.substr(0, rest_.find(stop));
        rest_ = text.empty() ? text : rest_.substr(text.size());
        return text.empty() ? std::nullopt : std::optional(text);
    }

    std::optional<int32_t> Number() const {
        const ParsedNumber<int32_t> number = StrUtil_ParseNumber<int32_t>(rest_);
        return number.length == 0 ? std::nullopt : std::optional(number.value);
    }

private:
    std::string_view rest_;
};

std::optional<int32_t> ScanVersion(std::string_view line) {
    const std::optional<int32_t> quoted = Scanner(line).Expect("version = \"").Number();
    return quoted ? quoted : Scanner(line).Expect("version = ").Number();
}

// Keeps the first value that is found.
bool ScanField(std::string_view line, std::string_view name, std::optional<std::string>* field) {
    const std::optional<std::string_view> value = Scanner(line).Expect(name).Expect(" = \"").Until('"');
    if (value && !*field) {
        *field = Unicode_AllocWithLength(AsBytes(*value), UnicodeEncoding::Current);
    }
    return value.has_value();
}

bool ScanProperty(std::string_view line, bool quotedKey, DDB* properties) {
    const std::string_view quote = quotedKey ? "\"" : "";
    Scanner scanner(line);
    const std::optional<std::string_view> key = scanner.Expect(quote).Until(quotedKey ? '"' : ' ');
    const std::optional<std::string_view> value = scanner.Expect(quote).Expect(" = \"").Until('"');
    if (key && value) {
        properties->Set(*key, *value);
    }
    return key && value;
}

struct Fields {
    std::optional<std::string> objectId;
    std::optional<std::string> className;
    DDB properties;
};

ObjLibError ScanLine(std::string_view line, Fields* fields) {
    if (line.starts_with('#') || line.find_first_not_of(" \t") == std::string_view::npos) {
        return {};
    }
    if (const std::optional<int32_t> version = ScanVersion(line)) {
        if (*version != kVersion) {
            Log("OBJDESC-LIB :  Invalid version in descriptor %d.\n", *version);
            return ObjLibErrorClass::Invalid;
        }
        return {};
    }
    if (ScanField(line, "objectID", &fields->objectId) || ScanField(line, "object.class", &fields->className) ||
        ScanProperty(line, false, &fields->properties) || ScanProperty(line, true, &fields->properties)) {
        return {};
    }
    Log("OBJDESC-LIB :  Invalid content in descriptor %s.\n", line);
    return ObjLibErrorClass::Invalid;
}

// A line that is too long ends the text. A failure of the file is an error, though: a descriptor that is taken for
// invalid may be deleted.
ObjLibError ScanLines(FileStream& stream, Fields* fields) {
    std::string line;
    ReadLineResult result = ReadLineResult::Line;
    while ((result = Util_ReadLine(stream, kMaxLineLength, &line)) == ReadLineResult::Line) {
        RETURN_IF_ERROR(ScanLine(line, fields));
    }
    const bool fileFailed = result == ReadLineResult::Error && platform::LastError() != SystemError::InsufficientBuffer;
    return fileFailed ? ObjLib_LastFailure() : ObjLibError();
}

bool Append(const std::string& line, std::string* text) {
    if (line.size() > kMaxLineLength) {
        Log("OBJDESC-LIB :  Descriptor maximum line limit exceeded %s:%zd (%d).\n", line, line.size(), kMaxLineLength);
        return false;
    }
    *text += line;
    return true;
}

}  // namespace

ObjLibError ObjDescLibRead(const std::string& path, ObjDescriptor* descriptor) {
    std::optional<FileStream> stream = Posix_Fopen(path, "r");
    if (!stream) {
        // Callers know one error for a missing descriptor, whether or not its directory is there.
        return platform::LastError() == SystemError::PathNotFound
                   ? ObjLib_MakeErrorFromSystem(SystemError::FileNotFound)
                   : ObjLib_LastFailure();
    }
    Fields fields;
    RETURN_IF_ERROR(ScanLines(*stream, &fields));
    if (!fields.objectId) {
        Log("OBJDESC-LIB :  Invalid descriptor, no Object ID \n");
        return ObjLibErrorClass::Invalid;
    }
    *descriptor = {
        .objectId = std::move(*fields.objectId),
        .objClass = fields.className ? ObjLib_StringToObjClass(*fields.className) : ObjDescLib_GetClassFromPath(path),
        .properties = std::move(fields.properties)};
    return {};
}

ObjLibError ObjDescLibCompose(const ObjDescriptor& descriptor, std::string* text) {
    text->clear();
    bool fits =
        Append(Str_Format("# Object DescriptorFile\nversion = \"%d\"\n\nobjectID = \"%s\"\nobject.class = \"%s\"\n\n",
                          kVersion, descriptor.objectId, ObjLib_ObjClassToString(descriptor.objClass)),
               text);
    for (const auto& [key, value] : descriptor.properties) {
        fits = Append(Str_Format("%s = \"%s\"\n", key, value), text) && fits;
    }
    return fits ? ObjLibError() : kLineTooLong;
}

}  // namespace morvantile
