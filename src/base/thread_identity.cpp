#include "base/thread_identity.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/thread.h"

namespace morvantile {
namespace {

constexpr uint32_t kFirstId = 4;

// It has no destructor, so the host may still log from a thread's own last destructors.
struct Identity {
    uint32_t id = 0;  // none yet
    char name[32] = {};
};

constinit thread_local Identity identity;

// A plain mutex, since the named locks report through the log, which asks for names.
struct Registry {
    std::mutex mutex;
    std::vector<bool> taken;  // from kFirstId on
};

Registry& TheRegistry() {
    static auto& registry = *new Registry;
    return registry;
}

struct IdReturner {
    ~IdReturner() {
        const std::lock_guard guard(TheRegistry().mutex);
        TheRegistry().taken[identity.id - kFirstId] = false;
    }
};

// The caller holds the registry's mutex.
void RegisterThread() {
    std::vector<bool>& taken = TheRegistry().taken;
    const auto index = static_cast<uint32_t>(std::find(taken.begin(), taken.end(), false) - taken.begin());
    taken.resize(std::max<size_t>(taken.size(), index + 1));
    taken[index] = true;
    identity.id = kFirstId + index;
    Str_Sprintf(identity.name, "vthread-%u", identity.id);
    thread_local const IdReturner returner;
}

}  // namespace

uint32_t VThreadBase_CurID() {
    if (identity.id == 0) {
        const std::lock_guard guard(TheRegistry().mutex);
        RegisterThread();
    }
    return identity.id;
}

const char* VThreadBase_CurName() {
    if (identity.id == 0) {
        if (const std::unique_lock guard(TheRegistry().mutex, std::try_to_lock); guard) {
            RegisterThread();
        } else {
            Str_Sprintf(identity.name, "host-%u", platform::CurrentThreadId());
        }
    }
    return identity.name;
}

}  // namespace morvantile
