#include "base/arithmetic.h"
#include "base/bytes.h"
#include "base/err.h"
#include "base/log_output.h"
#include "platform/file.h"

namespace morvantile {

void LogFileOutput::TakeOver(const std::string& path) {
    platform::File old;
    if (platform::File::Open(path, {.read = true}, &old) != SystemError::Success) {
        Warning("Open failed on '%s': %s\n", path, Err_ErrString());
        return;
    }
    PositionForCopy();

    Bytes block(16 * kKiB);
    const IOVecEntry room{block.data(), block.size()};
    size_t length = 0;
    do {
        if (old.Transfer(platform::Direction::Read, {&room, 1}, std::nullopt, &length) != SystemError::Success) {
            Warning("Read failed on '%s': %s\n", path, Err_ErrString());
            return;
        }
        if (!Write(AsText({block.data(), length}))) {
            Warning("Write failed on '%s': %s\n", fileName_, Err_ErrString());
            return;
        }
    } while (length != 0);
    // A file that stays is only a second copy of these lines.
    static_cast<void>(platform::RemoveFile(path));
}

}  // namespace morvantile
