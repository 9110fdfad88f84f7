/*
 * Fills a buffer from getrandom, going round again after a short count or an interrupting signal;
 * another error ends it, with the buffer perhaps partly filled.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/error.h"

namespace morvantile::platform {

bool GetRandomBytes(std::span<uint8_t> buffer) {
    while (!buffer.empty()) {
        const ssize_t count = getrandom(buffer.data(), buffer.size(), 0);
        if (count >= 0) {
            buffer = buffer.subspan(static_cast<size_t>(count));
        } else if (errno != EINTR) {
            SetLastError(FromErrno(errno));
            return false;
        }
    }
    return true;
}

}  // namespace morvantile::platform
