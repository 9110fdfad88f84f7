// Lists of messages for the user, each with the arguments that it had when it was raised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/catalogue.h"
#include "base/msg_format.h"

namespace morvantile {

inline constexpr std::string_view kMsgLiteralId = "msg.literal";

struct Message {
    std::string id;
    std::string format;
    std::vector<MsgFmtArg> args;

    // From a catalogue format; one whose arguments cannot be captured is a panic. Plain text is taken literally, under
    // the id "msg.literal".
    static Message Create(std::string_view format, FormatArgs args);

    std::string Text() const;
};

// The newest message comes first.
using MsgList = std::vector<Message>;

void MsgList_VAppend(MsgList* list, std::string_view format, FormatArgs args);

// Puts a message at the head of `list`. Does nothing when `list` is null.
template <typename... Args>
void MsgList_Append(MsgList* list, std::string_view format, const Args&... args) {
    MsgList_VAppend(list, format, {FormatArg(args)...});
}

// Logs "[id] text" for each message, head first.
void MsgList_Log(const MsgList& list);

}  // namespace morvantile
