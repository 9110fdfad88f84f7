/*
 * Turns a format and its arguments into a Message that owns its format and texts, so that it can
 * be printed after the originals are gone. Create localizes the format before capturing, and Text
 * prints with that same stored format.
 */
#include "base/msg_list.h"

#include "base/log.h"
#include "base/panic.h"

namespace morvantile {

Message Message::Create(std::string_view format, FormatArgs args) {
    if (!Msg_IsCatalogueString(format)) {
        // Going through "%s" keeps a percent sign in plain text, as in "50% done", from being read
        // as a conversion.
        return {std::string(kMsgLiteralId), "%s", {{.type = MsgFmtArg::Type::String, .text = std::string(format)}}};
    }
    Message message{std::string(Msg_GetId(format)), Msg_LocalizeString(format)};
    if (std::string error; !MsgFmt_GetArgs(message.format, args, &message.args, &error)) {
        Log("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, format);
        PANIC();
    }
    return message;
}

std::string Message::Text() const {
    std::optional<std::string> text = MsgFmt_Asprintf(format, args);
    VERIFY(text);
    return std::move(*text);
}

void MsgList_VAppend(MsgList* list, std::string_view format, FormatArgs args) {
    if (list != nullptr) {
        list->insert(list->begin(), Message::Create(format, args));
    }
}

void MsgList_Log(const MsgList& list) {
    for (const Message& message : list) {
        const std::string text = message.Text();
        Log("[%s] %s%s", message.id, text, text.ends_with('\n') ? "" : "\n");
    }
}

}  // namespace morvantile
