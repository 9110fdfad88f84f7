/*
 * Talks to a user through the standard streams: posts go to standard error, questions and progress
 * to standard output. Both kinds of question share Ask, which returns the index of the chosen
 * entry.
 */
#include "base/msg_console.h"

#include "base/msg.h"
#include "base/product_state.h"
#include "base/strings.h"
#include "platform/console.h"

namespace morvantile {
namespace {

template <typename... Args>
void Print(std::string_view format, const Args&... args) {
    platform::WriteStandardOutput(Msg_Format(format, args...));
}

std::optional<size_t> Ask(std::string_view title, std::string_view text, std::span<const char* const> choices) {
    Print("\n\n%s %s:\n%s\n", ProductState_GetName(), Msg_GetString(title), text);
    for (size_t i = 0; i < choices.size(); ++i) {
        Print("%d) %s\n", i, Msg_GetButtonText(choices[i]));
    }
    for (;;) {
        Print(CATALOGUE("msg.msg.chooseNumber", "Select a number from 0-%d: "), choices.size() - 1);
        const std::optional<std::string> line = platform::ReadStandardInputLine();
        Print("\n");
        // Without this exit, an input that has ended would make the loop ask for ever.
        if (!line) {
            return std::nullopt;
        }
        std::string_view rest = *line;
        const std::optional<uint32_t> choice = StrUtil_ParseNextUint(&rest);
        // Only blanks may follow the number: "1 " is taken, while "1 x" asks again.
        if (choice && *choice < choices.size() && rest.find_first_not_of(" \t\r") == std::string_view::npos) {
            return *choice;
        }
    }
}

}  // namespace

void MsgConsole_Post(std::string_view title, std::string_view text) {
    platform::WriteStandardError(Str_Format("%s %s:\n%s", ProductState_GetName(), title, text));
}

std::optional<size_t> MsgConsole_Question(std::span<const char* const> choices, std::string_view text) {
    return Ask(CATALOGUE("msg.msg.question", "Question"), text, choices);
}

std::optional<size_t> MsgConsole_Hint(bool mayCancel, std::string_view text) {
    // OK stands first in the array, so it is index 0 with or without Cancel.
    return Ask(CATALOGUE("msg.msg.hint", "Hint"), text, std::span(kMsgOkCancelButtons).first(mayCancel ? 2 : 1));
}

void MsgConsoleProgress::Update(std::string_view text, int percent) {
    constexpr int kLineWidth = 79;
    constexpr int kTextWidth = 64;
    constexpr int kComplete = 100;

    if (percent < 0) {
        text_ = text;
    }
    // Padding to 79 characters wipes what a longer text left behind. A text cut to 64 leaves room
    // for the percentage: 64 + 7 for " (100%)" is 71.
    Print("\r%-*.*s", kLineWidth, kLineWidth, Str_Format("%.*s (%d%%)", kTextWidth, text_, percent));
    if (percent > kComplete) {
        Print("\n");
    }
}

}  // namespace morvantile
