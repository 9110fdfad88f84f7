// The calling thread's pending messages, and showing them to the user.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/msg_list.h"

namespace morvantile {

enum class MsgType { Info = 0, Notice = 1, Warning = 2, Error = 3, ConfigEditor = 4, HomePageInfo = 8 };

// Sets of buttons. An "_" marks the keyboard accelerator.
inline constexpr const char* kMsgButtonOk = CATALOGUE("button.ok", "OK");
inline constexpr const char* kMsgButtonCancel = CATALOGUE("button.cancel", "Cancel");
inline constexpr const char* kMsgButtonRetry = CATALOGUE("button.retry", "_Retry");
inline constexpr const char* kMsgYesNoButtons[] = {CATALOGUE("button.yes", "_Yes"), CATALOGUE("button.no", "_No")};
inline constexpr const char* kMsgOkButtons[] = {kMsgButtonOk};
inline constexpr const char* kMsgRetryCancelButtons[] = {kMsgButtonRetry, kMsgButtonCancel};
inline constexpr const char* kMsgOkCancelButtons[] = {kMsgButtonOk, kMsgButtonCancel};
inline constexpr const char* kMsgRetryAbortButtons[] = {kMsgButtonRetry, CATALOGUE("button.abort", "Cancel")};

// The text of a button as it is shown and compared, without the "_".
std::string Msg_GetButtonText(std::string_view button);

void Msg_VAppend(std::string_view format, FormatArgs args);

template <typename... Args>
void Msg_Append(std::string_view format, const Args&... args) {
    Msg_VAppend(format, {FormatArg(args)...});
}

// Appends copies of the messages, the oldest first.
void Msg_AppendMsgList(const MsgList& list);

bool Msg_HasPending();

// Logs the pending messages, shows them on standard error and forgets them.
void Msg_Post(MsgType type, std::string_view id);

template <typename... Args>
void Msg_AppendAndPost(MsgType type, std::string_view format, const Args&... args) {
    Msg_Append(format, args...);
    Msg_Post(type, Msg_IsCatalogueString(format) ? Msg_GetId(format) : kMsgLiteralId);
}

// The index of the button with which the configuration answers message `id`, if it does.
std::optional<size_t> MsgIsAnswered(std::span<const char* const> buttons, size_t defaultIndex, std::string_view id);

}  // namespace morvantile
