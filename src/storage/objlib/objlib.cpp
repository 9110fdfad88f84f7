// The library's start and end, its table of open objects, and the operations on them.
#include "storage/objlib/objlib.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "base/lock.h"
#include "base/log.h"
#include "base/status.h"
#include "storage/objlib/backend.h"
#include "storage/objlib/internal.h"

namespace morvantile {

namespace {

constexpr std::array kAllTypes = {ObjLibObjType::File, ObjLibObjType::Quarn, ObjLibObjType::Skein, ObjLibObjType::Fenlo,
                                  ObjLibObjType::EncFile};

constinit std::atomic<uint32_t> initCount = 0;

// Only opening and closing go through the table: a handle reaches its object directly, so requests share no lock.
class HandleTable {
public:
    void Add(ObjLibHandleRecord& record) {
        const std::lock_guard guard(lock_);
        do {
            ++lastId_;
        } while (lastId_ == 0 || records_.contains(lastId_));
        record.id = lastId_;
        records_.emplace(lastId_, &record);
    }

    // Null when the record has no object any more.
    std::unique_ptr<ObjLibObject> Remove(ObjLibHandleRecord& record) {
        const std::lock_guard guard(lock_);
        records_.erase(std::exchange(record.id, 0));
        record.plainFile = nullptr;
        return std::move(record.object);
    }

    // Null when the table is empty.
    std::unique_ptr<ObjLibObject> RemoveFirst() {
        const std::lock_guard guard(lock_);
        return records_.empty() ? nullptr : Remove(*records_.begin()->second);
    }

private:
    MXUserExclLock lock_{"objLibLock", kRankAboveLeaf};
    std::map<uint32_t, ObjLibHandleRecord*> records_;
    uint32_t lastId_ = 0;
};

HandleTable& Handles() {
    static auto& table = *new HandleTable;
    return table;
}

ObjLibError CloseObject(ObjLibObject& object) {
    const ObjLibError error = object.Close();
    if (Failed(error)) {
        Log("OBJLIB-LIB: Failed to close object %p : %s (%I64u).\n", &object, ObjLib_Err2String(error), error);
    }
    return error;
}

// Once this has passed, ObjectOf may be called.
ObjLibError CheckOpen(const ObjLibHandle& handle) {
    if (handle && handle.record()->object != nullptr) {
        return {};
    }
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    return ObjLibErrorClass::Invalid;
}

ObjLibObject& ObjectOf(const ObjLibHandle& handle) {
    return *handle.record()->object;
}

ObjLibError CheckOpenAs(const ObjLibHandle& handle, const ObjLibExtParams* params) {
    RETURN_IF_ERROR(CheckOpen(handle));
    return params != nullptr && params->type == handle.record()->type ? ObjLibError() : ObjLibErrorClass::Invalid;
}

}  // namespace

ObjLibHandle::ObjLibHandle() = default;
ObjLibHandle::ObjLibHandle(std::unique_ptr<ObjLibHandleRecord> record) : record_(std::move(record)) {}
ObjLibHandle::ObjLibHandle(ObjLibHandle&& other) noexcept = default;

ObjLibHandle& ObjLibHandle::operator=(ObjLibHandle&& other) noexcept {
    ObjLibHandle replaced(std::move(other));
    record_.swap(replaced.record_);
    return *this;
}

ObjLibHandle::~ObjLibHandle() {
    if (record_ == nullptr) {
        return;
    }
    if (const std::unique_ptr<ObjLibObject> object = Handles().Remove(*record_)) {
        static_cast<void>(CloseObject(*object));
    }
}

uint32_t ObjLibHandle::id() const {
    return record_ != nullptr ? record_->id : 0;
}

ObjLibError ObjLibCheckInitialized() {
    return initCount != 0 ? ObjLibError() : ObjLibErrorClass::NotInitialized;
}

bool ObjLibIsInitialized(const char* function) {
    if (initCount == 0) {
        Log("OBJLIB-LIB: %s : Objlib not initialized.\n", function);
        return false;
    }
    return true;
}

bool ObjLib_Init() {
    if (initCount++ != 0) {
        return true;
    }
    AIOMgr_Init();
    for (size_t started = 0; started < kAllTypes.size(); ++started) {
        if (!ObjLib_GetBackend(kAllTypes[started]).Init()) {
            while (started > 0) {
                ObjLib_GetBackend(kAllTypes[--started]).Exit();
            }
            AIOMgr_Exit();
            --initCount;
            return false;
        }
    }
    Log("OBJLIB-LIB: Objlib initialized.\n");
    return true;
}

void ObjLib_Exit() {
    if (initCount == 0 || --initCount > 0) {
        return;
    }
    for (const ObjLibObjType type : kAllTypes) {
        ObjLib_GetBackend(type).Exit();
    }
    while (const std::unique_ptr<ObjLibObject> object = Handles().RemoveFirst()) {
        static_cast<void>(CloseObject(*object));
    }
    AIOMgr_Exit();
    Log("OBJLIB-LIB: ObjLib cleanup done.\n");
}

ObjLibError ObjLib_Open(const ObjLibOpenParams& params, ObjLibHandle* handle) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    ObjLibObjType type = ObjLib_ObjTypeOf(params.path);
    if (type == ObjLibObjType::File && params.key != nullptr) {
        type = ObjLibObjType::EncFile;
    }
    if (params.flags.HasAll(kObjLibOpenNoLock) && type != ObjLibObjType::Skein) {
        Log("OBJLIB-LIB: OBJ_OPEN_NO_LOCK is not supported for type '%s'\n", ObjLib_ObjTypeToString(type));
        return kObjLibUnsupported;
    }
    auto record = std::make_unique<ObjLibHandleRecord>();
    record->type = type;
    RETURN_IF_ERROR(ObjLib_GetBackend(type).Open(params, &record->object));
    record->plainFile = record->object->PlainFile();
    Handles().Add(*record);
    *handle = ObjLibHandle(std::move(record));
    return {};
}

ObjLibError ObjLib_Close(ObjLibHandle* handle) {
    const ObjLibHandle closing = std::move(*handle);
    RETURN_IF_ERROR(CheckOpen(closing));
    return CloseObject(*Handles().Remove(*closing.record()));
}

ObjLibError ObjLib_Queue(const ObjLibHandle& handle, const ObjLibIORequest& request) {
    if (const ObjLibError error = CheckOpen(handle); Failed(error)) {
        return request.completion.Fail(error);
    }
    return ObjectOf(handle).Queue(request);
}

ObjLibError ObjLib_PlainFileAnswer(const ObjLibHandle& handle, AIOMgrError answer) {
    return ObjectOf(handle).PlainFileAnswer(answer);
}

ObjLibError ObjLib_Ioctl(const ObjLibHandle& handle, const ObjLibIoctlRequest& request) {
    const ObjLibError error = CheckOpen(handle);
    return Failed(error) ? request.completion.Fail(error) : ObjectOf(handle).Ioctl(request);
}

ObjLibError ObjLib_Read(const ObjLibHandle& handle, MutableByteView buffer, uint64_t offset, uint64_t* transferred) {
    const IOVecEntry entry = {buffer.data(), buffer.size()};
    return ObjLib_Queue(
        handle, {.entries = {&entry, 1}, .offset = offset, .length = buffer.size(), .transferred = transferred});
}

ObjLibError ObjLib_ReadExact(const ObjLibHandle& handle, MutableByteView buffer, uint64_t offset) {
    uint64_t transferred = buffer.size();
    RETURN_IF_ERROR(ObjLib_Read(handle, buffer, offset, &transferred));
    return transferred < buffer.size() ? ObjLibErrorClass::ReadPastEnd : ObjLibError();
}

ObjLibError ObjLib_Write(const ObjLibHandle& handle, ByteView data, uint64_t offset) {
    const IOVecEntry entry = {const_cast<uint8_t*>(data.data()), data.size()};
    return ObjLib_Queue(handle, {.entries = {&entry, 1}, .write = true, .offset = offset, .length = data.size()});
}

bool ObjLib_Wait(const ObjLibHandle& handle) {
    if (!ObjLibIsInitialized("ObjLib_Wait")) {
        return false;
    }
    if (Failed(CheckOpen(handle))) {
        Log("OBJLIB-LIB: %s: Not a valid handleID : %d\n", "ObjLib_Wait", handle.id());
        return false;
    }
    return ObjectOf(handle).Wait();
}

ObjLibError ObjLib_Sync(const ObjLibHandle& handle) {
    RETURN_IF_ERROR(CheckOpen(handle));
    const ObjLibError error = ObjectOf(handle).Sync();
    if (Failed(error)) {
        Log("OBJLIB-LIB: %s: Failed to sync object disk state with memory state: %s(%I64u).\n", "ObjLib_Sync",
            ObjLib_Err2String(error), error);
    }
    return error;
}

void ObjLib_StartWriteback(const ObjLibHandle& handle, uint64_t offset, uint64_t length) {
    if (!Failed(CheckOpen(handle))) {
        ObjectOf(handle).StartWriteback(offset, length);
    }
}

FileIOStretch ObjLib_FindData(const ObjLibHandle& handle, uint64_t offset) {
    if (Failed(CheckOpen(handle))) {
        return {.start = offset, .end = UINT64_MAX};
    }
    return ObjectOf(handle).FindData(offset);
}

ObjLibError ObjLib_Truncate(const ObjLibHandle& handle, uint64_t size) {
    RETURN_IF_ERROR(CheckOpen(handle));
    const ObjLibError error = ObjectOf(handle).Truncate(size);
    if (Failed(error)) {
        Log("OBJLIB-LIB: %s: Failed to truncate handle %d: %s (0x%I64x).\n", "ObjLib_Truncate", handle.id(),
            ObjLib_Err2String(error), error);
    }
    return error;
}

ObjLibError ObjLib_GetSize(const ObjLibHandle& handle, uint64_t* size) {
    RETURN_IF_ERROR(CheckOpen(handle));
    ObjLibAllocInfo info;
    const ObjLibError error = ObjectOf(handle).GetAllocSize(&info);
    if (Failed(error)) {
        Log("OBJLIB-LIB: %s :Failed to get logical size of backend object %d : %s(%I64u).\n", "ObjLib_GetSize",
            handle.id(), ObjLib_Err2String(error), error);
        return error;
    }
    *size = info.logicalSize;
    return {};
}

ObjLibError ObjLib_IsHandleAsync(const ObjLibHandle& handle, bool* async) {
    RETURN_IF_ERROR(CheckOpen(handle));
    const ObjLibError error = ObjectOf(handle).IsAsync(async);
    if (Failed(error)) {
        Log("OBJLIB-LIB: %s: Failed to determine if handle '%d' is asynchronous: %s(%I64u).\n", "ObjLib_IsHandleAsync",
            handle.id(), ObjLib_Err2String(error), error);
    }
    return error;
}

ObjLibError ObjLib_ForceSyncMode(const ObjLibHandle& handle, bool on) {
    if (Failed(CheckOpen(handle))) {
        return ObjLibErrorClass::Invalid;
    }
    const ObjLibError error = ObjectOf(handle).ForceSyncMode(on);
    if (Failed(error)) {
        Log("OBJLIB-LIB: %s: Failed to set sync mode on handle %d: %s (%I64u).\n", "ObjLib_ForceSyncMode", handle.id(),
            ObjLib_Err2String(error), error);
    }
    return error;
}

ObjLibError ObjLib_InlinePrepare(const ObjLibHandle& handle, ObjLibInlineRequest* request) {
    RETURN_IF_ERROR(CheckOpenAs(handle, request->extParams));
    return ObjectOf(handle).InlinePrepare(request);
}

ObjLibError ObjLib_TempSnapshot(const ObjLibHandle& handle, ObjLibInlineRequest* request) {
    RETURN_IF_ERROR(CheckOpenAs(handle, request->extParams));
    return ObjectOf(handle).TempSnapshot(request);
}

ObjLibError ObjLib_Revert(const ObjLibHandle& handle, const ObjLibHandle& target, const ObjLibProgress& progress) {
    RETURN_IF_ERROR(CheckOpen(handle));
    RETURN_IF_ERROR(CheckOpen(target));
    if (handle.record()->type != target.record()->type) {
        return ObjLibErrorClass::Invalid;
    }
    return ObjectOf(handle).Revert(ObjectOf(target), progress);
}

ObjLibError ObjLib_Clone(const ObjLibHandle& handle, ObjLibCloneRequest* request) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    if (request->extParams == nullptr || !ObjLib_IsValidObjType(request->extParams->type)) {
        return ObjLibErrorClass::Invalid;
    }
    if (!ObjLib_GetBackend(request->extParams->type).CanClone()) {
        return kObjLibUnsupported;
    }
    RETURN_IF_ERROR(CheckOpenAs(handle, request->extParams));
    return ObjectOf(handle).Clone(request);
}

}  // namespace morvantile
