#include "support/own_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace morvantile::test {

bool EnterOwnMountNamespace() {
    const auto write = [](const char* path, const std::string& text) { return !!(std::ofstream(path) << text); };
    const std::string user = std::to_string(geteuid());
    const std::string group = std::to_string(getegid());
    // A user or group without a name in the new namespace may make no files.
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write("/proc/self/uid_map", user + " " + user + " 1") &&
           write("/proc/self/setgroups", "deny") && write("/proc/self/gid_map", group + " " + group + " 1") &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace morvantile::test
