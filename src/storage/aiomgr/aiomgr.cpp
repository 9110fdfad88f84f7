/*
 * Keeps the process-wide list of I/O managers and opens files through the one that is named.
 * AIOMgr_Init fills the list and the last matching AIOMgr_Exit empties it, so opens belong between
 * the two. An open looks the manager up under the registry's lock, then calls it with the lock
 * released.
 */
#include "storage/aiomgr/aiomgr.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "base/lock.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/strings.h"
#include "platform/clock.h"
#include "storage/aiomgr/file_managers.h"

namespace morvantile {
namespace {

constexpr std::chrono::milliseconds kLockRetryPause{300};

struct Registry {
    uint32_t initCount = 0;
    MXUserExclLock lock{"aioMgrLock", kRankLeaf};
    std::vector<std::shared_ptr<AIOMgr>> managers;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
Registry& TheRegistry() {
    static auto& registry = *new Registry;
    return registry;
}

// Returns a shared reference, so the manager outlives its removal from the list for as long as the
// caller holds it.
std::shared_ptr<AIOMgr> FindManager(std::string_view name) {
    Registry& registry = TheRegistry();
    const std::lock_guard guard(registry.lock);
    const auto found = std::ranges::find_if(
        registry.managers, [name](const auto& manager) { return StrUtil_CaselessEquals(manager->name(), name); });
    return found == registry.managers.end() ? nullptr : *found;
}

void VerifyNameIsNew(std::string_view name) {
    if (FindManager(name) != nullptr) {
        Panic("%s: Attempt to insert AIOMgr %s twice.\n", "AIOMgr_AddMgr", name);
    }
}

}  // namespace

void AIOMgr_Init() {
    // After two calls of AIOMgr_Init, the first AIOMgr_Exit only lowers the count to 1; the second
    // drops the managers.
    if (TheRegistry().initCount++ == 0) {
        AIOMgr_AddMgr(AIOMgr_MakeSimple());
        AIOMgr_AddMgr(AIOMgr_MakeUnbuf());
    }
}

void AIOMgr_Exit() {
    Registry& registry = TheRegistry();
    // An exit without a matching init is ignored, which keeps the unsigned count from wrapping.
    if (registry.initCount == 0 || --registry.initCount > 0) {
        return;
    }
    // The managers end, and log, after the lock is released.
    std::vector<std::shared_ptr<AIOMgr>> managers;
    // Locals are destroyed in reverse order, so the guard must stay declared after the vector.
    const std::lock_guard guard(registry.lock);
    managers.swap(registry.managers);
}

void AIOMgr_AddMgr(std::shared_ptr<AIOMgr> manager) {
    VerifyNameIsNew(manager->name());
    if (!manager->Init()) {
        return;
    }
    Registry& registry = TheRegistry();
    const std::lock_guard guard(registry.lock);
    VerifyNameIsNew(manager->name());
    registry.managers.push_back(std::move(manager));
}

AIOMgrError AIOMgr_Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                        std::string_view managerName, std::unique_ptr<AIOMgrHandle>* handle) {
    const std::string_view name = managerName.empty() ? kAIOMgrSimple : managerName;
    const std::shared_ptr<AIOMgr> manager = FindManager(name);
    if (manager == nullptr) {
        Log("AIOMGR: Failed to open \"%s\": aiomgr \"%s\" not found.\n", path, name);
        return AIOMgrErrorKind::InvalidManager;
    }
    return manager->Open(path, flags, action, handle);
}

AIOMgrError AIOMgr_OpenWithRetry(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                                 std::string_view managerName, uint32_t retries,
                                 std::unique_ptr<AIOMgrHandle>* handle) {
    // Only this exact error is worth another try; any other result, success included, ends the
    // loop at once.
    const AIOMgrError locked = AIOMgr_MakeErrorFromFileIO(FileIOResult::Lock);
    AIOMgrError error = AIOMgr_Open(path, flags, action, managerName, handle);
    // With `retries` at 2 there are at most three opens and two pauses, 600 ms in all.
    for (uint32_t retry = 0; retry < retries && error == locked; ++retry) {
        Log("AIOMGR: %s: Descriptor file '%s' locked (try %u)\n", "AIOMgr_OpenWithRetry", path, retry);
        platform::Sleep(kLockRetryPause);
        error = AIOMgr_Open(path, flags, action, managerName, handle);
    }
    return error;
}

}  // namespace morvantile
