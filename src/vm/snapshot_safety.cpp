/*
 * Decides whether a disk file may be modified by asking each virtual machine configuration in the
 * disk's own directory about it. For each configuration the snapshot tree is read and searched,
 * and one that predates snapshot dictionaries is judged by the disk's mode instead. A refusal by
 * one configuration settles the answer, but the scan goes on so that the others can give their
 * warnings too. Configurations and trees are loaded afresh where they are needed, so separate
 * steps of one decision may read the same file more than once.
 */
#include "vm/snapshot_safety.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

// Fills the brackets of the search log lines, so a set flag reads [X] and a clear one [ ].
const char* Flag(bool value) {
    return value ? "X" : " ";
}

bool IsConfigName(std::string_view name) {
    return name.ends_with(".quib") || name.ends_with(".cfg");
}

// A failure is only logged; what it means is left to the caller. The legacy analysis fails on it,
// while the suspended check passes over it and leaves the verdict to the tree analysis that
// follows.
bool LoadPlain(const std::string& configPath, Dictionary* dict) {
    if (dict->Load(configPath)) {
        return true;
    }
    Log("SNAPSHOT: %s: Could not load the dictionary file '%s'.\n", "FindDiskInConfig", configPath);
    return false;
}

// The mode of the disk's node in a configuration loaded afresh; none when it cannot be loaded or lacks the disk.
std::optional<std::string> ReadNodeMode(const std::string& configPath, const std::string& diskPath) {
    Dictionary config;
    std::string node;
    if (!LoadPlain(configPath, &config) || !FindDiskInConfig(config, diskPath, configPath, &node)) {
        return std::nullopt;
    }
    // A node without a mode entry counts as persistent. The text is copied into a string of its
    // own because `config` is gone once the function returns.
    return std::string(config.GetString("persistent", node + ".mode").view());
}

bool CaselessIsAny(std::string_view text, std::initializer_list<const char*> values) {
    for (const char* value : values) {
        if (StrUtil_CaselessEquals(text, value)) {
            return true;
        }
    }
    return false;
}

// A configuration that predates snapshot dictionaries has its disk's history only in the disk's mode.
bool AnalyzeLegacyConfig(const std::string& configPath, const std::string& diskPath, SnapshotTreeSearch* search) {
    Dictionary config;
    if (!LoadPlain(configPath, &config)) {
        return false;
    }
    std::string node;
    if (!FindDiskInConfig(config, diskPath, configPath, &node)) {
        // Not finding the disk is a successful analysis, so the result is true with `inTree`
        // clear, and the caller then allows the change.
        search->inTree = false;
        search->isCurrent = false;
        return true;
    }
    search->inTree = true;
    const SecretString mode = config.GetString("persistent", node + ".mode");
    // These modes stand for a disk with a redo log over it, which counts as a second state.
    // "undoable" gives numStates 2 and isCurrent false, so the caller goes on to its mode check
    // and refuses; "persistent" gives 1 and true, which passes even with `baseDiskOnly`.
    const bool hasRedoLog = CaselessIsAny(mode, {"undoable", "independent-nonpersistent", "dependent-nonpersistent"});
    search->numStates = hasRedoLog ? 2 : 1;
    search->isCurrent = !hasRedoLog;
    return true;
}

void WarnReadOnly(const std::string& configPath, bool baseDiskOnly) {
    if (baseDiskOnly) {
        Warning(
            "This disk is part of a snapshot chain in '%s'.\n"
            "The selected operation can only be executed on a disk with no snapshots.\n",
            configPath);
        return;
    }
    Warning("This disk is read-only in the snapshot chain in '%s'.\n", configPath);
    SnapshotDiskList list;
    // The refusal has already been reported, so a failure to list the current disks only leaves
    // out the hint.
    if (Failed(SnapshotGetCurrentDisks(configPath, {}, &list)) || list.paths.empty()) {
        return;
    }
    Warning("In this chain you may only modify the following disk(s):\n");
    for (const std::string& path : list.paths) {
        Warning("   - %s\n", path);
    }
}

}  // namespace

bool Snapshot_IsDiskMountSafe(const std::string& path) {
    // With `baseDiskOnly` false, a disk that has snapshots still passes as long as it belongs to
    // the current state.
    return IsDiskModifySafe(path, false, true);
}

bool IsDiskModifySafe(const std::string& path, bool baseDiskOnly, bool checkSuspended) {
    constexpr const char* kTag = "IsDiskModifySafe";
    const std::optional<std::string> fullPath = File_FullPath(path);
    if (!fullPath) {
        Log("SNAPSHOT: %s: File_FullPath failed on %s\n", kTag, path);
        return false;
    }
    const std::string directory = File_SplitPath(*fullPath).directory;
    Log("SNAPSHOT: %s: Scanning directory of file %s for quib files.\n", kTag, path);
    const std::optional<std::vector<std::string>> names = File_ListDirectory(directory);
    if (!names) {
        Log("SNAPSHOT: %s: Could not read the directory '%s'.\n", kTag, directory);
        return true;
    }
    // Starts out true and is only ever cleared, so a later configuration cannot undo an earlier
    // refusal.
    bool safe = true;
    int configsWithDisk = 0;
    for (const std::string& name : *names) {
        if (!IsConfigName(name)) {
            continue;
        }
        const std::string configPath = Str_Format("%s%s", directory, name);
        Log("baseDir = '%s', quib file = '%s'\n", directory, name);
        if (checkSuspended) {
            Dictionary config;
            std::string node;
            // The machine counts as suspended when checkpoint.vmState is present and not empty.
            // The node's name is not used; the lookup only establishes that this configuration
            // holds the disk.
            if (LoadPlain(configPath, &config) && FindDiskInConfig(config, *fullPath, configPath, &node) &&
                !config.GetString(std::nullopt, "checkpoint.vmState").view().empty()) {
                Warning("The disk %s is attached to a suspended virtual machine.\n", path);
                safe = false;
            }
        }
        bool inTree = false;
        if (!AnalyzeSnapshotTree(configPath, *fullPath, baseDiskOnly, &inTree)) {
            safe = false;
        }
        // AnalyzeSnapshotTree sets `inTree` before each of its returns, so a configuration that
        // refused the disk is counted as well.
        if (inTree) {
            ++configsWithDisk;
        }
    }
    // Sharing is reported but leaves the verdict alone: two configurations that both hold the disk
    // in their only state give this warning and still return true.
    if (configsWithDisk > 1) {
        Warning(
            "It appears that the disk '%s' may be shared by more than \none VM with different snapshot "
            "information.\n",
            path);
    }
    return safe;
}

// Runs the tree search, falls back to the legacy analysis when the configuration is too old, and
// then reduces the findings to a verdict. `inTree` is written before the failure check, so the
// caller can use it whatever is returned.
bool AnalyzeSnapshotTree(const std::string& configPath, const std::string& diskPath, bool baseDiskOnly, bool* inTree) {
    Log("SNAPSHOT: %s: Search start:      '%s', baseDiskOnly [%s]\n", "AnalyzeSnapshotTree", configPath,
        Flag(baseDiskOnly));
    SnapshotTreeSearch search;
    SnapshotError error = SnapshotFindDiskInTree(configPath, {}, diskPath, &search);
    bool isLegacy = false;
    bool legacySuccess = true;
    // Only a configuration too old for snapshot dictionaries has its answer in the configuration alone; a snapshot
    // dictionary of a later version is a tree that cannot be read.
    if (error.kind == SnapshotErrorKind::Version && search.legacyConfig) {
        Log("Search note:       potential legacy quib file detected.\n");
        isLegacy = true;
        legacySuccess = AnalyzeLegacyConfig(configPath, diskPath, &search);
        // The version error has served its purpose once the legacy path is taken; from here on
        // only `legacySuccess` tells whether the analysis worked.
        error = {};
    }
    *inTree = search.inTree;
    if (Failed(error) || !legacySuccess) {
        Warning(
            "Failed to analyze snapshot chain '%s'. \n"
            "Will not be able to make an informed decision based on partial information.\n",
            configPath);
        Log("Error analyzing '%s'. Snapshot error: %d, legacySuccess: %d, numStates: %d\n", configPath,
            static_cast<int>(error.kind), static_cast<int>(legacySuccess), search.numStates);
        return false;
    }
    Log("Search result:     inTree [%s], isCurrent [%s], isLegacy [%s], states: %d\n", Flag(search.inTree),
        Flag(search.isCurrent), Flag(isLegacy), search.numStates);
    // With `baseDiskOnly` set, a disk of the current state passes here only when that is the sole
    // state. With numStates 3 it falls through to the mode check below, as a disk held only by a
    // snapshot does.
    if (search.isCurrent && (!baseDiskOnly || search.numStates == 1)) {
        Log("Search analysis:   disk file found as part of current state.\n");
        return true;
    }
    if (!search.inTree) {
        Log("Search analysis:   disk file not part of snapshot tree.\n");
        return true;
    }
    Log("Search analysis:   disk file found in snapshot tree, not current state.\n");
    // The mode is read from the configuration file, not from the snapshot tree. Independent disks
    // are let through; if the file cannot be loaded or no node holds the disk, there is no mode
    // and the change is refused.
    const std::optional<std::string> mode = ReadNodeMode(configPath, diskPath);
    if (mode && CaselessIsAny(*mode, {"independent-nonpersistent", "independent-persistent"})) {
        return true;
    }
    WarnReadOnly(configPath, baseDiskOnly);
    return false;
}

// Lists the possible device nodes first and then tests them in the order IDE, SCSI, SATA. The
// first match wins, so a disk named by both ide0:0 and scsi0:0 is reported as ide0:0. `nodeName`
// is left untouched when nothing matches.
bool FindDiskInConfig(Dictionary& config, const std::string& diskPath, const std::string& configPath,
                      std::string* nodeName) {
    const std::string baseName = File_SplitPath(diskPath).base;
    const std::string configDir = File_SplitPath(configPath).directory;
    const auto matches = [&](const std::string& node) {
        // A node without a ".present" entry counts as absent, so leftover file names of removed
        // devices do not match.
        if (!config.GetBool(false, node + ".present")) {
            return false;
        }
        const SecretString fileName = config.GetString(std::nullopt, node + ".fileName");
        if (fileName.view().empty()) {
            Log("fileName for %s is missing in the config file %s.\nThis probably means that either the config file "
                "was wrongly modified or the device has a physical cdrom backend.\n",
                node, configPath);
            return false;
        }
        // The text comparisons come first because they need no file access; the base name matches
        // whatever directory the disk is in.
        if (StrUtil_CaselessEquals(fileName, diskPath) || StrUtil_CaselessEquals(fileName, baseName)) {
            return true;
        }
        // A relative name, or one that reaches the disk another way, is the disk when it is the same file; a name
        // written on another system may separate with backslashes.
        std::string name(fileName.view());
        // `name` is captured by reference, so the second call below tests the name after its
        // backslashes were replaced.
        const auto sameFile = [&] {
            return File_IsSameFile(File_IsFullPath(name) ? name : File_JoinPath(configDir, name), diskPath);
        };
        if (sameFile()) {
            return true;
        }
        // Without a backslash the replacement would change nothing, and the second test would
        // repeat the first. A name such as "..\base\d.pelk" goes on to be tried as
        // "../base/d.pelk" from the configuration's directory.
        if (name.find('\\') == std::string::npos) {
            return false;
        }
        std::ranges::replace(name, '\\', '/');
        return sameFile();
    };
    std::vector<std::string> nodes;
    for (int32_t adapter = 0; adapter < kSnapshotIdeAdapters; ++adapter) {
        for (int32_t unit = 0; unit < kSnapshotIdeUnits; ++unit) {
            nodes.push_back(Str_Format("ide%d:%d", adapter, unit));
        }
    }
    for (int32_t adapter = 0; adapter < kSnapshotScsiAdapters; ++adapter) {
        const int32_t targets = SnapshotScsiTargetCount(config, adapter);
        for (int32_t target = 0; target < targets; ++target) {
            nodes.push_back(Str_Format("scsi%d:%d", adapter, target));
        }
    }
    for (int32_t adapter = 0; adapter < kSnapshotSataAdapters; ++adapter) {
        // An adapter that is not marked present contributes no nodes, which spares a lookup for
        // each of its units.
        if (!config.GetBool(false, Str_Format("sata%d.present", adapter))) {
            continue;
        }
        for (int32_t unit = 0; unit < kSnapshotSataUnits; ++unit) {
            nodes.push_back(Str_Format("sata%d:%d", adapter, unit));
        }
    }
    for (const std::string& node : nodes) {
        if (matches(node)) {
            *nodeName = node;
            return true;
        }
    }
    return false;
}

SnapshotError SnapshotFindDiskInTree(const std::string& configPath, const SnapshotReadOptions& options,
                                     const std::string& diskPath, SnapshotTreeSearch* search) {
    *search = {};
    SnapshotReadOptions shared = options;
    shared.lockMode = SnapshotLockMode::Shared;
    SnapshotConfigInfoPtr info;
    // `legacyConfig` is filled by the read itself and has to survive an early return, because
    // AnalyzeSnapshotTree consults it together with the Version error. The remaining fields then
    // keep their defaults.
    RETURN_IF_ERROR(SnapshotConfigInfoRead(configPath, shared, &info, &search->legacyConfig));
    int32_t visits = 0;
    const SnapshotTreeNode* found = nullptr;
    // Each state that holds the disk overwrites `found`, so the last one visited wins. It reports
    // no error of its own, so finding the disk does not end the walk.
    const auto visit = [&](SnapshotTreeNode* node) -> SnapshotError {
        ++visits;
        for (const SnapshotDiskInfo& disk : node->disks) {
            if (disk.fileName && File_IsSameFile(*disk.fileName, diskPath)) {
                found = node;
            }
        }
        return {};
    };
    RETURN_IF_ERROR(SnapshotTreeIntIterate(info->treeRoot, visit));
    // The current state has to be visited after the tree. If a snapshot and the current state both
    // hold the disk, this order makes `found` the current state and so sets `isCurrent`.
    RETURN_IF_ERROR(visit(info->currentState));
    search->inTree = found != nullptr;
    search->isCurrent = found == info->currentState;
    // One visit is not counted as a state: a walk that makes one visit, followed by the current
    // state, gives 2 - 1 = 1, the value that `baseDiskOnly` asks for.
    search->numStates = visits - 1;
    return {};
}

SnapshotError SnapshotGetDisksWork(SnapshotConfigInfo& info, int32_t uid, bool includeIndependent,
                                   SnapshotDiskList* list) {
    *list = {};
    SnapshotTreeNode* state =
        uid == kSnapshotCurrentStateUid ? info.currentState : SnapshotTreeFind(info.treeRoot, uid);
    if (state == nullptr) {
        return SnapshotErrorKind::Inval;
    }
    size_t independent = 0;
    for (const SnapshotDiskInfo& disk : state->disks) {
        // Every mode other than Persistent is treated as independent here.
        if (disk.mode != SnapshotDiskMode::Persistent) {
            ++independent;
            if (!includeIndependent) {
                continue;
            }
        }
        std::string path;
        // One disk that cannot be located fails the whole request, and the list is cleared so that
        // the caller never sees part of it.
        if (!disk.fileName || !SnapshotConfigFindFile(info, *disk.fileName, &path)) {
            *list = {};
            return SnapshotErrorKind::NotFound;
        }
        // Names and paths are put in front while epochs are appended. Records A, B, C give paths
        // C, B, A but epochs A, B, C, so paths[i] belongs to epochs[size - 1 - i].
        list->nodeNames.insert(list->nodeNames.begin(), disk.nodeName);
        list->paths.insert(list->paths.begin(), std::move(path));
        list->epochs.push_back(disk.epoch);
    }
    // Matches the number of paths listed: of three records with one independent, 3 when
    // independent disks are included and 2 when they are not.
    list->notSkipped = includeIndependent ? state->disks.size() : state->disks.size() - independent;
    return {};
}

SnapshotError SnapshotGetCurrentDisks(const std::string& configPath, const SnapshotReadOptions& options,
                                      SnapshotDiskList* list) {
    *list = {};
    if (configPath.empty()) {
        return SnapshotErrorKind::Inval;
    }
    SnapshotReadOptions shared = options;
    // Replaces whatever lock mode the caller's options ask for, since this is only a read; the
    // other options are passed on.
    shared.lockMode = SnapshotLockMode::Shared;
    SnapshotConfigInfoPtr info;
    RETURN_IF_ERROR(SnapshotConfigInfoReadEx(configPath, shared, &info));
    // The list holds strings of its own, so it stays valid after `info` is released on return.
    return SnapshotGetDisksWork(*info, kSnapshotCurrentStateUid, true, list);
}

}  // namespace morvantile
