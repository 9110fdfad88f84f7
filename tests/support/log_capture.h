// Lets a test see what the library logs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log_output.h"
#include "base/panic.h"

namespace morvantile::test {

// Collects the lines that any thread logs while it lives. Make it after Morvantile_Init, whose output must be the
// first.
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::Info) : output_(std::make_shared<Output>(level)) {
        VERIFY(Log_RegisterOutput(output_));
        Take();  // What was waiting is from before this capture.
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { Log_ReplaceOutput(*output_, nullptr); }

    std::string text() const {
        const std::lock_guard guard(output_->mutex);
        return output_->text;
    }

    // The lines of the level Warning alone.
    std::string warnings() const {
        const std::lock_guard guard(output_->mutex);
        return output_->warnings;
    }

    bool Contains(std::string_view part) const { return text().find(part) != std::string::npos; }

    // Returns the text and starts afresh.
    std::string Take() {
        const std::lock_guard guard(output_->mutex);
        output_->warnings.clear();
        return std::exchange(output_->text, {});
    }

private:
    struct Output : LogOutput {
        explicit Output(LogLevel level) : LogOutput(Kind::SingleInstance, "capture", level) {}

        void Emit(const LogLineHeader& header, bool /*startsLine*/, std::string_view line) override {
            const std::lock_guard guard(mutex);
            text += line;
            if (LogLevel{header.level} == LogLevel::Warning) {
                warnings += line;
            }
        }

        std::mutex mutex;
        std::string text;
        std::string warnings;
    };

    std::shared_ptr<Output> output_;
};

}  // namespace morvantile::test
