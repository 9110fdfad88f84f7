// The destinations of log lines. Any thread may register and remove them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace morvantile {

// Stands before each line. The texts are padded with NULs.
struct LogLineHeader {
    char dateAndTime[32];
    char milliseconds[8];
    char zone[8];
    char threadName[32];
    char continuation;  // 'T' for a line that continues a message of several, else 'F'
    uint8_t level;
};
static_assert(sizeof(LogLineHeader) == 82);

class LogOutput {
public:
    enum class Kind {
        File,            // a LogFileOutput
        SingleInstance,  // at most one of these is registered
        Custom,          // can be registered only while no other output is
    };

    LogOutput(Kind kind, std::string name, LogLevel level, LogLevel standardErrorLevel = LogLevel::None)
        : kind_(kind), name_(std::move(name)), level_(level), standardErrorLevel_(standardErrorLevel) {}
    virtual ~LogOutput() = default;

    // Receives a line or a part of one, with a NUL behind it; `startsLine` is false for the rest of a line that an
    // earlier call began. It runs under the log lock: what it logs itself is delivered with the next line.
    virtual void Emit(const LogLineHeader& header, bool startsLine, std::string_view text) = 0;
    virtual bool Validate() const { return true; }
    virtual void Flush() {}

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    // The output receives the lines of this level and below.
    LogLevel level() const { return level_; }
    // For the first registered output, the lines of this level and below also go to standard error.
    LogLevel standardErrorLevel() const { return standardErrorLevel_; }

private:
    Kind kind_;
    std::string name_;
    LogLevel level_;
    LogLevel standardErrorLevel_;
};

// The base of outputs that write to a file.
class LogFileOutput : public LogOutput {
public:
    LogFileOutput(std::string name, LogLevel level, std::string fileName)
        : LogOutput(Kind::File, std::move(name), level), fileName_(std::move(fileName)) {}

    const std::string& fileName() const { return fileName_; }

    // Writes the content of the file at `path` into this output's, and removes that file. A failure is logged.
    void TakeOver(const std::string& path);

protected:
    // Moves to the end of the file in append mode, else to its start.
    virtual void PositionForCopy() = 0;
    // False, with the last error set, unless all of `text` was written.
    virtual bool Write(std::string_view text) = 0;

private:
    std::string fileName_;
};

// It runs without the log lock, so it may log.
using LogCallback = void (*)(LogLevel level, const char* line);

// Null when `level` is neither None nor from Panic to MostDetailed.
std::shared_ptr<LogOutput> Log_NewCustomOutput(LogCallback callback, LogLevel level);

// Makes a custom output and registers it; null when either fails.
std::shared_ptr<LogOutput> Log_InitWithCustomOutput(LogCallback callback, LogLevel level);

// Refuses an output that does not validate, whose name is empty or taken, whose kind forbids it, and the eleventh.
// The first output at once receives the lines that have been waiting.
bool Log_RegisterOutput(std::shared_ptr<LogOutput> output);

// Puts `replacement`, which must have the same kind and name, in the place of the registered `old`; null just removes
// `old`. With `copyOver`, which is for file outputs only, the new file takes over the old one's content.
bool Log_ReplaceOutput(const LogOutput& old, std::shared_ptr<LogOutput> replacement, bool copyOver = false);

void Log_Flush();

// That of the first file output.
std::optional<std::string> Log_GetFileName();

struct LogProductInfo {
    std::string name;
    std::string version;
    std::string build;
    std::string buildType;
};

// Only the first call counts.
void Log_SetProductInfo(LogProductInfo info);

}  // namespace morvantile
