// For a test's child process: mounts of its own, under which it may lay its own files over the system's.
#pragma once

namespace morvantile::test {

// Moves the calling process into namespaces of users and of mounts of its own, keeping its user and group, so that it
// may mount a tmpfs anywhere and make files in it. False when the system does not let it.
bool EnterOwnMountNamespace();

}  // namespace morvantile::test
