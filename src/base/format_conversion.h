// The syntax of one conversion in a format, shared by the print engine and the capture of message arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace morvantile {

struct FormatConversion {
    enum class Size { Default, Char, Short, Long, LongLong, Native, Widest };

    // Positions count from 1.
    static constexpr size_t kNextPosition = 0;

    size_t position = kNextPosition;
    bool leftAdjust = false;
    bool alternate = false;
    bool zeroPad = false;
    char positiveSign = '\0';  // '+', ' ' or none
    size_t width = 0;
    std::optional<size_t> precision;
    // For "*" and "*n$", the position of the argument that gives the number.
    std::optional<size_t> widthPosition;
    std::optional<size_t> precisionPosition;
    Size size = Size::Default;
    char letter = '\0';  // none when the format ended first

    // Reads the conversion that follows a "%", and moves `text` past it.
    static FormatConversion Parse(std::string_view* text);
};

}  // namespace morvantile
