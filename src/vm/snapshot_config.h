// A virtual machine's configuration and its snapshot dictionary read into one record: the settings that matter to
// snapshots, the tree of snapshots and screenshots with their disks, the rolling tiers, and the current state's disks.
//
// Nothing here writes a dictionary back to its file. A record belongs to one thread at a time; records share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "crypto/key.h"
#include "crypto/user_ring.h"
#include "file/file_io.h"
#include "file/file_lock.h"
#include "storage/dict/dictionary.h"
#include "vm/snapshot_error.h"

namespace morvantile {

enum class SnapshotDiskMode : int32_t {
    Persistent = 0,
    IndependentPersistent = 1,
    IndependentNonpersistent = 2,
};

enum class SnapshotLockMode : int32_t { None = 0, Shared = 1, Exclusive = 2 };

inline constexpr int32_t kSnapshotTypeScreenshot = 3;

struct SnapshotDiskInfo {
    std::string nodeName;  // such as "scsi0:1"
    // The resolved full path once the record has been expanded.
    std::optional<std::string> fileName;
    std::optional<std::string> baseUrl;
    std::optional<std::string> wcFileName;
    std::optional<std::string> rcFileName;
    std::optional<std::string> redoFileName;
    std::optional<std::string> sharedBus;  // of the node's adapter
    std::optional<std::string> sharing;
    bool digest = false;
    bool found = false;  // set by the expansion
    bool hostedEmulation = false;
    SnapshotDiskMode mode = SnapshotDiskMode::Persistent;
    uint64_t epoch = 0;
};

struct SnapshotReplayInfo {
    std::optional<std::string> sessionName;
    std::optional<std::string> fileName;
    uint64_t elapsedTime = 0;
    uint64_t branchCount = 0;
    uint64_t instructionPointer = 0;
    uint64_t counterRegister = 0;
};

// A snapshot, a screenshot, the root or the current state. The record owns every node.
struct SnapshotTreeNode {
    SnapshotTreeNode* parent = nullptr;
    SnapshotTreeNode* nextSibling = nullptr;
    SnapshotTreeNode* firstChild = nullptr;
    int32_t uid = 0;
    std::optional<std::string> fileName;
    std::optional<std::string> displayName;
    std::optional<std::string> description;
    std::optional<std::string> backupManifest;
    int32_t type = 0;
    uint32_t clientFlags = 0;
    std::vector<SnapshotDiskInfo> disks;
    std::vector<SnapshotReplayInfo> replays;
    uint64_t createTime = 0;
    std::vector<std::string> clones;
    std::vector<int32_t> tiers;  // ends in 0
};

struct SnapshotRollingTier {
    int32_t uid = 0;
    int32_t interval = 0;
    int32_t timeSinceLast = 0;
    int32_t maximum = 0;
    int32_t baseTier = 0;
    int32_t baseTierInterval = 0;
    int32_t baseTierSnapshotCount = 0;
    bool recording = false;
    bool replaying = false;
    bool live = false;
    uint32_t clientFlags = 0;
    std::string displayName;
    std::string description;
};

struct SnapshotReplayFile {
    std::string fileName;
    int32_t users = 0;  // snapshot replays that use it
};

// Its files stay open, and the snapshot dictionary's lock is held, until the record is destroyed.
struct SnapshotConfigInfo {
    SnapshotConfigInfo();
    SnapshotConfigInfo(const SnapshotConfigInfo&) = delete;
    SnapshotConfigInfo& operator=(const SnapshotConfigInfo&) = delete;
    ~SnapshotConfigInfo();

    // Makes a node that the record owns, not yet in the tree.
    SnapshotTreeNode* NewNode();

    std::string configPath;
    std::string snapshotDictPath;
    int32_t configVersion = 0;
    int32_t snapshotVersion = 0;
    KeyLocatorState* unlockInput = nullptr;
    std::optional<KeySafeUserRing> authKeys;
    Dictionary configDict;
    UnicodeEncoding configEncoding = UnicodeEncoding::Unknown;
    Dictionary snapshotDict;
    SnapshotLockMode lockMode = SnapshotLockMode::None;
    FileIODescriptor configFile;
    FileIODescriptor snapshotDictFile;
    std::unique_ptr<FileLockToken> lockToken;
    std::string baseName;
    std::string configDir;
    std::vector<SnapshotRollingTier> tiers;
    std::optional<KeySafeUserRing> dataKeyRing;
    std::optional<KeySafeUserRing> allDataKeysRing;
    bool persistReadCaches = false;
    std::optional<std::string> replayFileName;
    SnapshotTreeNode* treeRoot = nullptr;
    SnapshotTreeNode* currentState = nullptr;
    SnapshotTreeNode* currentSnapshot = nullptr;
    int32_t lastUID = 0;
    std::vector<int32_t> mruUIDs;  // as many as "snapshot.mru.maxNum" says
    std::optional<std::string> workingDir;
    bool redoNotWithParent = true;
    std::string fileSearchPath;
    std::optional<std::string> vmStateFile;
    std::optional<std::string> nvram;
    std::optional<std::string> nvramPath;
    std::optional<std::string> extendedConfigFile;
    std::optional<std::string> extendedConfigPath;
    std::optional<std::string> namespaceDbFile;
    std::optional<std::string> namespaceDbPath;
    std::optional<std::string> namespaceJournalPath;
    std::optional<std::string> ftMetadataFile;
    std::optional<std::string> ftLockFile;
    std::optional<std::string> deployPkgFileName;
    std::vector<SnapshotReplayFile> replayFiles;
    int64_t minFreeSpace = 0;
    int32_t maxSnapshots = -1;
    bool applianceViewEnabled = false;
    std::optional<std::string> coverLogo;
    std::optional<std::string> coverName;
    std::optional<std::string> coverAuthor;
    std::optional<std::string> coverVersion;
    std::optional<std::string> coverText;
    bool hasPolicy = false;
    std::optional<std::string> policyFilePath;
    std::optional<std::string> policyId;
    bool vmStateReadOnly = false;
    bool needConsolidate = false;
    bool templateVM = false;
    bool zarvinBeginAllowed = true;
    std::vector<std::string> cloneOf;
    std::optional<std::string> displayName;
    std::vector<std::string> sentinels;
    std::optional<std::string> logFileName;
    std::optional<std::string> hostLog;
    std::optional<std::string> swapDerivedName;
    std::optional<std::string> uuidLocation;
    CryptoKeyRef dataKey;
    std::optional<KeySafeUserRing> ancestorKeysRing;
    std::optional<std::string> uuidFt;
    bool disksExpanded = false;
    int32_t helperUID = 0;
    int32_t uncommittedUID = 0;

private:
    std::vector<std::unique_ptr<SnapshotTreeNode>> nodes_;
};

using SnapshotConfigInfoPtr = std::unique_ptr<SnapshotConfigInfo>;

struct SnapshotReadOptions {
    KeyLocatorState* unlockInput = nullptr;
    const KeySafeUserRing* ring = nullptr;
    SnapshotLockMode lockMode = SnapshotLockMode::Shared;
    bool alternateName = false;  // the snapshot dictionary's name gains ".usd"
};

// Opens, locks and reads both dictionaries. On failure `info` is empty, except after a failure to set up the machine's
// data keys, which hands the record out with the error. A configuration too old for snapshot dictionaries is Version,
// with `legacyConfig` (which may be null) set; every other failure leaves it false.
SnapshotError SnapshotConfigInfoReadEx(const std::string& path, const SnapshotReadOptions& options,
                                       SnapshotConfigInfoPtr* info, bool* legacyConfig = nullptr);

// The same, then the file names of every state resolved, a missing file counting as an error. On failure `info` is
// empty.
SnapshotError SnapshotConfigInfoRead(const std::string& path, const SnapshotReadOptions& options,
                                     SnapshotConfigInfoPtr* info, bool* legacyConfig = nullptr);

// Resolves the file names of the machine and of its states' disks, each disk's extents included unless missing files
// are tolerated; `currentStateOnly` leaves the tree as it is.
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo* info, bool tolerateMissingFiles, bool currentStateOnly);

// The node with `uid` among `node`, its later siblings and everything below them; null when there is none.
SnapshotTreeNode* SnapshotTreeFind(SnapshotTreeNode* node, int32_t uid);

// Visits every node from `root`: a node's later siblings right after it, then the groups of children, the group found
// last first. The first failing visit ends the walk with its error. The walk keeps its own list, not the stack.
using SnapshotTreeVisitor = FunctionRef<SnapshotError(SnapshotTreeNode* node)>;
SnapshotError SnapshotTreeIntIterate(SnapshotTreeNode* root, SnapshotTreeVisitor visit);

// An object's name is looked up in its store and kept; a file's name is sought along the search path from the
// configuration's directory, and its full path handed out.
bool SnapshotConfigFindFile(const SnapshotConfigInfo& info, const std::string& name, std::string* fullPath);

// For the advisory lock's outcome: Success for a lock taken, and `error` mapped for one that was not.
SnapshotError SnapshotMapErrno(bool locked, FileError error);

// The targets of SCSI adapter `adapter`: 16, or for a paravirtual adapter its "maxTargets" held within 16-255.
int32_t SnapshotScsiTargetCount(Dictionary& dict, int32_t adapter);

// How many SCSI and SATA adapters, IDE adapters and units, and SATA units a configuration can hold.
inline constexpr int32_t kSnapshotIdeAdapters = 2;
inline constexpr int32_t kSnapshotIdeUnits = 2;
inline constexpr int32_t kSnapshotScsiAdapters = 4;
inline constexpr int32_t kSnapshotSataAdapters = 4;
inline constexpr int32_t kSnapshotSataUnits = 30;

}  // namespace morvantile
