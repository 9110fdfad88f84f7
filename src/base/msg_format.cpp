/*
 * Checks message formats, captures the arguments they name and prints them later. MsgFmt_Parse
 * walks the conversions and hands each one to a visitor: MsgFmt_GetArgs uses it to note the type
 * and precision wanted of each position, then copies the arguments; MsgFmt_Asprintf uses it to
 * match a format against captured arguments before any of them is formatted. Positions count from
 * 1 in both.
 */
#include "base/msg_format.h"

#include <algorithm>

#include "base/catalogue.h"
#include "base/err.h"
#include "base/format_conversion.h"
#include "base/function_ref.h"

namespace morvantile {
namespace {

using Size = FormatConversion::Size;
using Type = MsgFmtArg::Type;

constexpr std::string_view kLetters = "ACEFGSXacdefginopsux";
// The "*" is left out, so a width or precision taken from an argument ends the scan at a character
// that is not in kLetters, and the format is refused.
constexpr std::string_view kModifiers = ".#- +'LlhzZtqjI0123456789";
constexpr int kBadFormatStatus = -2;

// A conversion with its position settled, and the texts by which a refusal names it.
struct Specifier {
    FormatConversion conversion;
    size_t position;
    std::string_view positionText;
    std::string_view text;
    // True when FormatConversion::Parse stopped right after the letter that MsgFmt_Parse found.
    bool wellFormed;
};

// Visits each conversion. False when `visit` is, or when the format is not one that a message may have.
bool MsgFmt_Parse(std::string_view format, FunctionRef<bool(const Specifier&)> visit) {
    // Settled by the first conversion; a later one of the other kind, as in "%1$s %d", makes the
    // format invalid.
    std::optional<bool> positional;
    size_t count = 0;
    for (size_t percent = format.find('%'); percent != std::string_view::npos; percent = format.find('%')) {
        format.remove_prefix(percent + 1);
        if (format.starts_with('%')) {
            format.remove_prefix(1);
            continue;
        }
        std::string_view rest = format;
        const FormatConversion conversion = FormatConversion::Parse(&rest);
        const bool hasPosition = conversion.position != FormatConversion::kNextPosition;
        // For "%2$s" the text here is "2$s": start is 2, letter is 2, the position text is "2" and
        // the conversion text "s".
        const size_t start = hasPosition ? format.find('$') + 1 : 0;
        const size_t letter = format.find_first_not_of(kModifiers, start);
        if (letter == std::string_view::npos || kLetters.find(format[letter]) == std::string_view::npos ||
            positional.value_or(hasPosition) != hasPosition) {
            return false;
        }
        positional = hasPosition;
        if (!visit({conversion, hasPosition ? conversion.position : ++count,
                    format.substr(0, hasPosition ? start - 1 : 0), format.substr(start, letter + 1 - start),
                    rest.size() == format.size() - letter - 1})) {
            return false;
        }
        format.remove_prefix(letter + 1);
    }
    return true;
}

bool IsSixtyFourBits(Size size) {
    return size == Size::LongLong || size == Size::Widest;
}

Type TypeOf(const FormatConversion& conversion) {
    switch (conversion.letter) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': return IsSixtyFourBits(conversion.size) ? Type::Int64 : Type::Int32;
        case 'c':
        case 'C': return Type::Int32;
        case 'p': return Type::Pointer;
        case 's':
            return conversion.size == Size::Long || IsSixtyFourBits(conversion.size) ? Type::WideString : Type::String;
        case 'S': return Type::WideString;
        case 'n': return Type::None;
        default: return Type::Double;
    }
}

bool Suits(const MsgFmtArg& arg, const FormatConversion& conversion) {
    const Type wanted = TypeOf(conversion);
    if (wanted == Type::Int32 && arg.type == Type::Int64) {
        // Long and Native count as Int32 in TypeOf, but may print a captured Int64; a plain "%d"
        // may not.
        return conversion.size == Size::Long || conversion.size == Size::Native;
    }
    return arg.type == wanted || (wanted == Type::String && arg.type == Type::ErrorString);
}

// What the format asks of one position.
struct Request {
    Type type = Type::None;
    // The largest one asked for, or SIZE_MAX once a conversion sets none: "%1$.3s %1$.8s" gives 8.
    size_t precision = 0;
};

// Why `specifier` cannot stand beside what earlier conversions asked of its argument; empty when it can.
std::string Refusal(const Specifier& specifier, Type earlier) {
    const FormatConversion& conversion = specifier.conversion;
    const Type type = TypeOf(conversion);
    std::string reason;
    if (!specifier.wellFormed) {
        reason = Str_Format("bad specifier, status %d", kBadFormatStatus);
    } else if (conversion.letter == 'n') {
        // The letter is in kLetters so that it gets here and is refused with a reason of its own.
        reason = "%n not supported";
    } else if (type == Type::Double && IsSixtyFourBits(conversion.size)) {
        reason = Str_Format("%%%c%c not supported", conversion.letter, conversion.size == Size::Widest ? 'j' : 'L');
    } else if (earlier != Type::None && earlier != type) {
        reason = Str_Format("incompatible specifiers for argument %d, old type %d, new type %d", specifier.position,
                            earlier, type);
    } else {
        return {};
    }
    return Str_Format(R"(MsgFmtGetArg1: %s, pos "%s", type "%s")", reason, specifier.positionText, specifier.text);
}

MsgFmtArg Capture(const Request& request, const FormatArg& arg) {
    MsgFmtArg captured{request.type};
    if (arg.IsNumber() || arg.kind == FormatArg::Kind::Pointer) {
        captured.number = arg;
    } else if (request.type == Type::Pointer) {
        // Asked for with "%p", a string is kept as its address and its text is not copied.
        captured.number = arg.pointer;
    } else {
        captured.text = Str_Format("%.*s", request.precision, arg);
    }
    if (request.type == Type::String && arg.kind == FormatArg::Kind::CString) {
        // Looked up by the caller's own pointer, not by the copy just made.
        if (const auto error = Err_String2Errno(static_cast<const char*>(arg.pointer))) {
            captured.type = Type::ErrorString;
            captured.error = *error;
        }
    }
    return captured;
}

}  // namespace

bool MsgFmt_GetArgs(std::string_view format, FormatArgs args, std::vector<MsgFmtArg>* captured, std::string* error) {
    // One more than there are arguments, for all the positions beyond them.
    std::vector<Request> requests(args.size() + 1);
    size_t highest = 0;
    error->clear();
    const bool parsed = MsgFmt_Parse(format, [&](const Specifier& specifier) {
        highest = std::max(highest, specifier.position);
        // Positions past the arguments share the last slot, whose type stays None. For "%s %s"
        // with one argument, highest is 2 and requests[1] is None, so the loop below reports a gap
        // at position 2 before it could read args[1].
        Request& request = requests[std::min(specifier.position - 1, args.size())];
        *error = Refusal(specifier, request.type);
        if (specifier.position <= args.size()) {
            request = {TypeOf(specifier.conversion),
                       std::max(request.precision, specifier.conversion.precision.value_or(SIZE_MAX))};
        }
        return error->empty();
    });
    if (!parsed) {
        // An empty error means that MsgFmt_Parse itself turned the format down; a refusal by the
        // visitor has set its reason.
        if (error->empty()) {
            *error = "MsgFmt_GetArgs: error in format string";
        }
        return false;
    }

    // Reached only with a valid format, so an earlier failure leaves the caller's list untouched;
    // a gap found below can leave it partly filled.
    captured->clear();
    for (size_t i = 0; i < highest; ++i) {
        if (requests[i].type == Type::None) {
            *error = Str_Format("MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
            return false;
        }
        captured->push_back(Capture(requests[i], args[i]));
    }
    return true;
}

std::optional<std::string> MsgFmt_Asprintf(std::string_view format, std::span<const MsgFmtArg> args) {
    // Captured arguments that the format does not name are no obstacle.
    const bool suited = MsgFmt_Parse(format, [args](const Specifier& specifier) {
        return specifier.wellFormed && specifier.position <= args.size() &&
               Suits(args[specifier.position - 1], specifier.conversion);
    });
    if (!suited) {
        return std::nullopt;
    }
    std::vector<FormatArg> values;
    for (const MsgFmtArg& arg : args) {
        values.push_back(arg.text ? Msg_GetString(*arg.text) : arg.number);
    }
    return Str_Vasprintf(format, FormatArgs(values));
}

}  // namespace morvantile
