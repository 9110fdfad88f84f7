// Whether a disk may be opened for writing without harming a virtual machine that uses it: one whose snapshot tree
// depends on the disk's contents, or one suspended with the disk attached. The answer leans to safety: whatever cannot
// be analysed makes the disk unsafe, and the host is told why through warnings.
//
// Nothing is kept between calls; each configuration's snapshot dictionary is locked, shared, only while it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/dict/dictionary.h"
#include "vm/snapshot_config.h"

namespace morvantile {

// Every configuration in the disk's directory is asked about it, and a suspended machine with the disk counts too.
bool Snapshot_IsDiskMountSafe(const std::string& path);

// `baseDiskOnly` allows only a disk with no snapshots; `checkSuspended` also refuses a disk of a suspended machine.
bool IsDiskModifySafe(const std::string& path, bool baseDiskOnly, bool checkSuspended);

// Whether one configuration's snapshot tree lets the disk at `diskPath` (a full path) be changed. `inTree` tells
// whether the disk is one of the machine's states' disks at all.
bool AnalyzeSnapshotTree(const std::string& configPath, const std::string& diskPath, bool baseDiskOnly, bool* inTree);

// The device node ("scsi0:1") of a loaded configuration that holds the disk at `diskPath`. A node's file name counts
// when it is the full path or the base name without regard to case, or names the same file from the configuration's
// directory.
bool FindDiskInConfig(Dictionary& config, const std::string& diskPath, const std::string& configPath,
                      std::string* nodeName);

struct SnapshotTreeSearch {
    bool inTree = false;
    bool isCurrent = false;  // the last state that holds the disk is the current state
    int32_t numStates = 0;   // the snapshots and screenshots, and one for the current state
    bool legacyConfig = false;
};

// Reads the configuration, with every state's files resolved, and looks for the disk in each state.
SnapshotError SnapshotFindDiskInTree(const std::string& configPath, const SnapshotReadOptions& options,
                                     const std::string& diskPath, SnapshotTreeSearch* search);

struct SnapshotDiskList {
    // The most recently listed first.
    std::vector<std::string> nodeNames;
    std::vector<std::string> paths;
    std::vector<uint64_t> epochs;  // in the order of the disk records
    size_t notSkipped = 0;         // disk records, less the independent ones when those are left out
};

inline constexpr int32_t kSnapshotCurrentStateUid = -1;

// The disks of the snapshot `uid`, or of the current state for kSnapshotCurrentStateUid. Inval for a snapshot that
// does not exist, NotFound for a disk whose file cannot be found; the lists are empty after a failure.
SnapshotError SnapshotGetDisksWork(SnapshotConfigInfo& info, int32_t uid, bool includeIndependent,
                                   SnapshotDiskList* list);

// The current state's disks, independent ones included, read without expanding the tree.
SnapshotError SnapshotGetCurrentDisks(const std::string& configPath, const SnapshotReadOptions& options,
                                      SnapshotDiskList* list);

}  // namespace morvantile
