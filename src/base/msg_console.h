// Shows messages to a user at a terminal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvantile {

// Writes to standard error.
void MsgConsole_Post(std::string_view title, std::string_view text);

// These ask on standard output until standard input gives the number of a choice; nothing when the input ends first.
std::optional<size_t> MsgConsole_Question(std::span<const char* const> choices, std::string_view text);
// The choices are OK and, if `mayCancel`, Cancel.
std::optional<size_t> MsgConsole_Hint(bool mayCancel, std::string_view text);

// One line on standard output that is written over as the work goes on.
class MsgConsoleProgress {
public:
    // A negative `percent` starts the line with `text`; one above 100 ends it.
    void Update(std::string_view text, int percent);

private:
    std::string text_;
};

}  // namespace morvantile
