/*
 * Reads files and links into strings, giving nullopt on failure. Each descriptor is closed before
 * the result is judged, so no path leaks one.
 */
#include "platform/system_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace morvantile::platform {

std::optional<std::string> ReadSystemFile(const std::string& path) {
    constexpr size_t kMaxSize = 4096;
    const auto fd = static_cast<int>(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    if (fd < 0) {
        return std::nullopt;
    }
    std::array<char, kMaxSize> text;
    // A single read, retried only when a signal interrupts it; whatever it returns is taken as the
    // content.
    const ssize_t length = TEMP_FAILURE_RETRY(read(fd, text.data(), text.size()));
    close(fd);
    if (length < 0) {
        return std::nullopt;
    }
    return std::string(text.data(), static_cast<size_t>(length));
}

std::optional<std::string> ReadWholeSystemFile(const std::string& path) {
    const auto fd = static_cast<int>(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 1 << 16> piece;
    ssize_t length = 0;
    // A short read is no sign of the end; only 0 ends the file, and a negative length discards
    // what was gathered.
    while ((length = TEMP_FAILURE_RETRY(read(fd, piece.data(), piece.size()))) > 0) {
        text.append(piece.data(), static_cast<size_t>(length));
    }
    close(fd);
    return length < 0 ? std::nullopt : std::optional(std::move(text));
}

std::optional<std::string> ReadSystemLink(const std::string& path) {
    std::array<char, PATH_MAX> target;
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    // readlink cuts a long target without saying so, so a completely filled buffer counts as a
    // failure.
    if (length < 0 || static_cast<size_t>(length) == target.size()) {
        return std::nullopt;
    }
    return std::string(target.data(), static_cast<size_t>(length));
}

}  // namespace morvantile::platform
