/*
 * Passes requests to clone a file or reserve space on a network file system to the plug-in that
 * takes that file system. Each request looks up the mount, starts a session, sends one record to
 * the plug-in, counts the outcome and ends the session. The plug-in is found in a cache of
 * mappings or, failing that, by trying to start a session with each one in turn. The shared state
 * has one lock for loading and counters and another for the cache, and each cache entry has its
 * own, held for reading while the entry is in use. `DiskLibNasPlugin_Exit` empties it all, and the
 * next request loads the plug-ins again.
 */
#include "formats/plugin/nas_plugin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/hostinfo.h"
#include "base/lock.h"
#include "base/log.h"
#include "extent/error_conversion.h"
#include "extent/plugin_registry.h"
#include "file/path.h"

namespace morvantile {
namespace {

constexpr MXUserRank kNasLockRank = 0xF0005007;
// The ranks rise in the order in which these locks nest: the table's, then an entry's, then the
// one for starting a session, which is taken while an entry is read-locked.
constexpr MXUserRank kMappingTableRank = 0xF0005007;
constexpr MXUserRank kMappingEntryRank = 0xF0005008;
constexpr MXUserRank kStartSessionRank = 0xFF000000;

constexpr size_t kMostMappings = 32;
constexpr uint64_t kSweepSeconds = 1200;
constexpr uint64_t kStatsLogSeconds = 3600;
constexpr uint64_t kNanosecondsPerSecond = 1000000000;

constexpr QelError kQelFailed = MORVANTILE_QEL_E_FAILED;
constexpr QelError kQelNotSupported = MORVANTILE_QEL_E_NOT_SUPPORTED;
// An end of session without a plug-in to end it with.
constexpr QelError kQelNoSession = MORVANTILE_QEL_E_INVALID_ARG;

// The plug-in whose start of a session must not run on two threads at once.
constexpr std::string_view kSerialisedPlugin = "EMCNasPlugin";

// Whole seconds, rounded down. Only differences between two readings are used.
uint64_t NowSeconds() {
    return Hostinfo_SystemTimerNS() / kNanosecondsPerSecond;
}

// The counters of one plug-in.
enum StatWord : size_t {
    kReserveSuccess = 1,
    kReserveFailure,
    kExtStatsSuccess,
    kExtStatsFailure,
    kLazyCloneSuccess,
    kFullCloneSuccess,
    kDryRunSuccess,
    kLazyCloneFailure,
    kFullCloneFailure,
    kDryRunFailure,
    kStatWords
};
constexpr uint32_t kExtendedStatsMagic = 0x4E415333;

// One record for each plug-in found at loading; the descriptor's address is what
// `DiskLibNasPluginUpdateStats` searches for.
struct NasPluginStats {
    const MorvantilePluginDescriptor* descriptor = nullptr;
    std::array<uint32_t, kStatWords> words{};
};

// One file system and the plug-in that took it; a negative entry has none, and spares the probing until it goes
// stale.
struct NasPluginMapping {
    explicit NasPluginMapping(std::string mappingKey, DiskLibPluginNode* pluginNode)
        : key(std::move(mappingKey)), node(pluginNode) {}

    std::string key;
    DiskLibPluginNode* node;  // pinned while the entry lives
    // Held shared by whoever uses `node`; `FreeMapping` takes it exclusively to wait for them.
    MXUserRWLock lock{"NasPluginMappingLockE", kMappingEntryRank};
    // Set and read under the mapping lock. The entry stays in the table until a lookup meets it or
    // it is evicted.
    bool stale = false;

    const MorvantilePluginDescriptor* descriptor() const { return node != nullptr ? node->descriptor : nullptr; }
};

// `None` holds before the first start-up and after a shut-down. While `ShuttingDown`, lookups find
// nothing and additions are refused, and a start-up does not turn it back to `Ready`.
enum class CacheState { None, Ready, ShuttingDown };

struct NasState {
    MXUserExclLock lock{"nasPluginLock", kNasLockRank};
    bool loaded = false;
    size_t pluginCount = 0;
    std::vector<NasPluginStats> stats;
    uint64_t lastStatsLog = 0;

    MXUserExclLock startSessionLock{"nasPluginStartSessionLock", kStartSessionRank};

    MXUserExclLock mappingLock{"NasPluginMappingLockH", kMappingTableRank};
    // Holds the same entries as `order`; both change together under `mappingLock`.
    std::unordered_map<std::string, NasPluginMapping*> table;
    std::list<NasPluginMapping*> order;  // the least recently used first
    CacheState state = CacheState::None;
    // Atomic because it is raised after the mapping lock is released. Hits on negative entries
    // count too.
    std::atomic<uint32_t> lookups = 0;
    uint64_t lastSweep = 0;
};

// Never destroyed, so the locks and the cache still work for code that runs while the process
// exits.
NasState& State() {
    static auto& state = *new NasState;
    return state;
}

// Filled by `DiskLibNasPluginFindAndStartSession`. The node is pinned until
// `DiskLibNasPluginEndSession`, and the two words are the plug-in's own: they are handed back to
// it unchanged with each call.
struct NasPluginSession {
    DiskLibPluginNode* node = nullptr;
    const MorvantilePluginDescriptor* descriptor = nullptr;
    uintptr_t words[2] = {0, 0};
};

// The text fields point into `info`, which must outlive the record.
MorvantileNasPluginFsInfo ToPlugin(const FileMountInfo& info) {
    // An empty field reaches the plug-in as null. The file system type is the exception and is
    // passed even when empty.
    const auto text = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
    return {info.fileSystemType.c_str(), info.version, text(info.serverAddress), text(info.remoteMountPoint),
            text(info.volumeName)};
}

// A result of 0 means that the plug-in took the file system. Calls to other plug-ins may overlap;
// only the serialised one waits for its turn.
QelError StartPluginSession(const DiskLibPluginNode& node, const MorvantileNasPluginFsInfo& fs, uintptr_t words[2]) {
    const auto start = node.descriptor->ops.nas.startSession;
    if (kSerialisedPlugin == node.name()) {
        const std::lock_guard lock(State().startSessionLock);
        return start(&fs, 0, words);
    }
    return start(&fs, 0, words);
}

// The entry must be out of the table already, so that no new user can find it. Taking the lock
// exclusively then waits for the users it still has. The caller's own read lock has to go first,
// or the thread would wait for itself.
void FreeMapping(NasPluginMapping* entry, bool readHeld) {
    // Those who use it finish first.
    if (readHeld) {
        entry->lock.unlock_shared();
    }
    entry->lock.lock();
    DiskLibPlugin_Release(&entry->node, true);
    // The lock is a member of the entry, so it must be free before the entry is deleted.
    entry->lock.unlock();
    delete entry;
}

// Takes the entry out of table and list. The mapping lock is held.
void UnlinkMapping(NasState& state, NasPluginMapping* entry) {
    // The entry itself survives this, since its key is still read here and its users may not be
    // done.
    state.table.erase(entry->key);
    state.order.remove(entry);
}

// The entry, read-locked for the caller, or null.
NasPluginMapping* NasPluginLookupMapping(const std::string& key, bool lockHeld, bool moveToRecent) {
    NasState& state = State();
    // With `lockHeld` the caller owns the mapping lock, and locking it again here would block the
    // thread on itself.
    std::unique_lock lock(state.mappingLock, std::defer_lock);
    if (!lockHeld) {
        lock.lock();
    }
    if (state.state != CacheState::Ready) {
        return nullptr;
    }
    const auto found = state.table.find(key);
    if (found == state.table.end()) {
        return nullptr;
    }
    NasPluginMapping* entry = found->second;
    // Taken while the table is still locked. Otherwise another thread could unlink and free the
    // entry between the search and this line.
    entry->lock.lock_shared();
    // A stale entry counts as not found and is freed on the way. This is left out when the caller
    // holds the mapping lock, because freeing may wait for readers and the lock should not be kept
    // that long.
    if (entry->stale && !lockHeld) {
        UnlinkMapping(state, entry);
        lock.unlock();
        FreeMapping(entry, true);
        return nullptr;
    }
    if (moveToRecent) {
        // The back of the list is the most recent place, so the front is what
        // `NasPluginAddMapping` evicts.
        state.order.remove(entry);
        state.order.push_back(entry);
    }
    return entry;
}

QelError NasPluginAddMapping(const std::string& key, DiskLibPluginNode* node) {
    NasState& state = State();
    if (state.state != CacheState::Ready) {
        return kQelFailed;
    }
    // Made and pinned before the table is locked. The pin is the entry's own, apart from that of
    // the session which found the plug-in, so either can end first.
    auto* entry = new NasPluginMapping(key, node);
    if (node != nullptr) {
        DiskLibPlugin_Pin(node);
    }
    NasPluginMapping* evicted = nullptr;
    QelError result = 0;
    {
        const std::lock_guard lock(state.mappingLock);
        // Tested again under the lock, as a shut-down may have begun in between.
        if (state.state != CacheState::Ready) {
            result = kQelNotSupported;
        } else if (const auto existing = state.table.find(key); existing != state.table.end()) {
            // Another thread mapped the same key while this one was probing. Its entry stays and
            // the new one is dropped, even if the two name different plug-ins.
            if (existing->second->descriptor() != entry->descriptor()) {
                Log("DISKLIB-PLUGIN :%s : WARNING: Mismatched plugin-mapping for IP %s ...\n", "NasPluginAddMapping",
                    key);
            }
            result = kQelFailed;
        } else {
            // With 32 entries the front one goes and the new one makes 32 again. The evicted entry
            // is freed only after the table is unlocked, since that may wait for its readers.
            if (state.table.size() >= kMostMappings) {
                evicted = state.order.front();
                UnlinkMapping(state, evicted);
            }
            state.table.emplace(key, entry);
            state.order.push_back(entry);
        }
    }
    if (evicted != nullptr) {
        FreeMapping(evicted, false);
    }
    if (result != 0) {
        FreeMapping(entry, false);
    }
    return result;
}

// Forgets a mapping whose plug-in no longer takes its file system.
void NasPluginRemoveMapping(const std::string& key) {
    NasState& state = State();
    NasPluginMapping* entry = nullptr;
    {
        const std::lock_guard lock(state.mappingLock);
        // Search and unlinking happen under one hold of the mapping lock, so no other thread can
        // take the entry in between. Another thread may have removed it earlier, which ends here
        // with a log line.
        entry = NasPluginLookupMapping(key, true, false);
        if (entry == nullptr) {
            Log("DISKLIB-PLUGIN : %s : Failed to Delete NAS mapping for %s\n", "DiskLibNasPluginFindAndStartSession",
                key);
            return;
        }
        UnlinkMapping(state, entry);
    }
    // Drops the read lock that the lookup took, then waits for the other readers.
    FreeMapping(entry, true);
}

// Runs at the start of each search for a plug-in and does little once the plug-ins are loaded. A
// failed load leaves `loaded` false, so the next request tries again.
QelError DiskLibNasPluginInit(const NasPluginHost& host) {
    NasState& state = State();
    const std::lock_guard lock(state.lock);
    if (!state.loaded) {
        if (const DiskLibError error = DiskLib_LoadPlugins(host.location); Failed(error)) {
            Log("DISKLIB-PLUGIN : Could not load NAS plugin(s) from '%s': %s (%d).\n", host.location,
                DiskLib_Err2String(error), error.value());
            return kQelFailed;
        }
        state.loaded = true;
        state.stats.clear();
        DiskLibPluginIterator iterator;
        for (DiskLibPluginNode* node = DiskLibPlugin_IterateFirst(&iterator, DiskLibPluginType::Nas); node != nullptr;
             node = DiskLibPlugin_IterateNext(&iterator)) {
            // The counters start at zero. Having no NAS plug-in at all still counts as loaded.
            state.stats.push_back({node->descriptor, {}});
        }
        state.pluginCount = state.stats.size();
        state.lastStatsLog = NowSeconds();
    }
    // Nested inside the other lock, so code that holds the mapping lock must not ask for
    // `state.lock`.
    const std::lock_guard mappings(state.mappingLock);
    if (state.state == CacheState::None) {
        state.state = CacheState::Ready;
        state.lastSweep = NowSeconds();
    }
    return 0;
}

// Called with each request, but acts at most once in 1200 seconds. It gives file systems that no
// plug-in took another chance. With the last sweep at second 0, an entry added at second 100 is
// marked by the first request from second 1200 on.
void SweepNegativeMappings(NasState& state) {
    const std::lock_guard lock(state.mappingLock);
    if (state.state != CacheState::Ready || NowSeconds() - state.lastSweep < kSweepSeconds) {
        return;
    }
    for (NasPluginMapping* entry : state.order) {
        if (entry->descriptor() == nullptr) {
            entry->stale = true;
        }
    }
    state.lastSweep = NowSeconds();
}

// On 0 the session holds a pin and must be ended with `DiskLibNasPluginEndSession`; on any other
// result it is empty. `kQelNotSupported` means that no plug-in took the file system, or that a
// cached entry says so.
QelError DiskLibNasPluginFindAndStartSession(const FileMountInfo& info, const NasPluginHost& host,
                                             NasPluginSession* session) {
    *session = {};
    if (const QelError error = DiskLibNasPluginInit(host); error != 0) {
        return error;
    }
    NasState& state = State();
    // Before the lookup, so that this request already ignores a negative entry that has grown too
    // old.
    SweepNegativeMappings(state);
    const std::string key = NasPluginMappingKey(info);
    const MorvantileNasPluginFsInfo fs = ToPlugin(info);

    if (NasPluginMapping* entry = NasPluginLookupMapping(key, false, true)) {
        ++state.lookups;
        if (entry->node == nullptr) {
            entry->lock.unlock_shared();
            return kQelNotSupported;
        }
        uintptr_t words[2] = {0, 0};
        if (StartPluginSession(*entry->node, fs, words) == 0) {
            // Pinned for the session while the read lock still keeps the entry, and with it the
            // entry's own pin, alive.
            DiskLibPlugin_Pin(entry->node);
            *session = {entry->node, entry->node->descriptor, {words[0], words[1]}};
            entry->lock.unlock_shared();
            return 0;
        }
        // The plug-in no longer takes the file system. The read lock must go before the mapping is
        // removed, as the removal waits for all readers, this thread included. The search then
        // goes on with each plug-in in turn.
        entry->lock.unlock_shared();
        NasPluginRemoveMapping(key);
    }

    DiskLibPluginIterator iterator;
    for (DiskLibPluginNode* node = DiskLibPlugin_IterateFirst(&iterator, DiskLibPluginType::Nas); node != nullptr;
         node = DiskLibPlugin_IterateNext(&iterator)) {
        uintptr_t words[2] = {0, 0};
        // Whatever the error, the plug-in counts as not taking this file system. The first one
        // that starts a session wins, so the registry's order decides between several.
        if (StartPluginSession(*node, fs, words) != 0) {
            continue;
        }
        // The iterator's pin is the session's now.
        *session = {node, node->descriptor, {words[0], words[1]}};
        // Not being cached does no harm to the session; a later request only has to probe again.
        if (NasPluginAddMapping(key, node) != 0) {
            Log("DISKLIB-PLUGIN : %s : NasPluginAddMapping failed\n", "DiskLibNasPluginFindAndStartSession");
        }
        return 0;
    }
    // Remembered as negative, so that the next requests skip the probing until a sweep marks the
    // entry.
    if (NasPluginAddMapping(key, nullptr) != 0) {
        Log("DISKLIB-PLUGIN : %s : NasPluginAddMapping failed\n", "DiskLibNasPluginFindAndStartSession");
    }
    return kQelNotSupported;
}

QelError DiskLibNasPluginEndSession(NasPluginSession* session) {
    if (session->node == nullptr || session->descriptor == nullptr) {
        return kQelNoSession;
    }
    // Called before the release, as the pin is what holds the plug-in in place while its code
    // runs.
    const QelError result = session->descriptor->ops.nas.endSession(session->words[0], session->words[1]);
    DiskLibPlugin_Release(&session->node, true);
    return result;
}

// The caller holds `state.lock`, which guards the counters.
void LogStats(NasState& state) {
    for (const NasPluginStats& record : state.stats) {
        const auto& w = record.words;
        Log(" OXEL-NAS :: %s: SUCCESSES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun [%u], Ext-stats [%u] \n",
            record.descriptor->name, w[kReserveSuccess], w[kFullCloneSuccess], w[kLazyCloneSuccess], w[kDryRunSuccess],
            w[kExtStatsSuccess]);
        Log(" OXEL-NAS :: %s: FAILURES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun [%u], Ext-stats [%u] \n",
            record.descriptor->name, w[kReserveFailure], w[kFullCloneFailure], w[kLazyCloneFailure], w[kDryRunFailure],
            w[kExtStatsFailure]);
    }
    Log(" OXEL-NAS :: NAS Mapping Used successfully for %u times\n", state.lookups.load());
}

void DiskLibNasPluginUpdateStats(const MorvantilePluginDescriptor* descriptor, uint32_t magic, uint32_t flags,
                                 bool success) {
    NasState& state = State();
    const std::lock_guard lock(state.lock);
    auto record = std::ranges::find(state.stats, descriptor, &NasPluginStats::descriptor);
    // The records are cleared by a shut-down, so a request that ends after one is not counted.
    if (record == state.stats.end()) {
        return;
    }
    auto& words = record->words;
    if (magic == MORVANTILE_NAS_CLONE_MAGIC) {
        const bool lazy = (flags & kNasCloneLazy) != 0;
        // A dry run is counted twice: a lazy one that succeeds raises both the lazy and the
        // dry-run counter.
        ++words[success ? (lazy ? kLazyCloneSuccess : kFullCloneSuccess)
                        : (lazy ? kLazyCloneFailure : kFullCloneFailure)];
        if ((flags & kNasCloneDryRun) != 0) {
            ++words[success ? kDryRunSuccess : kDryRunFailure];
        }
    } else if (magic == MORVANTILE_NAS_RESERVE_MAGIC) {
        ++words[success ? kReserveSuccess : kReserveFailure];
    } else if (magic == kExtendedStatsMagic) {
        ++words[success ? kExtStatsSuccess : kExtStatsFailure];
    }
    // Checked only when a request is counted, so an idle process logs nothing, and a busy one logs
    // about once an hour.
    if (NowSeconds() - state.lastStatsLog >= kStatsLogSeconds) {
        LogStats(state);
        state.lastStatsLog = NowSeconds();
    }
}

// Called by the plug-in while a request runs. False means that the caller's progress refused the
// advance; without a progress to report to, the answer is true.
bool DiskLibNasPluginProgressCB(MorvantileNasPluginProgress* record) {
    if (record->weight == nullptr || record->weight->progress == nullptr) {
        return true;
    }
    auto* progress = static_cast<DiskLibProgress*>(record->weight->progress);
    // Scales the plug-in's work to its share of the caller's: with 512-byte sectors, 1048576 bytes
    // at weight 50 are 2048 sectors and advance by 1024. Multiplying before dividing by 100 keeps
    // small weights from becoming 0. Bytes short of a whole sector are dropped.
    const uint64_t sectors = record->bytesSinceReport / kSectorSize * record->weight->weight / 100;
    return !Failed(progress->Advance(sectors * kSectorSize));
}

// `record` points to `pair` in the same object, so it must not be copied or moved, and it has to
// outlive the request that uses it.
struct NasProgress {
    NasProgress(DiskLibProgress* caller, uint32_t weight) : pair{caller, weight} {
        record.weight = &pair;
        record.reportInterval = caller != nullptr ? caller->step() * kSectorSize : 0;
        record.report = DiskLibNasPluginProgressCB;
    }

    MorvantileNasPluginWeight pair;
    MorvantileNasPluginProgress record{};
};

bool MoreThanOnePlugin() {
    NasState& state = State();
    const std::lock_guard lock(state.lock);
    return state.pluginCount > 1;
}

// Translates the caller's flags into those of the plug-in interface; bits not tested here are
// dropped. `otherVolume` is worked out by the caller from the two mounts.
uint32_t CloneRequestFlags(uint32_t flags, bool otherVolume) {
    uint32_t request = 0;
    if ((flags & kNasCloneLazy) != 0) {
        request |= MORVANTILE_NAS_CLONE_LAZY;
    }
    if (otherVolume) {
        request |= MORVANTILE_NAS_CLONE_OTHER_VOLUME;
    }
    if ((flags & kNasCloneDryRun) != 0) {
        request |= MORVANTILE_NAS_CLONE_DRY_RUN;
    }
    if ((flags & kNasClonePassedOn) != 0) {
        request |= MORVANTILE_NAS_CLONE_PASSED_ON;
    }
    return request;
}

// Only the directory is made canonical, and the last part is joined on as given, so the file
// itself is not looked up. In the working directory "/vols/a", "disk.img" becomes
// "/vols/a/disk.img". A path without a last part gives nothing.
std::optional<std::string> CloneDestination(const std::string& destination) {
    PathParts parts = File_SplitPath(destination);
    std::optional<std::string> directory =
        parts.directory.empty() ? File_Cwd() : Util_GetCanonicalPath(parts.directory);
    if (!directory || directory->empty() || parts.base.empty()) {
        return std::nullopt;
    }
    return File_JoinPath(*directory, parts.base);
}

}  // namespace

// File systems of one server share one mapping. Those without an address share one for each
// version, such as "KRELLv3" for version 3.
std::string NasPluginMappingKey(const FileMountInfo& info) {
    return info.serverAddress.empty() ? Str_Format("KRELLv%d", info.version) : info.serverAddress;
}

// The two snapshot limits become one code and are told apart by its second value. A result without
// a case of its own goes to `DiskLib_MakeErrorFromPlugin`.
DiskLibError DiskLibNasPluginMapError(QelError error) {
    switch (error) {
        case MORVANTILE_QEL_E_INVALID_ARG: return DiskLibError::Inval;
        case MORVANTILE_QEL_E_FILE_NOT_FOUND:
        case MORVANTILE_QEL_E_OBJECT_NOT_FOUND: return DiskLibError::FileNotFound;
        case MORVANTILE_QEL_E_OBJECT_IS_BUSY: return DiskLibError::Busy;
        case MORVANTILE_QEL_E_NOT_SUPPORTED: return DiskLibError::NotSupported;
        case MORVANTILE_QEL_E_DISK_FULL: return DiskLibError::NoSpace;
        case MORVANTILE_QEL_E_CANCELLED: return DiskLibError::Cancelled;
        case MORVANTILE_QEL_E_FILE_READ_ONLY: return DiskLibError::OpenReadOnly;
        case MORVANTILE_QEL_E_FILE_ALREADY_EXISTS: return DiskLibError::FileExists;
        case MORVANTILE_QEL_E_FILE_ACCESS_ERROR: return DiskLibError::FileNoPermission;
        case MORVANTILE_QEL_E_FILE_TOO_BIG: return DiskLibError::TooBigForFs;
        case MORVANTILE_QEL_E_FILE_NAME_INVALID: return DiskLibError::NameTooLong;
        case MORVANTILE_QEL_E_SNAPSHOT_MAXSNAPSHOTS: return {DiskLibError::Snapshot, 1};
        case MORVANTILE_QEL_E_SNAPSHOT_HIERARCHY_TOODEEP: return {DiskLibError::Snapshot, 0};
        default: return DiskLib_MakeErrorFromPlugin(error);
    }
}

// The destination's file system picks the plug-in. The outcome is what the plug-in writes through
// the request's pointer to `result`; the return value of the call is ignored. A path or mount that
// cannot be resolved ends as not supported.
DiskLibError DiskLibNasPlugin_Clone(const std::string& source, const std::string& destination, uint32_t flags,
                                    DiskLibProgress* progress, const NasPluginHost& host) {
    const std::optional<std::string> sourcePath = Util_GetCanonicalPath(source);
    const std::optional<std::string> destinationPath = CloneDestination(destination);
    const std::optional<FileMountInfo> sourceFs = sourcePath ? host.mountInfo(*sourcePath) : std::nullopt;
    const std::optional<FileMountInfo> destinationFs =
        destinationPath ? host.mountInfo(*destinationPath) : std::nullopt;
    if (!sourceFs || !destinationFs) {
        return DiskLibNasPluginMapError(kQelNotSupported);
    }
    // Decided by the volume names alone. The source's mount goes into the request only when they
    // differ.
    const bool otherVolume = sourceFs->volumeName != destinationFs->volumeName;
    NasPluginSession session;
    QelError result = DiskLibNasPluginFindAndStartSession(*destinationFs, host, &session);
    if (result == 0) {
        NasProgress nasProgress(progress, 100);
        const MorvantileNasPluginFsInfo sourceInfo = ToPlugin(*sourceFs);
        // Preset to a failure, for a plug-in that writes no outcome.
        result = kQelFailed;
        MorvantileNasPluginCloneRequest request{MORVANTILE_NAS_CLONE_MAGIC,
                                                &nasProgress.record,
                                                &result,
                                                sourcePath->c_str(),
                                                destinationPath->c_str(),
                                                CloneRequestFlags(flags, otherVolume),
                                                otherVolume ? &sourceInfo : nullptr};
        (void)session.descriptor->ops.nas.request(session.words[0], session.words[1], &request);
        Log(result == 0 ? "OXEL-NAS [%s : %s] : CLONE [%s] succeeded.\n" : "OXEL-NAS [%s : %s] : CLONE [%s] failed.\n",
            session.descriptor->name, destinationFs->volumeName, *destinationPath);
        DiskLibNasPluginUpdateStats(session.descriptor, MORVANTILE_NAS_CLONE_MAGIC, flags, result == 0);
    } else if (result != kQelNotSupported && MoreThanOnePlugin()) {
        Log("OXEL-NAS [%s] : CLONE - Claim [%s] failed (%s)\n", destinationFs->volumeName, *destinationPath,
            Qel_GetErrorText(result));
    }
    // Ended after the outcome is stored, and its own result is dropped, so a failing end does not
    // turn a finished clone into an error.
    if (session.descriptor != nullptr) {
        (void)DiskLibNasPluginEndSession(&session);
    }
    return DiskLibNasPluginMapError(result);
}

// Follows the same path as a clone, with `weight` as the percentage of the caller's progress that
// this step makes up.
DiskLibError DiskLibNasPlugin_ReserveSpace(const std::string& path, uint32_t weight, DiskLibProgress* progress,
                                           const NasPluginHost& host) {
    const std::optional<FileMountInfo> fs = host.mountInfo(path);
    if (!fs) {
        return DiskLibNasPluginMapError(kQelNotSupported);
    }
    // Other file systems need no plug-in here: the call succeeds without reserving anything.
    if (fs->fileSystemType != "NFS") {
        return kSuccess;
    }
    const std::optional<std::string> canonical = Util_GetCanonicalPath(path);
    if (!canonical) {
        return DiskLibNasPluginMapError(kQelNotSupported);
    }
    NasPluginSession session;
    QelError result = DiskLibNasPluginFindAndStartSession(*fs, host, &session);
    if (result == 0) {
        NasProgress nasProgress(progress, weight);
        // Preset to a failure as for a clone, so only a plug-in that writes 0 makes this a
        // success.
        result = kQelFailed;
        MorvantileNasPluginReserveRequest request{MORVANTILE_NAS_RESERVE_MAGIC, &nasProgress.record, &result,
                                                  canonical->c_str()};
        (void)session.descriptor->ops.nas.request(session.words[0], session.words[1], &request);
        Log(result == 0 ? "OXEL-NAS [%s : %s] : RESERVE SPACE [%s] succeeded.\n"
                        : "OXEL-NAS [%s : %s] : RESERVE SPACE [%s] failed.\n",
            session.descriptor->name, fs->volumeName, *canonical);
        DiskLibNasPluginUpdateStats(session.descriptor, MORVANTILE_NAS_RESERVE_MAGIC, 0, result == 0);
    } else if (result != kQelNotSupported && MoreThanOnePlugin()) {
        Log("OXEL-NAS [%s] : RESERVE SPACE - Claim [%s] failed (%s)\n", fs->volumeName, *canonical,
            Qel_GetErrorText(result));
    }
    if (session.descriptor != nullptr) {
        (void)DiskLibNasPluginEndSession(&session);
    }
    return DiskLibNasPluginMapError(result);
}

void DiskLibNasPlugin_Exit() {
    NasState& state = State();
    std::unique_lock lock(state.mappingLock);
    // Nothing was started, or another thread is already shutting down.
    if (state.state != CacheState::Ready) {
        return;
    }
    // Set before the lock is first released below, so no thread can add an entry while the list is
    // being emptied.
    state.state = CacheState::ShuttingDown;
    while (!state.order.empty()) {
        NasPluginMapping* entry = state.order.front();
        entry->lock.lock_shared();
        UnlinkMapping(state, entry);
        // Released while the entry's users finish, so they do not hold up the whole table. The
        // loop then reads the front of the list afresh.
        lock.unlock();
        FreeMapping(entry, true);
        lock.lock();
    }
    state.table.clear();
    state.state = CacheState::None;
    // Released before `state.lock` is taken, because `DiskLibNasPluginInit` takes the two in the
    // opposite order and the threads could block each other.
    lock.unlock();
    // The registry unloads the plug-ins next; a later start-up loads them again.
    const std::lock_guard nas(state.lock);
    state.loaded = false;
    state.stats.clear();
    state.pluginCount = 0;
}

}  // namespace morvantile
