/*
 * Both writers share a helper that blocks SIGPIPE for the calling thread while it writes and
 * flushes; the reader builds its line character by character.
 */
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace morvantile::platform {
namespace {

// Goes through the host's own stream, so that its text and ours stay in order.
void Write(std::FILE* stream, std::string_view text) {
    sigset_t brokenPipe;
    sigset_t before;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);

    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    // The signal of a broken pipe is taken before the mask is restored, or it would be delivered
    // then. A caller that had blocked SIGPIPE itself keeps it pending.
    if (!written && errno == EPIPE && sigismember(&before, SIGPIPE) == 0) {
        const timespec noWait{};
        sigtimedwait(&brokenPipe, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void WriteStandardError(std::string_view text) {
    Write(stderr, text);
}

void WriteStandardOutput(std::string_view text) {
    Write(stdout, text);
}

std::optional<std::string> ReadStandardInputLine() {
    std::string line;
    for (int c = std::getchar(); c != '\n'; c = std::getchar()) {
        // Final input "ab" without a newline yields "ab"; the next call yields nothing.
        if (c == EOF) {
            return line.empty() ? std::nullopt : std::optional(line);
        }
        line += static_cast<char>(c);
    }
    return line;
}

}  // namespace morvantile::platform
