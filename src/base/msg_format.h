// Captures the arguments of a message so that it can be formatted later, also with a translated format that takes them
// in another order ("%2$s", "%1$d").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "platform/error.h"

namespace morvantile {

// One captured argument. It owns its text.
struct MsgFmtArg {
    enum class Type : int32_t {
        None = 0,
        Int32 = 1,
        Int64 = 2,
        Pointer = 3,
        Double = 5,
        String = 6,
        WideString = 7,
        ErrorString = 9,  // a text from Err_Errno2String
    };

    Type type = Type::None;
    FormatArg number = 0;
    std::optional<std::string> text;  // in UTF-8, also for a wide string; printed in place of `number`
    SystemError error = SystemError::Success;
};

// Captures what `format` names of `args`. Its conversions must all have a position or none, leave no gap, and use
// neither "*" nor "%n"; otherwise `error` says what is wrong.
[[nodiscard]] bool MsgFmt_GetArgs(std::string_view format, FormatArgs args, std::vector<MsgFmtArg>* captured,
                                  std::string* error);

// Nothing when a conversion has no argument of its type or cannot be printed. A catalogue string is printed without its
// id.
std::optional<std::string> MsgFmt_Asprintf(std::string_view format, std::span<const MsgFmtArg> args);

}  // namespace morvantile
