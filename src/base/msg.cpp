/*
 * Collects messages per thread, then logs them and, if need be, shows them. Msg_VAppend and
 * Msg_AppendMsgList fill the calling thread's list; Msg_Post empties it, logs it under a lock
 * shared by all threads, and asks MsgIsAnswered and the configuration whether the console is
 * needed. Logging comes first, so a message that is not shown still leaves its text in the log.
 */
#include "base/msg.h"

#include <utility>

#include "base/config.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/msg_console.h"
#include "base/strings.h"

namespace morvantile {
namespace {

// Oldest first. A bare pointer, so that a panic in one of the thread's last destructors still finds it usable.
constinit thread_local std::vector<Message>* pending = nullptr;

struct PendingDeleter {
    // The pointer becomes null before the list is freed, so Msg_HasPending cannot read freed
    // memory during thread exit.
    ~PendingDeleter() { delete std::exchange(pending, nullptr); }
};

std::vector<Message>& Pending() {
    if (pending == nullptr) {
        pending = new std::vector<Message>;
        thread_local const PendingDeleter deleter;
    }
    return *pending;
}

std::string_view Title(MsgType type) {
    switch (type) {
        case MsgType::Info:
        case MsgType::Notice: return Msg_GetString(CATALOGUE("msg.msg.info", "Information"));
        case MsgType::Warning: return Msg_GetString(CATALOGUE("msg.msg.warning", "Warning"));
        case MsgType::Error: return Msg_GetString(CATALOGUE("msg.msg.error", "Error"));
        case MsgType::ConfigEditor: return Msg_GetString(CATALOGUE("msg.msg.configEditor", "Configuration editor"));
        case MsgType::HomePageInfo: return Msg_GetString(CATALOGUE("msg.msg.homePageInfo", "Home page information"));
    }
    return "";
}

void LogPost(std::string_view title, const std::vector<Message>& messages) {
    // Keeps the posts of two threads apart in the log.
    static auto& lock = *new MXUserRecLock("msgLock", kRankAboveLeaf);
    const std::lock_guard guard(lock);
    Log("%s:%s%s\n", "Msg_Post", title.empty() ? "" : " ", title);
    MsgList_Log(messages);
    Log("----------------------------------------\n");
}

std::string TextToShow(std::vector<Message> messages) {
    std::string text;
    for (Message& message : messages) {
        for (MsgFmtArg& arg : message.args) {
            // A button id among the arguments becomes the label that the user sees, without its
            // accelerator mark.
            if (arg.text && Msg_GetId(*arg.text).starts_with("button.")) {
                arg.text = Msg_GetButtonText(*arg.text);
            }
        }
        const std::string line = message.Text();
        text += line.ends_with('\n') ? line : line + '\n';
    }
    return text;
}

}  // namespace

std::string Msg_GetButtonText(std::string_view button) {
    std::string text = Msg_LocalizeString(button);
    std::erase(text, '_');
    return text;
}

void Msg_VAppend(std::string_view format, FormatArgs args) {
    Pending().push_back(Message::Create(format, args));
}

void Msg_AppendMsgList(const MsgList& list) {
    // A MsgList has the newest message first, so it is walked backwards: C, B, A is appended as A,
    // B, C.
    Pending().insert(Pending().end(), list.rbegin(), list.rend());
}

bool Msg_HasPending() {
    return pending != nullptr && !pending->empty();
}

void Msg_Post(MsgType type, std::string_view id) {
    // Taken out before logging, so that a message appended meanwhile starts a new list.
    std::vector<Message> messages = std::exchange(Pending(), {});
    LogPost(Title(type), messages);
    if (MsgIsAnswered(kMsgOkButtons, 0, id)) {
        return;
    }
    // An error that is not answered reaches the console even with msg.noOK set; other types then
    // become a warning, or nothing more when msg.noOKnoWarning is set too.
    if (type == MsgType::Error || !Config_GetBool(false, "msg.noOK")) {
        MsgConsole_Post(Title(type), TextToShow(std::move(messages)));
    } else if (!Config_GetBool(false, "msg.noOKnoWarning")) {
        Warning("MSG: %s\n", TextToShow(std::move(messages)));
    }
}

std::optional<size_t> MsgIsAnswered(std::span<const char* const> buttons, size_t defaultIndex, std::string_view id) {
    if (const std::optional<std::string> answer = Config_GetString(std::nullopt, "answer.%s", id)) {
        for (size_t i = 0; i < buttons.size(); ++i) {
            // Both sides lose their "_" and case does not count, so the answer "yes" picks a
            // button labelled "_Yes". An answer that matches no button falls through to
            // msg.autoAnswer.
            if (StrUtil_CaselessEquals(Msg_GetButtonText(*answer), Msg_GetButtonText(buttons[i]))) {
                Log("%s: Using config default '%s' as the answer for '%s'\n", "MsgIsAnswered", *answer, id);
                return i;
            }
        }
    }
    if (Config_GetBool(false, "msg.autoAnswer")) {
        Log("%s: Using builtin default '%s' as the answer for '%s'\n", "MsgIsAnswered",
            Msg_GetString(buttons[defaultIndex]), id);
        return defaultIndex;
    }
    return std::nullopt;
}

}  // namespace morvantile
