#include "vm/snapshot_config.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/strings.h"
#include "disklib/handle/objects.h"
#include "file/file.h"
#include "file/path.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr uint32_t kLockWaitMsec = 2500;
constexpr const char* kSnapshotDictExtension = "kwof";

// Reads of the typed settings. A text read gives the default for an empty or missing value, and none when that
// default is empty too.
std::optional<std::string> ReadText(Dictionary& dict, std::string_view defaultValue, std::string_view name) {
    const SecretString value = dict.GetString(std::nullopt, name);
    if (!value.view().empty()) {
        return std::string(value.view());
    }
    return defaultValue.empty() ? std::nullopt : std::optional<std::string>(defaultValue);
}

std::optional<std::string> ReadPlainText(Dictionary& dict, std::string_view name) {
    const SecretString value = dict.GetPlainString(std::nullopt, name);
    return value.view().empty() ? std::nullopt : std::optional<std::string>(value.view());
}

// A count that sizes something must be one that the file could hold: at most one item for each of its entries.
SnapshotError ReadCount(Dictionary& dict, std::string_view name, int32_t* count) {
    const int32_t value = dict.GetInt(0, name);
    if (value < 0 || static_cast<uint64_t>(value) > dict.CountExplicitEntries()) {
        Log("SNAPSHOT: %s: The count '%s' of %d is out of range.\n", "SnapshotConfigInfoReadFromDictionaries", name,
            value);
        return SnapshotErrorKind::Config;
    }
    *count = value;
    return {};
}

SnapshotError ReadList(Dictionary& dict, std::string_view countName, std::string_view itemName,
                       std::vector<std::string>* list) {
    int32_t count = 0;
    RETURN_IF_ERROR(ReadCount(dict, countName, &count));
    list->clear();
    for (int32_t i = 0; i < count; ++i) {
        list->push_back(std::string(dict.GetString(std::nullopt, Str_Format("%s%u", itemName, i)).view()));
    }
    return {};
}

void LogReadFailure(SnapshotError error) {
    Log("SNAPSHOT: %s failed: %s (%d)\n", "SnapshotConfigInfoReadFromDictionaries", Snapshot_Err2String(error),
        static_cast<int>(error.kind));
}

SnapshotError SnapshotInfoReadRollingTiers(SnapshotConfigInfo* info) {
    constexpr const char* kTag = "SnapshotInfoReadRollingTiers";
    Dictionary& dict = info->configDict;
    int32_t count = 0;
    RETURN_IF_ERROR(ReadCount(dict, "snapshot.numRollingTiers", &count));
    auto fail = [info] {
        info->tiers.clear();
        return SnapshotError(SnapshotErrorKind::Config);
    };
    std::vector<SnapshotRollingTier> tiers;
    for (int32_t i = 0; i < count; ++i) {
        SnapshotRollingTier tier;
        const auto readInt = [&](std::string_view field) {
            return dict.GetInt(0, Str_Format("rollingTier%d.%s", i, field));
        };
        tier.uid = readInt("uid");
        tier.interval = readInt("interval");
        tier.timeSinceLast = readInt("timeSincelast");
        tier.maximum = readInt("maximum");
        tier.baseTier = readInt("baseTier");
        tier.baseTierInterval = readInt("baseTierInterval");
        tier.baseTierSnapshotCount = readInt("baseTierSnapshotCount");
        if (tier.uid < 1 || tier.interval == 0 || (tier.baseTier != 0 && tier.baseTierInterval == 0)) {
            Log("SNAPSHOT: %s: Rolling Tier %d out of an expected %d tiers is malformed.\n", kTag, i, count);
            return fail();
        }
        tier.recording = dict.GetBool(false, Str_Format("rollingTier%d.recording", i));
        tier.replaying = dict.GetBool(false, Str_Format("rollingTier%d.replaying", i));
        tier.live = dict.GetBool(false, Str_Format("rollingTier%d.live", i));
        tier.clientFlags = static_cast<uint32_t>(readInt("clientFlags"));
        tier.displayName = std::string(dict.GetString("", Str_Format("rollingTier%d.displayName", i)).view());
        tier.description = std::string(dict.GetString("", Str_Format("rollingTier%d.description", i)).view());
        tiers.push_back(std::move(tier));
    }
    for (SnapshotRollingTier& outer : tiers) {
        for (const SnapshotRollingTier& inner : tiers) {
            const bool isBase = outer.baseTier == inner.uid;
            if (isBase && inner.baseTier != 0) {
                Log("SNAPSHOT: %s: Tiers used as baseTiers must use time-based intervals.\n", kTag);
                return fail();
            }
            if (&outer != &inner && outer.uid == inner.uid) {
                Log("SNAPSHOT: %s: Tiers must have unique UIDs.\n", kTag);
                return fail();
            }
            // In 64 bits: the product of two 32-bit numbers, and the quotient of the lowest one by -1, do not fit.
            if (isBase && int64_t{outer.interval} != int64_t{outer.baseTierInterval} * inner.interval) {
                int64_t changed = int64_t{outer.interval} / inner.interval;
                if (changed == 0) {
                    changed = 1;
                }
                if (changed > std::numeric_limits<int32_t>::max()) {
                    Log("SNAPSHOT: %s: Rolling Tier %d has a baseTierInterval out of range.\n", kTag, outer.uid);
                    return fail();
                }
                Log("SNAPSHOT: %s: Changing tier %d's baseTierInterval from %d to %d to match interval.\n", kTag,
                    outer.uid, outer.baseTierInterval, static_cast<int32_t>(changed));
                outer.baseTierInterval = static_cast<int32_t>(changed);
            }
        }
    }
    info->tiers = std::move(tiers);
    return {};
}

SnapshotError SnapshotDiskInfoGet(Dictionary& dict, const std::string& node, bool hostedEmulation,
                                  std::vector<SnapshotDiskInfo>* disks) {
    SnapshotDiskInfo disk;
    disk.nodeName = node;
    disk.fileName = ReadText(dict, "", node + ".fileName");
    disk.baseUrl = ReadText(dict, "", node + ".baseUrl");
    disk.wcFileName = ReadText(dict, "", node + ".wcFileName");
    disk.rcFileName = ReadText(dict, "", node + ".rcFileName");
    disk.redoFileName = ReadText(dict, "", node + ".redo");
    disk.sharing = ReadText(dict, "", node + ".sharing");
    disk.sharedBus = ReadText(dict, "", node.substr(0, node.find(':')) + ".sharedBus");
    disk.digest = dict.GetBool(false, node + ".Digest");
    disk.hostedEmulation = hostedEmulation;
    const SecretString mode = dict.GetString("persistent", node + ".mode");
    if (StrUtil_CaselessEquals(mode, "persistent")) {
        disk.mode = SnapshotDiskMode::Persistent;
    } else if (StrUtil_CaselessEquals(mode, "independent-persistent")) {
        disk.mode = SnapshotDiskMode::IndependentPersistent;
    } else if (StrUtil_CaselessEquals(mode, "independent-nonpersistent")) {
        disk.mode = SnapshotDiskMode::IndependentNonpersistent;
    } else {
        Log("SNAPSHOT: %s: Illegal mode for '%s': %s.\n", "SnapshotDiskInfoGet", node, mode);
        return SnapshotErrorKind::Config;
    }
    disks->push_back(std::move(disk));
    return {};
}

bool IsDiskDeviceType(std::string_view type) {
    for (const char* disk : {"disk", "scsi-hardDisk", "ata-hardDisk", "plaindisk", "rawdisk"}) {
        if (StrUtil_CaselessEquals(type, disk)) {
            return true;
        }
    }
    return false;
}

SnapshotError ReadCurrentDisks(SnapshotConfigInfo* info) {
    Dictionary& dict = info->configDict;
    std::vector<SnapshotDiskInfo>& disks = info->currentState->disks;
    const auto take = [&](const std::string& node, bool hostedEmulation) -> SnapshotError {
        if (!dict.GetBool(false, node + ".present") ||
            !IsDiskDeviceType(dict.GetString("disk", node + ".deviceType"))) {
            return {};
        }
        return SnapshotDiskInfoGet(dict, node, hostedEmulation, &disks);
    };
    for (int32_t adapter = 0; adapter < kSnapshotIdeAdapters; ++adapter) {
        for (int32_t unit = 0; unit < kSnapshotIdeUnits; ++unit) {
            RETURN_IF_ERROR(take(Str_Format("ide%d:%d", adapter, unit), false));
        }
    }
    for (int32_t adapter = 0; adapter < kSnapshotScsiAdapters; ++adapter) {
        if (!dict.GetBool(false, Str_Format("scsi%d.present", adapter))) {
            continue;
        }
        const bool hostedEmulation = dict.GetBool(false, Str_Format("scsi%d.hostedEmulation", adapter));
        const int32_t targets = SnapshotScsiTargetCount(dict, adapter);
        for (int32_t target = 0; target < targets; ++target) {
            RETURN_IF_ERROR(take(Str_Format("scsi%d:%d", adapter, target), hostedEmulation));
        }
    }
    for (int32_t adapter = 0; adapter < kSnapshotSataAdapters; ++adapter) {
        if (!dict.GetBool(false, Str_Format("sata%d.present", adapter))) {
            continue;
        }
        for (int32_t unit = 0; unit < kSnapshotSataUnits; ++unit) {
            RETURN_IF_ERROR(take(Str_Format("sata%d:%d", adapter, unit), false));
        }
    }
    return {};
}

SnapshotReplayInfo ReadReplay(Dictionary& dict, const std::string& prefix) {
    SnapshotReplayInfo replay;
    replay.fileName = ReadText(dict, "", prefix + ".fileName");
    replay.sessionName = ReadText(dict, "", prefix + ".sessionName");
    replay.elapsedTime = static_cast<uint64_t>(dict.GetInt64(0, prefix + ".elapsedTime"));
    replay.branchCount = static_cast<uint64_t>(dict.GetInt64(0, prefix + ".brCnt"));
    replay.instructionPointer = static_cast<uint64_t>(dict.GetInt64(0, prefix + ".eip"));
    replay.counterRegister = static_cast<uint64_t>(dict.GetInt64(0, prefix + ".ecx"));
    return replay;
}

uint64_t ReadCreateTime(Dictionary& dict, const std::string& prefix) {
    const auto high = static_cast<uint32_t>(dict.GetInt(0, prefix + ".createTimeHigh"));
    const auto low = static_cast<uint32_t>(dict.GetInt(0, prefix + ".createTimeLow"));
    return (uint64_t{high} << 32) | low;
}

void AppendChild(SnapshotTreeNode* parent, SnapshotTreeNode* child) {
    child->parent = parent;
    SnapshotTreeNode** link = &parent->firstChild;
    while (*link != nullptr) {
        link = &(*link)->nextSibling;
    }
    *link = child;
}

SnapshotError ReadSnapshots(SnapshotConfigInfo* info) {
    Dictionary& dict = info->snapshotDict;
    int32_t count = 0;
    RETURN_IF_ERROR(ReadCount(dict, "snapshot.numSnapshots", &count));
    for (int32_t i = 0; i < count; ++i) {
        const std::string prefix = Str_Format("snapshot%d", i);
        SnapshotTreeNode* parent = SnapshotTreeFind(info->treeRoot, dict.GetInt(0, prefix + ".parent"));
        if (parent == nullptr) {
            Log("SNAPSHOT: %s: Snapshot %d has no parent.\n", "SnapshotConfigInfoReadFromDictionaries", i);
            return SnapshotErrorKind::Config;
        }
        SnapshotTreeNode* node = info->NewNode();
        AppendChild(parent, node);
        node->uid = dict.GetInt(0, prefix + ".uid");
        node->fileName = ReadText(dict, "", prefix + ".filename");
        node->displayName = ReadText(dict, "", prefix + ".displayName");
        node->description = ReadText(dict, "", prefix + ".description");
        node->backupManifest = ReadText(dict, "", prefix + ".backupManifest");
        node->createTime = ReadCreateTime(dict, prefix);
        node->type = dict.GetInt(0, prefix + ".type");
        node->clientFlags = static_cast<uint32_t>(dict.GetInt(0, prefix + ".clientFlags"));
        RETURN_IF_ERROR(ReadList(dict, prefix + ".numClones", prefix + ".clone", &node->clones));

        std::vector<std::string> tierNames;
        RETURN_IF_ERROR(ReadList(dict, prefix + ".numTiers", prefix + ".tiers", &tierNames));
        for (const SnapshotRollingTier& tier : info->tiers) {
            if (std::ranges::find(tierNames, std::to_string(tier.uid)) != tierNames.end()) {
                node->tiers.push_back(tier.uid);
            }
        }
        node->tiers.push_back(0);

        int32_t diskCount = 0;
        RETURN_IF_ERROR(ReadCount(dict, prefix + ".numDisks", &diskCount));
        for (int32_t d = 0; d < diskCount; ++d) {
            const std::string diskPrefix = Str_Format("%s.disk%d", prefix, d);
            SnapshotDiskInfo disk;
            disk.nodeName = std::string(dict.GetString(std::nullopt, diskPrefix + ".node").view());
            disk.fileName = ReadText(dict, "", diskPrefix + ".fileName");
            disk.mode = static_cast<SnapshotDiskMode>(dict.GetInt(0, diskPrefix + ".mode"));
            disk.epoch = static_cast<uint64_t>(dict.GetInt64(0, diskPrefix + ".epoch"));
            node->disks.push_back(std::move(disk));
        }

        int32_t replayCount = 0;
        RETURN_IF_ERROR(ReadCount(dict, prefix + ".numZindos", &replayCount));
        for (int32_t r = 0; r < replayCount; ++r) {
            SnapshotReplayInfo replay = ReadReplay(dict, Str_Format("%s.zindo%d", prefix, r));
            const std::string name = replay.fileName.value_or("");
            auto known = std::ranges::find(info->replayFiles, name, &SnapshotReplayFile::fileName);
            if (known != info->replayFiles.end()) {
                ++known->users;
            } else {
                info->replayFiles.push_back({name, 1});
            }
            node->replays.push_back(std::move(replay));
        }
    }
    return {};
}

SnapshotError ReadScreenshots(SnapshotConfigInfo* info) {
    Dictionary& dict = info->snapshotDict;
    int32_t count = 0;
    RETURN_IF_ERROR(ReadCount(dict, "screenshot.numScreenshots", &count));
    for (int32_t i = 0; i < count; ++i) {
        const std::string prefix = Str_Format("screenshot%d", i);
        SnapshotTreeNode* parent = SnapshotTreeFind(info->treeRoot, dict.GetInt(0, prefix + ".snapshot"));
        const int32_t uid = dict.GetInt(0, prefix + ".uid");
        // A screenshot with no uid of its own could not be told from the root.
        if (parent == nullptr || uid == 0) {
            Log("SNAPSHOT: %s: Screenshot %d has no parent or no uid.\n", "SnapshotConfigInfoReadFromDictionaries", i);
            return SnapshotErrorKind::Config;
        }
        SnapshotTreeNode* node = info->NewNode();
        AppendChild(parent, node);
        node->type = kSnapshotTypeScreenshot;
        node->uid = uid;
        node->displayName = ReadText(dict, "", prefix + ".displayName");
        node->description = ReadText(dict, "", prefix + ".description");
        node->fileName = ReadText(dict, "", prefix + ".filename");
        node->createTime = ReadCreateTime(dict, prefix);
        node->clientFlags = static_cast<uint32_t>(dict.GetInt(0, prefix + ".clientFlags"));
        // A screenshot holds at most one replay, whatever its count says.
        if (dict.GetInt(0, prefix + ".numZindos") != 0) {
            node->replays.push_back(ReadReplay(dict, prefix + ".zindo"));
        }
    }
    return {};
}

// The setting names a directory when its full path, taken as it is or from the configuration's directory, is one.
bool NamesDirectory(const SnapshotConfigInfo& info, const std::string& value) {
    return File_IsDirectory(File_IsFullPath(value) ? value : File_JoinPath(info.configDir, value));
}

SnapshotError ReadSettings(SnapshotConfigInfo* info) {
    Dictionary& config = info->configDict;
    Dictionary& snapshot = info->snapshotDict;
    info->lastUID = snapshot.GetInt(0, "snapshot.lastUID");
    info->workingDir = ReadText(config, "", "workingDir");
    info->redoNotWithParent = config.GetBool(true, "snapshot.redoNotWithParent");
    info->vmStateReadOnly = config.GetBool(false, "checkpoint.vmState.readOnly");
    info->needConsolidate = snapshot.GetBool(false, "snapshot.needConsolidate");
    info->helperUID = snapshot.GetInt(0, "snapshot.helperUID");
    info->uncommittedUID = snapshot.GetInt(0, "snapshot.uncommittedUID");
    info->fileSearchPath = ReadText(config, ".", "fileSearchPath").value_or(".");
    info->nvram = ReadText(config, "nvram", "nvram");
    info->extendedConfigFile = ReadText(config, "", "extendedConfigFile");
    info->namespaceDbFile = ReadText(config, "", "namespaceMgr.dbFile");
    info->ftMetadataFile = ReadText(config, "", "ft.metadataFile");
    info->ftLockFile = ReadText(config, "", "ft.lockFile");
    info->deployPkgFileName = ReadText(config, "", "tools.deployPkg.fileName");
    info->templateVM = config.GetBool(false, "templateVM");

    if (snapshot.IsDefined("numCloneOf")) {
        RETURN_IF_ERROR(ReadList(snapshot, "numCloneOf", "cloneOf", &info->cloneOf));
    } else {
        RETURN_IF_ERROR(ReadList(config, "numCloneOf", "cloneOf", &info->cloneOf));
        if (info->lockMode == SnapshotLockMode::Exclusive && !info->cloneOf.empty()) {
            snapshot.SetInt(static_cast<int32_t>(info->cloneOf.size()), "numCloneOf");
            for (size_t i = 0; i < info->cloneOf.size(); ++i) {
                snapshot.SetString(info->cloneOf[i], Str_Format("cloneOf%u", i));
            }
        }
    }

    info->maxSnapshots = config.GetInt(-1, "snapshot.maxSnapshots");
    info->minFreeSpace = config.GetInt64(0, "snapshot.minFreeSpace");
    info->applianceViewEnabled = config.GetBool(false, "applianceView.enabled");
    info->coverLogo = ReadText(config, "", "applianceView.coverPage.logo");
    info->coverName = ReadText(config, "", "applianceView.coverPage.name");
    info->coverAuthor = ReadText(config, "", "applianceView.coverPage.author");
    info->coverVersion = ReadText(config, "", "applianceView.coverPage.version");
    info->coverText = ReadText(config, "", "applianceView.coverPage.text");
    info->zarvinBeginAllowed = !config.GetBool(false, "isolation.tools.zarvinBegin.disable");
    info->policyId = ReadText(config, "", "policy.vm.mvmtid");
    info->hasPolicy = info->policyId.has_value();
    RETURN_IF_ERROR(ReadList(snapshot, "numSentinels", "sentinel", &info->sentinels));
    info->displayName = ReadPlainText(config, "displayName");
    info->logFileName = ReadText(config, "zelvar.log", "log.fileName");
    info->swapDerivedName = ReadText(config, "", "sched.swap.derivedName");
    info->hostLog = ReadText(config, "", "migrate.hostlog");
    info->uuidLocation = ReadText(config, "", "uuid.location");

    // The MRU count is only a maximum: a wrong one is held within what the file could hold.
    const int64_t mruCount = std::clamp<int64_t>(snapshot.GetInt(4, "snapshot.mru.maxNum"), 0,
                                                 static_cast<int64_t>(snapshot.CountExplicitEntries()));
    info->mruUIDs.clear();
    for (int64_t i = 0; i < mruCount; ++i) {
        info->mruUIDs.push_back(snapshot.GetInt(0, Str_Format("snapshot.mru%d.uid", i)));
    }

    info->persistReadCaches = config.GetBool(false, "stream.persistReadCaches");
    info->uuidFt = ReadText(config, "", "uuid.ft");
    info->vmStateFile = ReadText(config, "", "checkpoint.vmState");
    info->replayFileName = ReadText(config, "", "replay.filename");
    return {};
}

SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotConfigInfo* info) {
    info->snapshotVersion = info->snapshotDict.GetInt(1, "snapshot.version");
    if (info->snapshotVersion > 1) {
        Log("SNAPSHOT: %s: Cannot support kwof version: %d\n", "SnapshotConfigInfoReadFromDictionaries",
            info->snapshotVersion);
        return SnapshotErrorKind::Version;
    }
    RETURN_IF_ERROR(ReadSettings(info));

    if (info->workingDir && NamesDirectory(*info, *info->workingDir)) {
        info->fileSearchPath = File_PrependToSearchPath(*info->workingDir, info->fileSearchPath);
    } else {
        const SecretString suspend = info->configDict.GetString(".", "suspend.directory");
        const std::string directory(suspend.view());
        if (!directory.empty() && directory != "." && NamesDirectory(*info, directory)) {
            info->fileSearchPath = File_PrependToSearchPath(directory, info->fileSearchPath);
        }
    }

    info->treeRoot = info->NewNode();
    info->treeRoot->tiers.push_back(0);
    info->currentState = info->NewNode();
    info->currentState->fileName = "currentState";

    RETURN_IF_ERROR(SnapshotInfoReadRollingTiers(info));
    RETURN_IF_ERROR(ReadSnapshots(info));
    RETURN_IF_ERROR(ReadScreenshots(info));

    const int32_t current = info->snapshotDict.GetInt(0, "snapshot.current");
    info->currentSnapshot = SnapshotTreeFind(info->treeRoot, current);
    if (info->currentSnapshot == nullptr) {
        Log("SNAPSHOT: %s: VM's current snapshot %d does not exist.\n", "SnapshotConfigInfoReadFromDictionaries",
            current);
        return SnapshotErrorKind::Inval;
    }
    return ReadCurrentDisks(info);
}

std::string BaseNameOf(std::string_view fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = fileName.substr(dot);
        for (const char* known : {".quib", ".cfg", ".glav", ".kvox"}) {
            if (extension == known) {
                return std::string(fileName.substr(0, dot));
            }
        }
    }
    return std::string(fileName);
}

SnapshotError LockAndOpen(const std::string& path, SnapshotConfigInfo* info) {
    constexpr const char* kTag = "SnapshotConfigInfoReadEx";
    if (info->lockMode != SnapshotLockMode::None) {
        FileError error = FileError::Success;
        info->lockToken = FileLock_Lock(
            info->snapshotDictPath,
            info->lockMode == SnapshotLockMode::Exclusive ? FileLockMode::Exclusive : FileLockMode::Shared,
            kLockWaitMsec, &error);
        if (const SnapshotError mapped = SnapshotMapErrno(info->lockToken != nullptr, error); Failed(mapped)) {
            Log("SNAPSHOT: %s: Failed to lock '%s': '%s'.\n", kTag, info->snapshotDictPath,
                Snapshot_Err2String(mapped));
            return mapped;
        }
    }
    const FileIOOpenFlags access =
        info->lockMode == SnapshotLockMode::Exclusive ? kFileIOReadWrite : FileIOOpenFlags(FileIOOpenFlag::Read);
    if (const FileIOResult result =
            FileIO_Open(info->configPath, access, FileIOOpenAction::OpenExisting, &info->configFile);
        result != FileIOResult::Success) {
        Log("SNAPSHOT: %s: Open error on '%s': %s\n", kTag, path, FileIO_MsgError(result));
        return result == FileIOResult::NotFound ? SnapshotError(SnapshotErrorKind::NotFound)
                                                : Snapshot_MakeErrorFromFileIO(result);
    }
    FileIOResult result =
        FileIO_Open(info->snapshotDictPath, access, FileIOOpenAction::OpenExisting, &info->snapshotDictFile);
    if (result == FileIOResult::NotFound) {
        if (info->lockMode == SnapshotLockMode::None) {
            return {};
        }
        Log("SNAPSHOT: %s: Creating new snapshot dictionary, '%s'.\n", kTag, info->snapshotDictPath);
        // Only as a new file: the name may be a link, dangling or not, to anywhere.
        result = FileIO_Open(info->snapshotDictPath, access, FileIOOpenAction::CreateNew, &info->snapshotDictFile);
    }
    if (result != FileIOResult::Success) {
        Log("SNAPSHOT: %s: Open error on '%s': %s\n", kTag, info->snapshotDictPath, FileIO_MsgError(result));
        return Snapshot_MakeErrorFromFileIO(result);
    }
    return {};
}

SnapshotError ReadDataKeys(SnapshotConfigInfo* info) {
    constexpr const char* kTag = "SnapshotConfigInfoReadEx";
    if (const SecretString text = info->configDict.GetString(std::nullopt, "dataFileKey"); !text.view().empty()) {
        if (Failed(CryptoKey_Import(text, std::nullopt, &info->dataKey))) {
            Log("SNAPSHOT: %s: VM contains invalid data key.\n", kTag);
            return SnapshotErrorKind::Crypto;
        }
        info->dataKeyRing.emplace();
        info->dataKeyRing->AddKey(info->dataKey);
    }
    if (const SecretString text = info->configDict.GetString(std::nullopt, "ancestorDataFileKeys");
        !text.view().empty()) {
        KeySafeUserRing ring;
        if (const KeySafeError error = KeySafeUserRing_Import(text, &ring); Failed(error)) {
            Log("SNAPSHOT: %s: VM contains invalid ancestor data keys ring: %s.\n", kTag, KeySafeError_ToString(error));
            return SnapshotErrorKind::Crypto;
        }
        info->ancestorKeysRing = std::move(ring);
    }
    if (info->ancestorKeysRing) {
        info->allDataKeysRing = *info->ancestorKeysRing;
    } else if (info->dataKey) {
        info->allDataKeysRing.emplace();
    }
    if (info->allDataKeysRing && info->dataKey) {
        info->allDataKeysRing->AddKey(info->dataKey);
    }
    return {};
}

SnapshotError ReadExSteps(const std::string& path, const SnapshotReadOptions& options, SnapshotConfigInfo* info,
                          bool* legacyConfig) {
    constexpr const char* kTag = "SnapshotConfigInfoReadEx";
    const std::optional<std::string> fullPath = File_FullPath(path);
    if (!fullPath) {
        Log("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", kTag, path);
        return Snapshot_MakeErrorFromFileIO(FileIOResult::Generic);
    }
    info->configPath = *fullPath;
    PathParts parts = File_GetDirAndBase(info->configPath);
    info->configDir = std::move(parts.directory);
    info->baseName = BaseNameOf(parts.base);
    info->snapshotDictPath =
        options.alternateName
            ? Str_Format("%s/%s.%s.%s", info->configDir, info->baseName, kSnapshotDictExtension, "usd")
            : Str_Format("%s/%s.%s", info->configDir, info->baseName, kSnapshotDictExtension);
    info->lockMode = options.lockMode;
    RETURN_IF_ERROR(LockAndOpen(path, info));

    if (!info->configDict.LoadFromHandleAndUnlock(info->configFile, options.unlockInput, options.ring)) {
        Log("SNAPSHOT: %s: Unable to load dict from '%s'.\n", kTag, path);
        return SnapshotErrorKind::Dictionary;
    }
    info->configEncoding = info->configDict.encoding();
    info->configVersion = info->configDict.GetInt(1, "config.version");
    if (info->configVersion < 8 && info->configDict.GetInt(1, "snapshot.version") < 2) {
        Log("SNAPSHOT: %s: Snapshot failed due to version error: %d\n", kTag, info->configVersion);
        if (legacyConfig != nullptr) {
            *legacyConfig = true;
        }
        return SnapshotErrorKind::Version;
    }
    info->unlockInput = options.unlockInput;
    if (options.ring != nullptr) {
        info->authKeys = *options.ring;
    }
    return {};
}

SnapshotError LoadSnapshotDict(SnapshotConfigInfo* info) {
    if (FileIO_IsValid(info->snapshotDictFile) &&
        !info->snapshotDict.LoadFromHandleAndUnlock(info->snapshotDictFile, nullptr,
                                                    info->dataKeyRing ? &*info->dataKeyRing : nullptr)) {
        Log("SNAPSHOT: %s: Unable to load dict from '%s'.\n", "SnapshotConfigInfoReadEx", info->snapshotDictPath);
        return SnapshotErrorKind::Dictionary;
    }
    if (const SnapshotError error = SnapshotConfigInfoReadFromDictionaries(info); Failed(error)) {
        LogReadFailure(error);
        return error;
    }
    if (info->hasPolicy) {
        info->policyFilePath = Str_Format("%s/%s.dwix", info->configDir, info->baseName);
    }
    return {};
}

bool IsDeviceName(std::string_view name) {
    return name.starts_with("/dev/");
}

SnapshotError ExpandDisksOfState(SnapshotConfigInfo* info, SnapshotTreeNode* node, bool tolerateMissingFiles) {
    constexpr const char* kFinder = "SnapshotConfigExtFinder";
    bool missing = false;
    for (SnapshotDiskInfo& disk : node->disks) {
        if (disk.fileName) {
            std::string fullPath;
            disk.found = SnapshotConfigFindFile(*info, *disk.fileName, &fullPath);
            if (!disk.found) {
                Log("SNAPSHOT: %s: Unable to find file: '%s'\n", kFinder, *disk.fileName);
                missing = true;
                continue;
            }
            disk.fileName = fullPath;
            if (tolerateMissingFiles) {
                continue;
            }
            std::vector<std::string> extents;
            if (const DiskLibError error = DiskLib_EnumExtents(
                    fullPath, info->allDataKeysRing ? &*info->allDataKeysRing : nullptr, ExtentFilter::All, &extents);
                Failed(error)) {
                Log("SNAPSHOT: %s: Failed to enumerate the disks for '%s'.\n", "SnapshotConfigInfoExpandDisksInt",
                    fullPath);
                return Snapshot_MakeErrorFromDiskLib(error);
            }
            for (const std::string& extent : extents) {
                std::string extentPath;
                if (!IsDeviceName(extent) && !SnapshotConfigFindFile(*info, extent, &extentPath)) {
                    Log("SNAPSHOT: %s: Unable to find file: '%s'\n", kFinder, extent);
                    missing = true;
                }
            }
        } else if (!disk.baseUrl) {
            Log("SNAPSHOT: %s: No filename or baseUrl for device '%s'.\n", "SnapshotConfigInfoExpandDisksInt",
                disk.nodeName);
            return SnapshotErrorKind::Config;
        }
    }
    return missing && !tolerateMissingFiles ? SnapshotError(SnapshotErrorKind::NotFound) : SnapshotError();
}

void ExpandVM(SnapshotConfigInfo* info) {
    if (info->vmStateFile) {
        std::string fullPath;
        if (SnapshotConfigFindFile(*info, *info->vmStateFile, &fullPath)) {
            info->vmStateFile = fullPath;
        } else {
            Log("SNAPSHOT: %s: Unable to find '%s'.  Setting vmState to NULL.\n", "SnapshotConfigInfoExpandVM",
                *info->vmStateFile);
            info->vmStateFile.reset();
        }
    }
    if (info->nvram && !info->nvramPath) {
        info->nvramPath = File_JoinPath(info->configDir, *info->nvram);
    }
    if (info->extendedConfigFile && !info->extendedConfigPath) {
        info->extendedConfigPath = File_JoinPath(info->configDir, *info->extendedConfigFile);
    }
    if (info->namespaceDbFile && !info->namespaceDbPath) {
        info->namespaceDbPath = File_IsFullPath(*info->namespaceDbFile)
                                    ? *info->namespaceDbFile
                                    : File_JoinPath(info->configDir, *info->namespaceDbFile);
        info->namespaceJournalPath = *info->namespaceDbPath + "-journal";
    }
}

}  // namespace

SnapshotConfigInfo::SnapshotConfigInfo() = default;

SnapshotConfigInfo::~SnapshotConfigInfo() {
    (void)FileIO_Close(configFile);
    (void)FileIO_Close(snapshotDictFile);
    if (lockToken != nullptr) {
        if (const FileError error = FileLock_Unlock(std::move(lockToken)); error != FileError::Success) {
            Warning("SNAPSHOT: Failed to unlock file: %s.\n", File_ErrorString(error));
        }
    }
}

SnapshotTreeNode* SnapshotConfigInfo::NewNode() {
    nodes_.push_back(std::make_unique<SnapshotTreeNode>());
    return nodes_.back().get();
}

int32_t SnapshotScsiTargetCount(Dictionary& dict, int32_t adapter) {
    constexpr int32_t kTargets = 16;
    constexpr int32_t kMostTargets = 255;
    const SecretString kind = dict.GetString("buslogic", Str_Format("scsi%d.virtualDev", adapter));
    if (!StrUtil_CaselessEquals(kind, "pvscsi")) {
        return kTargets;
    }
    return std::clamp(dict.GetInt(kTargets, Str_Format("scsi%d.maxTargets", adapter)), kTargets, kMostTargets);
}

SnapshotError SnapshotMapErrno(bool locked, FileError error) {
    if (locked) {
        return {};
    }
    switch (error) {
        case FileError::AccessDenied:
        case FileError::ReadOnlyMedia: return Snapshot_MakeErrorFromFileIO(FileIOResult::NoPermission);
        case FileError::NotFound: return Snapshot_MakeErrorFromFileIO(FileIOResult::NotFound);
        case FileError::NameTooLong: return Snapshot_MakeErrorFromFileIO(FileIOResult::NameTooLong);
        // A wait that ran out, or a lock still busy after it: the snapshot dictionary is locked.
        case FileError::Success:
        case FileError::WouldBlock: return Snapshot_MakeErrorFromFileIO(FileIOResult::Lock);
        default:
            if (static_cast<int32_t>(error) == 1) {
                return Snapshot_MakeErrorFromFileIO(FileIOResult::NoPermission);
            }
            Warning("%s: Unexpected error code: %d\n", "SnapshotMapErrno", static_cast<int32_t>(error));
            return SnapshotErrorKind::NoPerm;
    }
}

SnapshotError SnapshotConfigInfoReadEx(const std::string& path, const SnapshotReadOptions& options,
                                       SnapshotConfigInfoPtr* info, bool* legacyConfig) {
    info->reset();
    if (legacyConfig != nullptr) {
        *legacyConfig = false;
    }
    auto record = std::make_unique<SnapshotConfigInfo>();
    const auto logFailure = [&](SnapshotError error) {
        Log("SNAPSHOT: %s failed for file '%s': %s (%d)\n", "SnapshotConfigInfoReadEx", path,
            Snapshot_Err2String(error), static_cast<int>(error.kind));
        return error;
    };
    if (const SnapshotError error = ReadExSteps(path, options, record.get(), legacyConfig); Failed(error)) {
        return logFailure(error);
    }
    if (const SnapshotError error = ReadDataKeys(record.get()); Failed(error)) {
        *info = std::move(record);
        return error;
    }
    if (const SnapshotError error = LoadSnapshotDict(record.get()); Failed(error)) {
        return logFailure(error);
    }
    *info = std::move(record);
    return {};
}

SnapshotError SnapshotConfigInfoRead(const std::string& path, const SnapshotReadOptions& options,
                                     SnapshotConfigInfoPtr* info, bool* legacyConfig) {
    SnapshotConfigInfoPtr record;
    SnapshotReadOptions plain = options;
    plain.alternateName = false;
    const SnapshotError error = SnapshotConfigInfoReadEx(path, plain, &record, legacyConfig);
    info->reset();
    RETURN_IF_ERROR(error);
    RETURN_IF_ERROR(SnapshotConfigInfoExpand(record.get(), false, false));
    *info = std::move(record);
    return {};
}

SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo* info, bool tolerateMissingFiles, bool currentStateOnly) {
    ExpandVM(info);
    if (info->disksExpanded) {
        return {};
    }
    const auto fail = [](SnapshotError error) {
        Log("SNAPSHOT: %s SnapshotConfigInfoExpandDisks: Error %d\n", "SnapshotConfigInfoExpand",
            static_cast<int>(error.kind));
        return error;
    };
    if (const SnapshotError error = ExpandDisksOfState(info, info->currentState, tolerateMissingFiles); Failed(error)) {
        Log("SNAPSHOT: %s: SnapshotConfigInfoExpandDisksInt Error %d\n", "SnapshotConfigInfoExpandDisks",
            static_cast<int>(error.kind));
        return fail(error);
    }
    if (currentStateOnly) {
        return {};
    }
    if (const SnapshotError error = SnapshotTreeIntIterate(
            info->treeRoot,
            [&](SnapshotTreeNode* node) { return ExpandDisksOfState(info, node, tolerateMissingFiles); });
        Failed(error)) {
        Log("SNAPSHOT: %s: SnapshotTreeIntIterate Error %d\n", "SnapshotConfigInfoExpandDisks",
            static_cast<int>(error.kind));
        return fail(error);
    }
    info->disksExpanded = true;
    return {};
}

SnapshotTreeNode* SnapshotTreeFind(SnapshotTreeNode* node, int32_t uid) {
    SnapshotTreeNode* found = nullptr;
    (void)SnapshotTreeIntIterate(node, [&](SnapshotTreeNode* visited) -> SnapshotError {
        if (visited->uid == uid) {
            found = visited;
            return SnapshotErrorKind::Failed;  // ends the walk
        }
        return {};
    });
    return found;
}

SnapshotError SnapshotTreeIntIterate(SnapshotTreeNode* root, SnapshotTreeVisitor visit) {
    // Groups of siblings that wait, each given by its first node; the one found last is taken first.
    std::vector<SnapshotTreeNode*> groups;
    if (root != nullptr) {
        groups.push_back(root);
    }
    while (!groups.empty()) {
        SnapshotTreeNode* node = groups.back();
        groups.pop_back();
        for (; node != nullptr; node = node->nextSibling) {
            RETURN_IF_ERROR(visit(node));
            if (node->firstChild != nullptr) {
                groups.push_back(node->firstChild);
            }
        }
    }
    return {};
}

bool SnapshotConfigFindFile(const SnapshotConfigInfo& info, const std::string& name, std::string* fullPath) {
    if (name.find("://") != std::string::npos && ObjLib_ObjTypeOf(name) != ObjLibObjType::File) {
        if (!ObjLib_Exists(name)) {
            return false;
        }
        *fullPath = name;
        return true;
    }
    std::optional<std::string> found = File_FindFileInSearchPath(name, info.fileSearchPath, info.configDir);
    if (!found && name.find('\\') != std::string::npos) {
        // A configuration written on another system may separate its names with a backslash.
        std::string converted = name;
        std::ranges::replace(converted, '\\', '/');
        found = File_FindFileInSearchPath(converted, info.fileSearchPath, info.configDir);
    }
    if (!found) {
        return false;
    }
    *fullPath = std::move(*found);
    return true;
}

}  // namespace morvantile
