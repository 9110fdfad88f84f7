#include "base/log.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/bytes.h"
#include "base/lock.h"
#include "base/log_output.h"
#include "base/log_ring.h"
#include "base/memory.h"
#include "base/strings.h"
#include "base/thread_identity.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/local_time.h"

namespace morvantile {
namespace {

constexpr MXUserRank kLogLockRank = 0xFF000002;
constexpr size_t kMaxOutputs = 10;
constexpr size_t kShortTextSize = 320;
constexpr size_t kLongTextSize = 32768;

// The outputs and the lines that wait for them. It is its own lock, which guards all of it.
struct LogState {
    void lock() {
        mutex.lock();
        ++depth;
    }

    void unlock() {
        --depth;
        mutex.unlock();
    }

    MXUserLogLock mutex{Str_Format("logLock_%p", this), kLogLockRank};
    int depth = 0;
    std::vector<std::shared_ptr<LogOutput>> outputs;
    LogRing ring;
    bool lineIsOpen = false;  // the last text did not end with "\n"
    std::optional<LogProductInfo> product;
};

LogState& State() {
    static auto& state = *new LogState;
    return state;
}

// The lines of a thread that holds one of the library's locks, which wait for it to hold none.
struct HeldLine {
    LogLineHeader header;
    std::string text;
};

struct HeldLines {
    int locks = 0;
    std::vector<HeldLine> lines;
    size_t next = 0;  // the oldest line of `lines` not yet handed out
    size_t bytes = 0;
    uint64_t dropped = 0;

    bool empty() const { return next == lines.size() && dropped == 0; }
};

constexpr size_t kMaxHeldBytes = 1024 * 1024;

constinit thread_local HeldLines held;
constinit std::atomic<bool> holdingStopped = false;

class CustomOutput final : public LogOutput {
public:
    CustomOutput(LogCallback callback, LogLevel level)
        : LogOutput(Kind::Custom, "custom", level), callback_(callback) {}

    void Emit(const LogLineHeader& header, bool /*startsLine*/, std::string_view text) override {
        State().unlock();
        callback_(LogLevel{header.level}, text.data());
        State().lock();
    }

private:
    LogCallback callback_;
};

bool IsInRange(LogLevel level) {
    return level >= LogLevel::Panic && level <= LogLevel::MostDetailed;
}

LogLevel KnownLevel(LogLevel level) {
    using enum LogLevel;
    constexpr LogLevel kBelowDebug[] = {Panic, Error, Warning, Audit, Info, Verbose, Trivia};
    return IsInRange(level) && (level >= Debug || std::ranges::count(kBelowDebug, level) != 0) ? level : Info;
}

struct Destinations {
    bool outputs;
    bool standardError;
};

Destinations DestinationsOf(LogLevel level) {
    const std::lock_guard guard(State());
    const auto& outputs = State().outputs;
    if (outputs.empty() || level == LogLevel::Audit) {
        return {level <= LogLevel::Info, false};
    }
    return {std::ranges::any_of(outputs, [level](const auto& output) { return level <= output->level(); }),
            level <= outputs.front()->standardErrorLevel()};
}

// A formatted text with a NUL behind it. It lies on the stack unless it is long.
class LogText {
public:
    LogText(std::string_view format, FormatArgs args) {
        int length = Str_Vsnprintf(buffer_, format, args);
        if (length < 0) {
            long_.reset(static_cast<char*>(std::malloc(kLongTextSize)));
        }
        if (long_ != nullptr) {
            buffer_ = {long_.get(), kLongTextSize};
            length = Str_Vsnprintf(buffer_, format, args);
        }
        length_ = static_cast<size_t>(length < 0 ? EndCutText() : length);
    }

    std::span<char> text() { return buffer_.first(length_); }

private:
    int EndCutText() {
        const size_t kept = Str_Utf8Boundary(FieldText(buffer_.first(buffer_.size() - sizeof "\n")));
        return static_cast<int>(kept) +
               Str_Sprintf(buffer_.subspan(kept), kept == 0 ? "*LONG LINE TRUNCATION*\n" : "\n");
    }

    char short_[kShortTextSize];
    MallocPtr<char> long_;
    std::span<char> buffer_ = short_;
    size_t length_;
};

LogLineHeader MakeHeader(LogLevel level) {
    constexpr int kMinutesPerHour = 60;
    const platform::LocalTime now = platform::CurrentLocalTime();
    const int offset = std::abs(now.minutesAheadOfUtc);

    LogLineHeader header{.continuation = 'F', .level = static_cast<uint8_t>(level)};
    Str_Snprintf(header.dateAndTime, "%04d-%02d-%02dT%02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                 now.minute, now.second);
    Str_Snprintf(header.milliseconds, ".%03d", now.millisecond);
    Str_Snprintf(header.zone, offset == 0 ? "Z" : "%c%02d:%02d", now.minutesAheadOfUtc < 0 ? '-' : '+',
                 offset / kMinutesPerHour, offset % kMinutesPerHour);
    Str_CopyTruncated(header.threadName, VThreadBase_CurName());
    return header;
}

// `text` is followed by a byte that is borrowed for its NUL.
void Deliver(const LogLineHeader& header, bool startsLine, std::span<char> text) {
    // A custom output gives up the lock while it runs, and may be removed meanwhile.
    std::array<std::shared_ptr<LogOutput>, kMaxOutputs> outputs;
    std::ranges::copy(State().outputs, outputs.begin());

    char& end = *(text.data() + text.size());
    const char borrowed = std::exchange(end, '\0');
    for (const auto& output : outputs) {
        if (output != nullptr && LogLevel{header.level} <= output->level()) {
            output->Emit(header, startsLine, {text.data(), text.size()});
        }
    }
    end = borrowed;
}

void Store(const LogLineHeader& header, bool startsLine, std::span<char> text) {
    State().ring.Store(header, startsLine, {text.data(), text.size()});
}

void ReplayRing() {
    std::string records = State().ring.TakeCompleteRecords();
    for (std::span<char> rest = records; !rest.empty();) {
        const std::string_view view(rest.data(), rest.size());
        const size_t length = LogRing::FirstRecordLength(view);
        Deliver(LoadRecord<LogLineHeader>(AsBytes(view)), true, rest.first(length).subspan(sizeof(LogLineHeader)));
        rest = rest.subspan(length);
    }
}

void ForEachLine(LogLineHeader header, std::span<char> text,
                 void (*handle)(const LogLineHeader&, bool, std::span<char>)) {
    for (bool first = true; !text.empty(); first = false) {
        const std::string_view rest(text.data(), text.size());
        const std::span<char> line = text.first(std::min(rest.find('\n'), rest.size() - 1) + 1);
        const bool onlyNewlines = rest.find_first_not_of('\n') == std::string_view::npos;
        header.continuation = first || onlyNewlines ? 'F' : 'T';
        handle(header, !std::exchange(State().lineIsOpen, line.back() != '\n'), line);
        text = text.subspan(line.size());
    }
}

bool Conflicts(const LogOutput& added, const LogOutput& registered) {
    using enum LogOutput::Kind;
    return added.kind() == Custom || added.name() == registered.name() ||
           (added.kind() == SingleInstance && registered.kind() == SingleInstance);
}

// `text` is followed by a byte that is borrowed for its NUL. The caller holds the log lock.
void DeliverOrStore(const LogLineHeader& header, std::span<char> text) {
    LogState& state = State();
    if (state.depth > 1 || state.outputs.empty()) {
        ForEachLine(header, text, Store);
    } else {
        ReplayRing();
        ForEachLine(header, text, Deliver);
    }
}

// A line waits while its thread holds a lock, and behind the older lines of its thread that wait still.
bool HoldsLines() {
    return (held.locks > 0 || !held.empty()) && !holdingStopped.load(std::memory_order_relaxed);
}

void Hold(const LogLineHeader& header, std::span<const char> text) {
    if (held.bytes + text.size() > kMaxHeldBytes) {
        ++held.dropped;
        return;
    }
    held.bytes += text.size();
    held.lines.push_back({header, std::string(text.data(), text.size())});
}

// Hands the waiting lines out one at a time, oldest first. An output may log lines of its own meanwhile: they join the
// queue, and the call that logs them hands out the rest of it at once, so that they reach the outputs in order and
// while the output that caused them still runs, as lines logged outside any lock do. It runs where a lock is let go,
// whose caller may be about to read its last error.
void DeliverHeld() {
    const platform::PreserveLastError preserve;
    while (!held.empty()) {
        if (held.next == held.lines.size()) {
            std::string note = Str_Format("%I64u log lines were dropped while their thread held a lock.\n",
                                          std::exchange(held.dropped, 0));
            note.push_back('\0');
            const std::lock_guard guard(State());
            DeliverOrStore(MakeHeader(LogLevel::Warning), std::span(note).first(note.size() - 1));
            continue;
        }
        HeldLine line = std::move(held.lines[held.next++]);
        held.bytes -= line.text.size();
        if (held.next == held.lines.size()) {
            held.lines.clear();
            held.next = 0;
        }
        line.text.push_back('\0');  // the borrowed byte
        const std::lock_guard guard(State());
        DeliverOrStore(line.header, std::span(line.text).first(line.text.size() - 1));
    }
}

}  // namespace

void Log_HoldLines() {
    ++held.locks;
}

void Log_ReleaseLines() {
    if (--held.locks == 0 && !held.empty()) {
        DeliverHeld();
    }
}

void Log_StopHoldingLines() {
    holdingStopped = true;
    DeliverHeld();
}

void LogV(LogLevel level, std::string_view format, FormatArgs args) {
    const platform::PreserveLastError preserve;
    level = KnownLevel(level);
    const Destinations destinations = DestinationsOf(level);
    if (!destinations.outputs && !destinations.standardError) {
        return;
    }
    LogText formatted(format, args);
    const std::span<char> text = formatted.text();

    {
        const std::lock_guard guard(State());
        if (destinations.standardError) {
            platform::WriteStandardError({text.data(), text.size()});
        }
        if (!destinations.outputs) {
            return;
        }
        if (!HoldsLines()) {
            DeliverOrStore(MakeHeader(level), text);
            return;
        }
        Hold(MakeHeader(level), text);
    }
    // A line that waits only for older ones goes out with them, once the log lock is free for the outputs.
    if (held.locks == 0) {
        DeliverHeld();
    }
}

std::shared_ptr<LogOutput> Log_NewCustomOutput(LogCallback callback, LogLevel level) {
    return level == LogLevel::None || IsInRange(level) ? std::make_shared<CustomOutput>(callback, level) : nullptr;
}

std::shared_ptr<LogOutput> Log_InitWithCustomOutput(LogCallback callback, LogLevel level) {
    std::shared_ptr<LogOutput> output = Log_NewCustomOutput(callback, level);
    return Log_RegisterOutput(output) ? output : nullptr;
}

bool Log_RegisterOutput(std::shared_ptr<LogOutput> output) {
    if (output == nullptr || output->name().empty() || !output->Validate()) {
        return false;
    }
    const std::lock_guard guard(State());
    auto& outputs = State().outputs;
    if (outputs.size() == kMaxOutputs ||
        std::ranges::any_of(outputs, [&](const auto& registered) { return Conflicts(*output, *registered); })) {
        return false;
    }
    outputs.push_back(std::move(output));
    if (outputs.size() == 1) {
        ReplayRing();
    }
    return true;
}

bool Log_ReplaceOutput(const LogOutput& old, std::shared_ptr<LogOutput> replacement, bool copyOver) {
    std::shared_ptr<LogOutput> removed;  // destroyed after the lock is released
    const std::lock_guard guard(State());
    auto& outputs = State().outputs;
    const auto place = std::ranges::find_if(outputs, [&](const auto& output) { return output.get() == &old; });
    if (place == outputs.end()) {
        return false;
    }
    if (replacement != nullptr &&
        (replacement == *place || replacement->kind() != old.kind() || replacement->name() != old.name())) {
        return false;
    }
    if (copyOver) {
        const auto* oldFile = dynamic_cast<const LogFileOutput*>(&old);
        auto* newFile = dynamic_cast<LogFileOutput*>(replacement.get());
        if (oldFile == nullptr || newFile == nullptr || oldFile->fileName() == newFile->fileName()) {
            return false;
        }
        (*place)->Flush();
        newFile->TakeOver(oldFile->fileName());
    }

    removed = std::exchange(*place, std::move(replacement));
    if (*place == nullptr) {
        place->swap(outputs.back());
        outputs.pop_back();
    }
    return true;
}

void Log_Flush() {
    const std::lock_guard guard(State());
    for (const auto& output : State().outputs) {
        output->Flush();
    }
}

std::optional<std::string> Log_GetFileName() {
    const std::lock_guard guard(State());
    for (const auto& output : State().outputs) {
        if (const auto* file = dynamic_cast<const LogFileOutput*>(output.get())) {
            return file->fileName();
        }
    }
    return std::nullopt;
}

void Log_SetProductInfo(LogProductInfo info) {
    const std::lock_guard guard(State());
    if (!State().product) {
        State().product = std::move(info);
    }
}

}  // namespace morvantile
