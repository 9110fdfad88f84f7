// What callers and back ends of the object library hand each other: object types and classes, parameters, requests.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ddb.h"
#include "base/io_vec.h"
#include "crypto/cipher.h"
#include "file/file_io.h"
#include "storage/aiomgr/aiomgr.h"
#include "storage/objlib/error.h"

namespace morvantile {

// The back end that holds an object. Its name and "://" begin the URIs of its objects; any other path is a plain file.
enum class ObjLibObjType : uint32_t {
    None = 0,
    File = 1,
    Quarn = 2,  // this and the next two are object stores, which the library knows by name only
    Skein = 3,
    Fenlo = 4,
    EncFile = 5,
};

constexpr bool ObjLib_IsValidObjType(ObjLibObjType type) {
    return type >= ObjLibObjType::File && type <= ObjLibObjType::EncFile;
}

constexpr bool ObjLib_IsObjectStore(ObjLibObjType type) {
    return type >= ObjLibObjType::Quarn && type <= ObjLibObjType::Fenlo;
}

// "invalid" for a number that is no type.
const char* ObjLib_ObjTypeToString(ObjLibObjType type);

// What an object is for.
enum class ObjLibObjClass : uint32_t {
    Invalid = 0,
    VDisk = 1,
    Snapshot = 2,
    VmNamespace = 3,
    VmSwap = 4,
    Generic = 5,
    Memory = 6,
    Digest = 7,
    Sidecar = 8,
    ReplicationState = 9,
};

// The names that descriptor files store. Any other number or text is the invalid class.
const char* ObjLib_ObjClassToString(ObjLibObjClass objClass);
ObjLibObjClass ObjLib_StringToObjClass(std::string_view name);

// Told how far a long operation of an object store has come, in bytes. False cancels it. May be empty.
using ObjLibProgress = std::function<bool(uint64_t done, uint64_t total)>;

// How an object is, or shall be, stored.
struct ObjLibExtParams {
    std::optional<std::string> policy;
    ObjLibObjType type = ObjLibObjType::None;
    ObjLibObjClass objClass = ObjLibObjClass::Invalid;
    uint64_t size = 0;
    uint32_t provisioning = 0;
    DDB properties;
    CryptoKeyRef key;                      // of a new encrypted file
    std::optional<std::string> placement;  // where in a store the object goes; a file cannot be created with one
    std::any backendState;                 // whatever else a back end keeps, released with the record
};

// Opens the object for queries only: no file is opened, and whatever needs one is refused as invalid.
inline constexpr FileIOOpenFlags kObjLibOpenNoIO = FileIOOpenFlags::FromBits(0x20000);
// Takes no lock on the object. Only the Skein store supports it.
inline constexpr FileIOOpenFlags kObjLibOpenNoLock = FileIOOpenFlags::FromBits(0x800000);

struct ObjLibOpenParams {
    std::string path;  // or URI
    FileIOOpenFlags flags;
    FileIOOpenAction action = FileIOOpenAction::OpenExisting;
    uint32_t retries = 0;  // further tries, 300 ms apart, while the file is locked
    std::string_view manager = kAIOMgrSimple;
    std::string directory;  // of the descriptor that names the object
    CryptoKeyRef key;       // makes a plain path an encrypted file
    ObjLibObjClass objClass = ObjLibObjClass::Invalid;
};

struct ObjLibCreateParams {
    std::string path;  // replaced by a back end that names the new object itself
    uint64_t size = 0;
    FileIOOpenAction action = FileIOOpenAction::CreateNew;
    FileIOOpenFlags flags = FileIOOpenFlag::Write;
    uint32_t mode = 0600;
    const ObjLibExtParams* extParams = nullptr;  // required: its type chooses the back end
    uint32_t provisioning = 0;
    ObjLibProgress progress;
};

// `bytes` falls short of the request's length, with success, when a buffered read meets the end of the file inside its
// last entry.
using ObjLibCompletionCallback = void (*)(void* data, uint32_t argument, uint64_t bytes, ObjLibError error);

struct ObjLibCompletion {
    ObjLibCompletionCallback callback = nullptr;  // none makes the request synchronous
    void* data = nullptr;
    uint32_t argument = 0;

    explicit operator bool() const { return callback != nullptr; }
    void operator()(uint64_t bytes, ObjLibError error) const { callback(data, argument, bytes, error); }

    // What a request that fails before it starts answers, once its completion, if any, has the error.
    ObjLibError Fail(ObjLibError error) const {
        if (callback == nullptr) {
            return error;
        }
        (*this)(0, error);
        return kObjLibPending;
    }
};

struct ObjLibIORequest {
    std::span<const IOVecEntry> entries;
    bool write = false;
    uint64_t offset = 0;
    uint64_t length = 0;  // of all the entries
    ObjLibCompletion completion;
    uint64_t* transferred = nullptr;  // optional: the byte count of a synchronous request
};

struct ObjLibIoctlRequest {
    DeviceControl control;
    ObjLibCompletion completion;
};

struct ObjLibAllocInfo {
    uint64_t logicalSize = 0;
    uint64_t allocatedSize = 0;
};

// What an object store is told about a deletion. Files ignore it.
enum class ObjLibUnlinkFlag : uint32_t {
    Locked = 0x2,    // the object's lock file is held
    Snapshot = 0x4,  // the object is a snapshot or the parent of one
    Force = 0x8,
};
DECLARE_FLAGS(ObjLibUnlinkFlags, ObjLibUnlinkFlag);

// What renaming a disk means for one of its objects.
struct ObjLibRenameInfo {
    struct Rename {
        std::string from;
        std::string to;
    };

    std::optional<std::string> newName;  // for the extent line
    std::vector<Rename> renames;
};

enum class ObjLibPrepareKind : uint32_t { Unlinked = 1, Linked = 2 };

// The request of an inline prepare and of the temporary snapshot that follows it.
struct ObjLibInlineRequest {
    ObjLibExtParams* extParams = nullptr;
    ObjLibPrepareKind kind = ObjLibPrepareKind::Unlinked;
    ObjLibProgress progress;
    uint64_t progressStep = 0;
    uint64_t progressTotal = 0;
    std::string preparedId;                                // set by the back end
    std::function<void(ObjLibInlineRequest&)> completion;  // optional; called when the answer is pending
};

struct ObjLibCloneOptions {
    uint64_t size = 0;
    ObjLibProgress progress;
};

struct ObjLibCloneRequest {
    std::string newId;                               // set by the back end
    ObjLibObjType targetType = ObjLibObjType::None;  // the store that the caller expects the clone in
    const ObjLibExtParams* extParams = nullptr;
    ObjLibCloneOptions options;
};

// One result for each object of a request, in its order.
using ObjLibBatchResult = std::vector<ObjLibError>;

}  // namespace morvantile
