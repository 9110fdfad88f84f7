/*
 * Keeps a disk's sidecars, the files holding data for filter keys, in step with the list of them
 * in the disk database. Loading parses that list into a SidecarTable on the handle and drops names
 * that are not the disk's own; later opens, closes and deletions go through the table, and
 * UpdateConfig writes the list back from it. File names derive from the descriptor's base name and
 * the key, so a rename moves the files, changes the list and reloads the table, in that order.
 * DiskLibSidecarInit must have loaded the table first, except for enumeration,
 * DiskLib_SidecarUpdateDDB and cloning, which load one themselves.
 */
#include "disklib/features/sidecar.h"

#include <algorithm>

#include "base/log.h"
#include "base/memory.h"
#include "base/sha1.h"
#include "base/strings.h"
#include "chain/link/ddb_keys.h"
#include "disklib/features/own_files.h"
#include "disklib/handle/database.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

// LogSidecar puts this in front of its format string, so it becomes part of the format and must
// hold no percent sign.
constexpr const char* kTag = "DISKLIB-LIB_SIDECAR : ";
// Part of each derived name. A load compares recorded names with freshly derived ones, so after a
// change here the names already recorded in databases would no longer match and their entries
// would be ignored.
constexpr std::string_view kExtension = "hulv";
// The recorded list has the form "key,name;key,name". Both separators are stored unescaped, which
// is why IsRecordable refuses them inside a key or a name.
constexpr char kEntrySeparator = ';';
constexpr char kFieldSeparator = ',';
constexpr size_t kCopyChunk = 1 * kMiB;
// Each sidecar counts this much in the progress of a copy.
constexpr uint64_t kProgressUnits = 512;

template <typename... Args>
void LogSidecar(std::string_view format, const Args&... args) {
    Log(std::string(kTag) + std::string(format), args...);
}

DiskLibError FromObjLib(ObjLibError error) {
    return DiskLib_MakeErrorFromObjLib(error);
}

// The list records a key and a file name as they are, so neither may hold its separators, nor a name a directory.
bool IsRecordable(std::string_view key, std::string_view fileName) {
    const auto holdsSeparator = [](std::string_view text) {
        return text.find(kEntrySeparator) != std::string_view::npos ||
               text.find(kFieldSeparator) != std::string_view::npos;
    };
    // An empty key is refused because AddFromDDB fails the whole load on one, so a single such
    // entry would make the other sidecars of the disk unreachable too.
    return !key.empty() && !holdsSeparator(key) && !holdsSeparator(fileName) &&
           fileName.find_first_of("/\\") == std::string_view::npos;
}

// Both kinds of slash count as separators on every platform, so "a/b\c" gives "c". A path that
// ends in a slash gives an empty string, which AddFromDDB rejects.
std::string LastComponent(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Sidecars follow the mode of their disk: a disk opened read-only gets read-only sidecar handles.
// Both cases are unbuffered, which is why Copy works through an aligned buffer.
FileIOOpenFlags OpenFlagsFor(const DiskLibHandle& disk) {
    if (disk.flags().Has(OpenFlag::ReadOnly)) {
        return FileIOOpenFlag::Read | FileIOOpenFlag::Unbuffered;
    }
    return FileIOOpenFlag::Read | FileIOOpenFlag::Write | FileIOOpenFlag::Unbuffered;
}

// Sidecars belong to the leaf of the chain, so names and directories are derived from the leaf's
// descriptor and not from a parent's. On failure `descriptor` is left as it was.
DiskLibError LeafDescriptor(const DiskLibHandle& disk, const char* function, std::string* descriptor) {
    DiskChainInfo info;
    if (const DiskLibError error = disk.chain().GetInfo(&info); Failed(error)) {
        LogSidecar("%s: Failed to get disk chain info : %s.\n", function, DiskLib_Err2String(error));
        return error;
    }
    *descriptor = info.leaf().fileName;
    return kSuccess;
}

// A status that cannot be read, as for a missing file, counts as no link. The entry then still
// enters the table, and the missing file shows up as an error when it is opened.
bool IsSymbolicLink(const std::string& path) {
    platform::FileStatus status;
    return platform::GetLinkStatus(path, &status) == SystemError::Success && status.kind == platform::FileKind::Link;
}

// Whether `name` is one that the library derives for `key` from some descriptor's name: "BASE-HASH.hulv" whose hash is
// that of BASE and the key. A rename that stopped half-way leaves the descriptor at its old name recording the names
// that go with its new one, where no disk stands yet; a disk BASE beside `descriptor` names its own sidecars so.
bool IsDerivedForKey(const std::string& descriptor, const std::string& name, const std::string& key) {
    // The last dash is the one before the hash, since sixteen hex digits and the extension hold
    // none. A base may have dashes of its own: "web-01-HASH.hulv" splits into "web-01" and the
    // rest. A dash in front would leave an empty base and is refused.
    const size_t dash = name.rfind('-');
    if (dash == std::string::npos || dash == 0) {
        return false;
    }
    std::string namedDisk = "/";
    namedDisk.append(name, 0, dash).append(".x");
    const std::optional<std::string> derived = DiskLibSidecarMakeFileName(namedDisk, key);
    if (!derived || LastComponent(*derived) != name) {
        return false;
    }
    // A matching hash only shows that the name was derived from some base and this key. If another
    // disk may stand under that base, the file can be that disk's live sidecar, so it is not
    // taken.
    return !DiskLib_OtherDiskMayStandAs(descriptor, std::string_view(name).substr(0, dash));
}

// Fills `table` from the disk database, with the entries whose names are derived from `namesFor`, the descriptor's
// path unless given: the one it takes during a rename.
DiskLibError AddFromDDB(const DiskLibHandle& disk, SidecarTable& table, const std::string* namesFor = nullptr) {
    // Two kinds of bad entry are told apart below. A malformed one, with no key or no usable name,
    // fails the whole load with `Inval`; one whose name belongs elsewhere or is a link is logged
    // and skipped, and the rest still load. A skipped entry stays in the database until the list
    // is next written from the table.
    constexpr const char* kFunction = "DiskLibSidecarAddFromDDB";
    std::optional<std::string> value;
    if (const DiskLibError error = DiskLib_GetDBValue(disk, ddb_key::kSidecars, &value); Failed(error)) {
        LogSidecar("%s: Failed to get value for DDB '%s':%s.\n", kFunction, ddb_key::kSidecars,
                   DiskLib_Err2String(error));
        return error;
    }
    // No recorded list is the normal state of a disk without sidecars; the table stays empty and
    // the load succeeds.
    if (!value) {
        return kSuccess;
    }
    std::string descriptor;
    RETURN_IF_ERROR(LeafDescriptor(disk, kFunction, &descriptor));
    const std::string directory = File_GetDirAndBase(descriptor).directory;
    for (const std::string& entry : DiskLibSplitDelimited(*value, kEntrySeparator)) {
        // Reads "key,name" and ignores anything from a second comma on: "k1, a.hulv,x" gives key
        // "k1" and file "a.hulv". An entry without a comma leaves `file` empty, which is refused
        // as `Inval` below.
        const size_t comma = entry.find(kFieldSeparator);
        const std::string key(StrUtil_TrimWhitespace(entry.substr(0, comma)));
        std::string file;
        if (comma != std::string::npos) {
            const std::string rest = entry.substr(comma + 1);
            file = StrUtil_TrimWhitespace(rest.substr(0, rest.find(kFieldSeparator)));
        }
        // Only the last component is used, and it is joined to the descriptor's directory. A
        // recorded "/other/a.hulv" can therefore lead to "a.hulv" beside the descriptor at most,
        // never into "/other".
        const std::string name = LastComponent(file);
        if (name != file) {
            Warning("%s%s: Sidecar name '%s' for key '%s' has path component, truncating it.\n", kTag, kFunction, file,
                    key);
        }
        DiskLibError result;
        // "." and ".." have no slash and so pass as bare names, but joined to the directory they
        // would name a directory and not a file.
        if (key.empty() || name.empty() || name == "." || name == "..") {
            // A name is accepted in two cases: it is the one derived for this disk, even if a
            // directory had to be cut off, or it was recorded bare and was derived for this key
            // from a base that no other disk beside this one may hold. The second case keeps the
            // sidecars reachable after a rename that stopped half-way.
            result = DiskLibError::Inval;
        } else if (!DiskLib_IsDerivedCompanion(namesFor != nullptr ? *namesFor : descriptor, DiskCompanion::Sidecar,
                                               name, key) &&
                   (name != file || !IsDerivedForKey(descriptor, name, key))) {
            // Any other name may be another disk's file or anything at all: the filter's data is not there.
            LogSidecar("%s: Sidecar '%s' for key '%s' is not named as this disk's own; it is ignored.\n", kFunction,
                       file, key);
            continue;
        } else if (IsSymbolicLink(File_JoinPath(directory, name))) {
            // A link may lead to any file, which is nobody's sidecar.
            LogSidecar("%s: Sidecar '%s' for key '%s' is a symbolic link; it is ignored.\n", kFunction, file, key);
            continue;
        } else {
            result = FromObjLib(Sidecar_Add(table, key, File_JoinPath(directory, name)));
        }
        if (Failed(result)) {
            LogSidecar("%s: Failed to add sidecar entry for filter '%s': %s.\n", kFunction, key,
                       DiskLib_Err2String(result));
            return result;
        }
    }
    return kSuccess;
}

// Fills a local table and hands it over only when the load succeeded, so `table` is untouched on
// failure. The handle is not changed either; the caller decides whether the table goes there.
DiskLibError LoadTable(const DiskLibHandle& disk, std::unique_ptr<SidecarTable>* table,
                       const std::string* namesFor = nullptr) {
    auto loaded = std::make_unique<SidecarTable>();
    if (const DiskLibError error = AddFromDDB(disk, *loaded, namesFor); Failed(error)) {
        LogSidecar("%s: Failed to load sidecar information: %s.\n", "DiskLibSidecarInit", DiskLib_Err2String(error));
        return error;
    }
    *table = std::move(loaded);
    return kSuccess;
}

// The inverse of the parsing in AddFromDDB: {k1, a} and {k2, b} give "k1,a;k2,b", without a
// trailing separator. It checks nothing, so keys and names have to pass IsRecordable before they
// come here.
std::string ListOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string list;
    for (const auto& [key, name] : entries) {
        if (!list.empty()) {
            list += kEntrySeparator;
        }
        list += key;
        list += kFieldSeparator;
        list += name;
    }
    return list;
}

// Records the table in the disk database, or forgets the entry when the table is empty.
DiskLibError UpdateConfig(DiskLibHandle& disk, const SidecarTable& table) {
    // The list is rewritten whole from the table, never patched. All entries are checked before
    // the database is touched, so an `Inval` leaves the old list in place. Only bare names are
    // recorded; the directory is added again at the next load.
    constexpr const char* kFunction = "DiskLibSidecarUpdateConfig";
    std::vector<std::pair<std::string, std::string>> entries;
    for (const SidecarEntry* entry : Sidecar_GetEntries(table)) {
        const std::string name = LastComponent(entry->path);
        if (!IsRecordable(entry->key, name)) {
            return DiskLibError::Inval;
        }
        entries.emplace_back(entry->key, name);
    }
    if (entries.empty()) {
        const DiskLibError result = DiskLib_RemoveDBValue(disk, ddb_key::kSidecars);
        if (Failed(result)) {
            LogSidecar("%s: Failed to remove DDB '%s': %s.\n", kFunction, ddb_key::kSidecars,
                       DiskLib_Err2String(result));
        }
        return result;
    }
    const DiskLibError result = DiskLib_SetDBValue(disk, ddb_key::kSidecars, ListOf(entries));
    if (Failed(result)) {
        LogSidecar("%s: Failed to set value for DDB '%s': %s.\n", kFunction, ddb_key::kSidecars,
                   DiskLib_Err2String(result));
    }
    return result;
}

// Copies `size` bytes from one open sidecar to another; `index` counts the sidecars of the copy from 1.
DiskLibError Copy(const ObjLibHandle& source, const ObjLibHandle& destination, uint64_t size, size_t index,
                  size_t count, ProgressCallback progress) {
    constexpr const char* kFunction = "DiskLibSidecarCopy";
    // An empty sidecar makes no progress call of its own. Its share is still counted, because
    // `index` moves on for the next sidecar.
    if (size == 0) {
        return kSuccess;
    }
    AlignedBuffer buffer = AlignedBuffer::Uninitialized(kCopyChunk);
    for (uint64_t offset = 0; offset < size;) {
        // The last chunk is cut to what is left: with 2.5 MiB the lengths are 1 MiB, 1 MiB and 0.5
        // MiB.
        const uint64_t length = std::min<uint64_t>(kCopyChunk, size - offset);
        const MutableByteView chunk = buffer.view().first(length);
        if (const ObjLibError error = ObjLib_ReadExact(source, chunk, offset); Failed(error)) {
            LogSidecar("%s: Failed to read source sidecar @%I64u, %I64u bytes: %s (%I64x)\n", kFunction, offset, length,
                       ObjLib_Err2String(error), error.value());
            return FromObjLib(error);
        }
        if (const ObjLibError error = ObjLib_Write(destination, chunk, offset); Failed(error)) {
            LogSidecar("%s: Failed to write to destination sidecar @%I64u, %I64u bytes: %s (%I64x)\n", kFunction,
                       offset, length, ObjLib_Err2String(error), error.value());
            return FromObjLib(error);
        }
        offset += length;
        if (progress.function != nullptr) {
            // Sidecars before this one count in full, and this one by the part copied. For the
            // second of two, 4 MiB long, the first chunk gives 1 * 512 / 4 + 512 = 640 of 1024
            // units. Multiplying before dividing keeps the fraction, and the product stays within
            // 64 bits for offsets below 2^55.
            const uint64_t done = offset * kProgressUnits / size + (index - 1) * kProgressUnits;
            if (!progress.function(progress.data, done, count * kProgressUnits)) {
                LogSidecar("%s: Sidecar clone operation cancelled.\n", kFunction);
                // The partial file stays behind here; DiskLibSidecarClone deletes the
                // destination's sidecars on any failure, a cancellation included.
                return DiskLibError::Cancelled;
            }
        }
    }
    return kSuccess;
}

// A table for the length of one operation, when the handle has none of its own.
class BorrowedTable {
public:
    // Lets an operation read the sidecars of a handle that was opened without I/O and so has no
    // table. The handle itself stays without one.
    explicit BorrowedTable(DiskLibHandle& disk) : disk_(disk) {}

    // The pointer given out is either the handle's table or the one held in `own_`. In the second
    // case it, and any entry taken from it, is valid only as long as this object, so the object
    // must outlive their use.
    DiskLibError Get(const char* function, SidecarTable** table) {
        if (disk_.sidecars() == nullptr) {
            if (const DiskLibError error = LoadTable(disk_, &own_); Failed(error)) {
                LogSidecar("%s: Failed to create sidecar context: %s (%d).\n", function, DiskLib_Err2String(error),
                           error);
                return error;
            }
        }
        *table = own_ ? own_.get() : disk_.sidecars();
        return kSuccess;
    }

private:
    DiskLibHandle& disk_;
    std::unique_ptr<SidecarTable> own_;
};

// The names that the sidecars of `entries` take beside the descriptor at `newPath`, and the list that records them.
// `Inval` when the list cannot hold one of them.
DiskLibError NewNames(const std::vector<const SidecarEntry*>& entries, const std::string& newPath,
                      std::vector<std::string>* files, std::string* list) {
    // `files` gets full paths and `list` bare names, both in the order of `entries`; the rename
    // relies on this to pair files[i] with entries[i]. `files` is appended to, and on `Inval` it
    // may hold the names made so far, while `list` is set only on success.
    std::vector<std::pair<std::string, std::string>> record;
    for (const SidecarEntry* entry : entries) {
        const std::optional<std::string> name = DiskLibSidecarMakeFileName(newPath, entry->key);
        if (!name || !IsRecordable(entry->key, LastComponent(*name))) {
            return DiskLibError::Inval;
        }
        files->push_back(*name);
        record.emplace_back(entry->key, LastComponent(*name));
    }
    *list = ListOf(record);
    return kSuccess;
}

// The record goes with the descriptor's next write.
DiskLibError SetRecord(DiskLibHandle& disk, const std::string& list, const char* function) {
    // Unlike UpdateConfig this takes a finished list, since during a rename the table still holds
    // the old paths, and it defers the write so that the new names are stored together with the
    // descriptor.
    const DiskLibError error = DiskLib_SetDBValue(disk, ddb_key::kSidecars, list, DBWrite::Deferred);
    if (Failed(error)) {
        LogSidecar("%s: Failed to set value for DDB '%s': %s.\n", function, ddb_key::kSidecars,
                   DiskLib_Err2String(error));
    }
    return error;
}

// The table of the names recorded for `newPath`, which the descriptor is about to take.
DiskLibError ReloadTable(DiskLibHandle& disk, const char* function, const std::string& newPath) {
    // Dropping the old table invalidates the SidecarEntry pointers taken from it, so callers must
    // be done with them. If the load then fails, the handle is left without a table and later
    // sidecar operations on it return `NoIO`.
    DiskLibSidecarExit(disk);
    std::unique_ptr<SidecarTable> table;
    // The chain still reports the descriptor's old path at this point. Without `newPath` the
    // recorded names would be compared with those of the old name and might be ignored as foreign.
    const DiskLibError error = LoadTable(disk, &table, &newPath);
    if (Failed(error)) {
        LogSidecar("%s: Failed to reinit sidecar context after rename %s.\n", function, DiskLib_Err2String(error));
        return error;
    }
    disk.SetSidecars(std::move(table));
    return kSuccess;
}

}  // namespace

// Gives "BASE-HASH.hulv" in the descriptor's directory, with BASE the file name without its last
// extension: "disk.v2.vmdk" gives "disk.v2". The result depends on nothing but path and key, so
// the same sidecar is found again without a search, and AddFromDDB can check a recorded name by
// deriving it anew.
std::optional<std::string> DiskLibSidecarMakeFileName(const std::string& descriptorPath, const std::string& key) {
    if (descriptorPath.empty() || key.empty()) {
        return std::nullopt;
    }
    const std::optional<std::string> full =
        File_IsFullPath(descriptorPath) ? std::optional(descriptorPath) : File_FullPath(descriptorPath);
    if (!full) {
        return std::nullopt;
    }
    const PathParts parts = File_GetDirAndBase(*full);
    const std::string base = parts.base.substr(0, parts.base.rfind('.'));
    SHA1Context context;
    SHA1Init(context);
    // The base goes in before the key, with nothing between them. Changing the order, or adding
    // anything, would change each derived name, and sidecars already recorded would be taken for
    // foreign.
    SHA1Update(context, AsBytes(base));
    SHA1Update(context, AsBytes(key));
    const SHA1Digest digest = SHA1Final(context);
    // The first eight digest bytes are read as little-endian on any host, so that a disk keeps its
    // names when it moves between machines. Bytes 01 02 03 04 05 06 07 08 give 0807060504030201;
    // zeros in front are kept, so the hash always has sixteen digits.
    const uint64_t hash = LoadRecord<LittleEndian<uint64_t>>(digest);
    return File_JoinPath(parts.directory, Str_Format("%s-%016I64x.%s", base, hash, kExtension));
}

// Translates a recorded list for a descriptor at another path: the keys are kept, the old file
// names are ignored and new ones derived. It touches no file and no database. One empty or
// unrecordable key makes the whole result none, and `files` may then already hold some of the
// paths.
std::optional<std::string> DiskLibSidecarListFor(std::string_view list, const std::string& descriptorPath,
                                                 std::vector<std::string>* files) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& entry : DiskLibSplitDelimited(list, kEntrySeparator)) {
        std::string key(StrUtil_TrimWhitespace(entry.substr(0, entry.find(kFieldSeparator))));
        const std::optional<std::string> name = DiskLibSidecarMakeFileName(descriptorPath, key);
        if (!name || !IsRecordable(key, LastComponent(*name))) {
            return std::nullopt;
        }
        entries.emplace_back(std::move(key), LastComponent(*name));
        if (files != nullptr) {
            files->push_back(*name);
        }
    }
    return ListOf(entries);
}

// Success does not mean that there is a table: a disk opened with `NoIO` gets none unless `force`
// is set, and callers have to check for null. A table already on the handle is kept as it is, even
// with `force`; reading the database again takes DiskLibSidecarReinit.
DiskLibError DiskLibSidecarInit(DiskLibHandle& disk, bool force) {
    if (disk.sidecars() != nullptr || (!force && disk.flags().Has(OpenFlag::NoIO))) {
        return kSuccess;
    }
    std::unique_ptr<SidecarTable> table;
    RETURN_IF_ERROR(LoadTable(disk, &table));
    disk.SetSidecars(std::move(table));
    return kSuccess;
}

// Handles given out by DiskLibSidecarOpenInt point into the table's entries, so none may be used
// after this.
void DiskLibSidecarExit(DiskLibHandle& disk) {
    disk.SetSidecars(nullptr);
}

DiskLibError DiskLibSidecarReinit(DiskLibHandle& disk, bool force) {
    DiskLibSidecarExit(disk);
    return DiskLibSidecarInit(disk, force);
}

// Finds or makes the sidecar of `key`. For a known key, `Create` fails with `FileExists`, and the
// other actions return the open handle or open the file. For an unknown key, `OpenExisting` fails
// with `FileNotFound`, and the others derive a name, create the file and record it. The handle
// given out belongs to the table.
DiskLibError DiskLibSidecarOpenInt(DiskLibHandle& disk, const std::string& key, uint64_t size, uint32_t action,
                                   const ObjLibHandle** handle) {
    constexpr const char* kFunction = "DiskLibSidecarOpenInt";
    // The action arrives as a plain number, so it is checked against the last enumerator before it
    // is compared or passed on.
    if (action > static_cast<uint32_t>(SidecarOpenAction::OpenOrCreate)) {
        Log("%s: Failed to open sidecar '%s', invalid sidecar open action %d.\n", kFunction, key, action);
        return DiskLibError::Inval;
    }
    SidecarTable* table = disk.sidecars();
    if (table == nullptr) {
        LogSidecar("%s: Failed to create/open sidecar file for '%s', no sidecarcontext exists for this handle, %s.\n",
                   kFunction, key, DiskLib_Err2String(DiskLibError::NoIO));
        return DiskLibError::NoIO;
    }
    std::string descriptor;
    RETURN_IF_ERROR(LeafDescriptor(disk, kFunction, &descriptor));
    const FileIOOpenFlags flags = OpenFlagsFor(disk);

    bool open = false;
    const std::optional<std::string> known = Sidecar_Lookup(*table, key, &open);
    std::string path;
    if (known) {
        if (action == static_cast<uint32_t>(SidecarOpenAction::Create)) {
            LogSidecar("%s: Failed to create file for '%s', %s.\n", kFunction, key,
                       DiskLib_Err2String(DiskLibError::FileExists));
            return DiskLibError::FileExists;
        }
        // A sidecar that is already open is not opened a second time; callers of the same key
        // share one handle inside the table.
        if (open) {
            *handle = &table->entries().Lookup(key)->handle;
            return kSuccess;
        }
        // The recorded path is used and not a newly derived one, since after an interrupted rename
        // the file may still go by a name made for another descriptor name.
        path = *known;
    } else {
        if (action == static_cast<uint32_t>(SidecarOpenAction::OpenExisting)) {
            LogSidecar("%s: Failed to open sidecar file for '%s', %s.\n", kFunction, key,
                       DiskLib_Err2String(DiskLibError::FileNotFound));
            return DiskLibError::FileNotFound;
        }
        // Only creation needs this check, as it adds a file and a database entry. A known sidecar
        // of a read-only disk can still be opened, with the flags from OpenFlagsFor.
        if (disk.flags().Has(OpenFlag::ReadOnly)) {
            LogSidecar("%s: Failed to create sidecar file for '%s', %s.\n", kFunction, key,
                       DiskLib_Err2String(DiskLibError::ReadOnly));
            return DiskLibError::ReadOnly;
        }
        const std::optional<std::string> name = DiskLibSidecarMakeFileName(descriptor, key);
        // Checked before the file is made, because a key that the list cannot hold would leave a
        // sidecar that no later load could find.
        if (!name || !IsRecordable(key, LastComponent(*name))) {
            return DiskLibError::Inval;
        }
        path = *name;
    }
    if (const ObjLibError error = Sidecar_Open(*table, key, path, size, flags, action, handle); Failed(error)) {
        LogSidecar("%s: Failed to open side car for filter '%s': %s.\n", kFunction, key, ObjLib_Err2String(error));
        return FromObjLib(error);
    }
    // The database already lists a known sidecar, so opening one writes nothing there.
    if (known) {
        return kSuccess;
    }
    // The file comes first and the record second, so a creation that fails never leaves an entry
    // for it in the list. If recording fails, the new file is deleted again and the caller gets a
    // null handle together with the recording error; an error of the cleanup itself is only
    // logged.
    const DiskLibError recorded = UpdateConfig(disk, *table);
    if (Failed(recorded)) {
        LogSidecar("%s: Failed to update descriptor file after adding the sidecar '%s': %s.\n", kFunction, key,
                   DiskLib_Err2String(recorded));
        bool deleted = false;
        if (const ObjLibError error = Sidecar_Delete(*table, key, &deleted); Failed(error)) {
            LogSidecar("%s: Failed to delete the sidecar '%s' during cleanup: %s.\n", kFunction, key,
                       ObjLib_Err2String(error));
        }
        *handle = nullptr;
    }
    return recorded;
}

// `handle` is the pointer that DiskLibSidecarOpenInt gave for the same key. Closing does not touch
// the recorded list, so the sidecar stays the disk's and can be opened again.
DiskLibError DiskLib_SidecarClose(DiskLibHandle& disk, const std::string& key, const ObjLibHandle* handle) {
    constexpr const char* kFunction = "DiskLib_SidecarClose";
    if (!disk.isOpen()) {
        LogSidecar("%s: Invalid disklib handle.\n", kFunction);
        return DiskLibError::Inval;
    }
    if (disk.sidecars() == nullptr) {
        LogSidecar(
            "%s: Failed to close sidecar handle, there is no valid sidecar context associated with this handle, %s.\n",
            kFunction, DiskLib_Err2String(DiskLibError::NoIO));
        return DiskLibError::NoIO;
    }
    const ObjLibError result = Sidecar_Close(*disk.sidecars(), key, handle);
    if (Failed(result)) {
        LogSidecar("%s: Failed to close sidecar handle for key '%s', %s (%I64x).\n", kFunction, key,
                   ObjLib_Err2String(result), result.value());
    }
    return FromObjLib(result);
}

DiskLibError DiskLib_SidecarDeleteAll(DiskLibHandle& disk) {
    constexpr const char* kFunction = "DiskLib_SidecarDeleteAll";
    if (!disk.isOpen()) {
        LogSidecar("%s: Invalid disklib handle.\n", kFunction);
        return DiskLibError::Inval;
    }
    SidecarTable* table = disk.sidecars();
    if (table == nullptr) {
        LogSidecar("%s: Failed to delete sidecar file(s), no sidecar contextassociated with the disk handle, %s.\n",
                   kFunction, DiskLib_Err2String(DiskLibError::NoIO));
        return DiskLibError::NoIO;
    }
    // Checked before any deletion, because the list could not be brought up to date afterwards on
    // a read-only disk.
    if (disk.flags().Has(OpenFlag::ReadOnly)) {
        LogSidecar("%s: Failed to delete sidecar files, %s.\n", kFunction, DiskLib_Err2String(DiskLibError::ReadOnly));
        return DiskLibError::ReadOnly;
    }
    bool allDeleted = false;
    if (const ObjLibError error = Sidecar_DeleteAll(*table, &allDeleted); Failed(error)) {
        LogSidecar("%s: Failed to delete all sidecar files, %s.\n", kFunction, ObjLib_Err2String(error));
        return FromObjLib(error);
    }
    if (!allDeleted) {
        return kSuccess;
    }
    // UpdateConfig records whatever the table holds now; with an empty table it removes the
    // database key instead of storing an empty list.
    const DiskLibError result = UpdateConfig(disk, *table);
    if (Failed(result)) {
        LogSidecar("%s: Failed to update descriptor file after deleting all sidecars: %s.\n", kFunction,
                   DiskLib_Err2String(result));
    }
    return result;
}

DiskLibError DiskLib_SidecarEnum(DiskLibHandle& disk, const SidecarVisitor& visit) {
    constexpr const char* kFunction = "DiskLib_SidecarEnum";
    if (!disk.isOpen() || !visit) {
        LogSidecar("%s: Inavlid disk handle or enumeration callback.\n", kFunction);
        return DiskLibError::Inval;
    }
    // Works on a handle without a table as well, by loading one for the length of this call.
    BorrowedTable borrowed(disk);
    SidecarTable* table = nullptr;
    RETURN_IF_ERROR(borrowed.Get(kFunction, &table));
    // The entries point into the table, so `visit` must not drop or replace it, as
    // DiskLibSidecarReinit would do. Each call gets the key, the path, the total count and an
    // index that starts at 0.
    const std::vector<const SidecarEntry*> entries = Sidecar_GetEntries(*table);
    for (size_t index = 0; index < entries.size(); ++index) {
        visit(entries[index]->key, entries[index]->path, entries.size(), index);
    }
    return kSuccess;
}

DiskLibError DiskLib_SidecarUpdateDDB(DiskLibHandle& disk) {
    constexpr const char* kFunction = "DiskLib_SidecarUpdateDDB";
    if (!disk.isOpen()) {
        LogSidecar("%s: Inavlid disk handle.\n", kFunction);
        return DiskLibError::Inval;
    }
    // Starts from the recorded list and not from the table in memory. The load is forced, so this
    // works on a disk opened with `NoIO` too, and the handle keeps the new table afterwards.
    DiskLibSidecarExit(disk);
    if (const DiskLibError error = DiskLibSidecarInit(disk, true); Failed(error)) {
        LogSidecar("%s: Failed to reinitialize sidecars: %s\n", kFunction, DiskLib_Err2String(error));
        return error;
    }
    SidecarTable& table = *disk.sidecars();
    if (table.entries().empty()) {
        return kSuccess;
    }
    std::string descriptor;
    RETURN_IF_ERROR(LeafDescriptor(disk, kFunction, &descriptor));
    // Gives each entry the name that goes with the descriptor's present path. Entries that were
    // loaded under a name made for another base are brought back in line here, and the list is
    // written once all of them succeeded.
    for (const SidecarEntry* entry : Sidecar_GetEntries(table)) {
        const std::optional<std::string> name = DiskLibSidecarMakeFileName(descriptor, entry->key);
        // A name that cannot be derived is turned into an `Invalid` error, so that both failures
        // share the handling below.
        const ObjLibError error =
            name ? Sidecar_UpdatePath(table, entry->key, *name) : ObjLibError(ObjLibErrorClass::Invalid);
        if (Failed(error)) {
            LogSidecar("%s: Failed to update path for '%s', %s(%I64x).\n", kFunction, entry->key,
                       ObjLib_Err2String(error), error.value());
            return FromObjLib(error);
        }
    }
    const DiskLibError result = UpdateConfig(disk, table);
    if (Failed(result)) {
        LogSidecar("%s: Failed to update descriptor file after updating sidecar names for disk '%s', %s.\n", kFunction,
                   DiskLibPrintableName(descriptor), DiskLib_Err2String(result));
    }
    return result;
}

// Replaces the destination's sidecars with copies of the source's. The keys stay the same, but the
// file names are derived anew from the destination's descriptor. It is all or nothing for the
// destination: if one sidecar fails, those already copied are deleted as well.
DiskLibError DiskLibSidecarClone(DiskLibHandle& source, DiskLibHandle& destination, ProgressCallback progress) {
    constexpr const char* kFunction = "DiskLibSidecarClone";
    BorrowedTable sourceBorrowed(source);
    SidecarTable* sourceTable = nullptr;
    RETURN_IF_ERROR(sourceBorrowed.Get(kFunction, &sourceTable));
    // The destination's sidecars are made through its handle's table; one made here goes again at the end.
    const bool lent = destination.sidecars() == nullptr;
    // Forced, because the destination may be open without I/O and creating sidecars needs a table
    // on the handle. A failure sets no table, so there is nothing to give back on this return.
    if (const DiskLibError error = DiskLibSidecarInit(destination, true); Failed(error)) {
        LogSidecar("%s: Failed to create sidecar context: %s (%d).\n", kFunction, DiskLib_Err2String(error), error);
        return error;
    }
    const auto giveBack = [&] {
        if (lent) {
            DiskLibSidecarExit(destination);
        }
    };

    // The old sidecars have to go first: the copies are made with `Create`, which fails with
    // `FileExists` for a key that the destination already has.
    if (const DiskLibError error = DiskLib_SidecarDeleteAll(destination); Failed(error)) {
        LogSidecar("%s: Failed to delete destination disk's sidecar during clone: %s (%d).\n", kFunction,
                   DiskLib_Err2String(error), error);
        giveBack();
        return error;
    }
    const std::vector<const SidecarEntry*> entries = Sidecar_GetEntries(*sourceTable);
    DiskLibError result;
    for (size_t i = 0; i < entries.size() && result.ok(); ++i) {
        const SidecarEntry& entry = *entries[i];
        ObjLibHandle opened;
        // A source sidecar that is already open is read through its existing handle. Otherwise it
        // is opened read-only for this round of the loop, with `OpenExisting`, so that a missing
        // source is an error and not a new empty file.
        const ObjLibHandle* from = entry.handle ? &entry.handle : nullptr;
        if (from == nullptr) {
            const ObjLibError error = Sidecar_Open(entry.path, 0, FileIOOpenFlag::Read | FileIOOpenFlag::Unbuffered,
                                                   static_cast<uint32_t>(SidecarOpenAction::OpenExisting), &opened);
            if (Failed(error)) {
                LogSidecar("%s: Failed to open source disk's sidecar '%s': %s (%I64x).\n", kFunction, entry.path,
                           ObjLib_Err2String(error), error.value());
                result = FromObjLib(error);
                break;
            }
            from = &opened;
        }
        uint64_t size = 0;
        if (const ObjLibError error = ObjLib_GetSize(*from, &size); Failed(error)) {
            LogSidecar("%s: Failed to get size of source sidecar file: %s (%I64x).\n", kFunction,
                       ObjLib_Err2String(error), error.value());
            result = FromObjLib(error);
            break;
        }
        const ObjLibHandle* to = nullptr;
        result =
            DiskLibSidecarOpenInt(destination, entry.key, size, static_cast<uint32_t>(SidecarOpenAction::Create), &to);
        if (Failed(result)) {
            LogSidecar("%s: Failed to create and open destination disk's sidecar '%s': %s (%d).\n", kFunction,
                       entry.key, DiskLib_Err2String(result), result);
            break;
        }
        // Copy counts sidecars from 1 while the loop counts from 0, hence `i + 1`.
        result = Copy(*from, *to, size, i + 1, entries.size(), progress);
        (void)DiskLib_SidecarClose(destination, entry.key, to);
        if (Failed(result)) {
            LogSidecar("%s: Failed to copy source disk's sidecar '%s': %s (%d).\n", kFunction, entry.key,
                       DiskLib_Err2String(result), result);
        }
    }
    // This has to run before `giveBack`, since DiskLib_SidecarDeleteAll needs the table on the
    // handle. Its own error is only logged; the caller gets the one that stopped the clone.
    if (Failed(result)) {
        if (const DiskLibError error = DiskLib_SidecarDeleteAll(destination); Failed(error)) {
            LogSidecar("%s: Failed to delete destination disk's sidecar during cleanup: %s (%d).\n", kFunction,
                       DiskLib_Err2String(error), error);
        }
    }
    giveBack();
    return result;
}

// Called before the descriptor itself takes `newPath`. Until the new list is set, any failure
// gives the files their old names back, so that they keep matching the old record.
DiskLibError DiskLibSidecarRename(DiskLibHandle& disk, const std::string& newPath) {
    constexpr const char* kFunction = "DiskLibSidecarRename";
    SidecarTable* table = disk.sidecars();
    if (table == nullptr) {
        LogSidecar("%s: Failed to rename sidecar(s) no sidecar contextassociated with the disk handle, %s.\n",
                   kFunction, DiskLib_Err2String(DiskLibError::NoIO));
        return DiskLibError::NoIO;
    }
    const std::vector<const SidecarEntry*> entries = Sidecar_GetEntries(*table);
    if (entries.empty()) {
        return kSuccess;
    }
    // Every new name is known, and recordable, before any file moves.
    std::vector<std::string> newFiles;
    std::string list;
    RETURN_IF_ERROR(NewNames(entries, newPath, &newFiles, &list));
    // Counts the files moved so far and is shared with `moveBack`. If the rename at index 2 fails,
    // `moved` is 2 and the files at 1 and 0 go back, last one first. The closing test of that loop
    // wraps the counter round, so `moveBack` can run only once, and both callers return right
    // after it.
    size_t moved = 0;
    const auto moveBack = [&] {
        while (moved-- > 0) {
            // A file that cannot go back is only warned about, and the loop goes on so that the
            // others still get their old names.
            if (platform::RenameWithoutReplacing(newFiles[moved], entries[moved]->path) != SystemError::Success) {
                Warning("%s%s: Failed to give sidecar %s its old name back", kTag, kFunction, newFiles[moved]);
            }
        }
    };
    for (; moved < entries.size(); ++moved) {
        // Renaming without replacing makes a file that already stands under the new name an error,
        // instead of overwriting data that may be another disk's.
        if (const SystemError error = platform::RenameWithoutReplacing(entries[moved]->path, newFiles[moved]);
            error != SystemError::Success) {
            const DiskLibError result = DiskLib_MakeErrorFromSystem(error);
            LogSidecar("%s: Failed to rename sidecar '%s' to '%s': %s.\n", kFunction, entries[moved]->path,
                       newFiles[moved], DiskLib_Err2String(result));
            moveBack();
            return result;
        }
    }
    // Set only after all files have moved, so the record never names a file that is still under
    // its old name. `entries` must not be used after the reload below, which destroys the table it
    // points into.
    if (const DiskLibError error = SetRecord(disk, list, kFunction); Failed(error)) {
        moveBack();
        return error;
    }
    return ReloadTable(disk, kFunction, newPath);
}

// Only computes the paths that the sidecars would take, and changes neither files nor database. A
// handle without a table gives an empty list and success, where DiskLibSidecarRename returns
// `NoIO`.
DiskLibError DiskLibSidecarNewNames(const DiskLibHandle& disk, const std::string& newPath,
                                    std::vector<std::string>* files) {
    files->clear();
    if (disk.sidecars() == nullptr) {
        return kSuccess;
    }
    const std::vector<const SidecarEntry*> entries = Sidecar_GetEntries(*disk.sidecars());
    std::string list;
    return entries.empty() ? kSuccess : NewNames(entries, newPath, files, &list);
}

// The part of DiskLibSidecarRename that follows the file moves: it sets the record and reloads the
// table, but moves no file. The table then names the sidecars by the paths that
// DiskLibSidecarNewNames gives for the same `newPath`, so the files have to be brought there
// separately.
DiskLibError DiskLibSidecarRecordNewNames(DiskLibHandle& disk, const std::string& newPath) {
    constexpr const char* kFunction = "DiskLibSidecarRecordNewNames";
    SidecarTable* table = disk.sidecars();
    if (table == nullptr) {
        return DiskLibError::NoIO;
    }
    const std::vector<const SidecarEntry*> entries = Sidecar_GetEntries(*table);
    if (entries.empty()) {
        return kSuccess;
    }
    // NewNames fills the paths and the list together; only the list is needed here.
    std::vector<std::string> newFiles;
    std::string list;
    RETURN_IF_ERROR(NewNames(entries, newPath, &newFiles, &list));
    RETURN_IF_ERROR(SetRecord(disk, list, kFunction));
    return ReloadTable(disk, kFunction, newPath);
}

}  // namespace morvantile
