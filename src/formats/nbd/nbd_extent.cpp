#include "formats/nbd/nbd_extent.h"

#include "base/log.h"
#include "extent/error_conversion.h"
#include "net/nbdclient/client.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// What the geometry of a remote disk reports, whatever the disk is.
constexpr uint32_t kToolsVersion = 1;
constexpr uint32_t kVirtualHWVersion = 11;

// The client's result as a disk-library error. Only a real failure that came with NBDError::DiskLib is handed on: a
// success or an Async there would let the caller go on with nothing done.
DiskLibError NbdResultToError(NBDError result, DiskLibError detail) {
    if (result == NBDError::Success) {
        return kSuccess;
    }
    if (result == NBDError::DiskLib && detail.type() != DiskLibError::Success && detail.type() != DiskLibError::Async) {
        return detail;
    }
    return DiskLib_MakeErrorFromNBD(result);
}

// A server of the file-server messages keeps the whole database of the disk. The block protocol keeps none: what the
// open made of the server's geometry stays, any other key is absent, and storing one is refused.
class NbdDatabase final : public ExtentDatabase {
public:
    explicit NbdDatabase(NbdContext& context) : context_(context), replaces_(!NbdIsBlockKind(context.kind())) {}

    bool ReplacesDescriptor() const override { return replaces_; }

    DiskLibError Get(std::string_view key, std::optional<std::string>* value) override {
        DiskLibError detail;
        const DiskLibError error =
            NbdResultToError(NBD_ClientDDBGet(context_, std::string(key), value, &detail), detail);
        if (Failed(error) && !replaces_) {
            value->reset();
            return kSuccess;
        }
        return error;
    }

    DiskLibError Set(std::string_view key, std::string_view value) override {
        DiskLibError detail;
        return NbdResultToError(NBD_ClientDDBSet(context_, std::string(key), std::string(value), &detail), detail);
    }

    std::vector<std::string> GetKeys() override {
        std::vector<std::string> keys;
        DiskLibError detail;
        if (NBD_ClientDDBEnum(context_, &keys, &detail) != NBDError::Success) {
            keys.clear();
        }
        return keys;
    }

private:
    NbdContext& context_;
    const bool replaces_;
};

class NbdExtent final : public Extent {
public:
    NbdExtent(const ExtentInterface& kind, const ExtentOpenParams& params, std::unique_ptr<NbdContext> context,
              const NbdDiskInfo& info, std::string_view name)
        : Extent(kind, params), context_(std::move(context)), info_(info), name_(name), database_(*context_) {
        params_.length = info.capacity;
    }

    // An extent whose open failed further up still ends its connection.
    ~NbdExtent() override {
        if (context_ != nullptr) {
            DiskLibError ignored;
            (void)NBD_ClientClose(std::move(context_), &ignored);
        }
    }

    DiskLibError Close() override {
        DiskLibError detail;
        const NBDError result = NBD_ClientClose(std::move(context_), &detail);
        return NbdResultToError(result, detail);
    }

    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override {
        DiskLibError detail;
        const NBDError result = piece.isRead()
                                    ? NBDReadWrapper(*context_, piece.startSector(), piece.entries(), &detail)
                                    : NBDWriteWrapper(*context_, piece.startSector(), piece.entries(), &detail);
        if (result == NBDError::DiskLib && detail.type() == DiskLibError::IOMgr) {
            return detail;
        }
        const DiskLibError error = NbdResultToError(result, detail);
        if (error != kSuccess && error.type() != DiskLibError::Nbd) {
            Log("DISKLIB-NBD  : %s: NBD_Client%s failed with a disklib error: %s (%d)\n", "NbdExtentDoRWv",
                piece.isRead() ? "Read" : "Write", DiskLib_Err2String(error), error.value());
        }
        return error;
    }

    // The replies of writes still in flight show whether they reached the server's disk.
    DiskLibError Sync() override { return NbdResultToError(NBD_ClientSync(*context_), kSuccess); }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        ObjLibExtParams objParams;
        RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetExtParams(name_, {}, &objParams)));
        *info = {.fileName = name_, .length = info_.capacity, .type = ExtentType::Nbd, .objParams = objParams};
        return kSuccess;
    }

    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        *info = {.fileName = name_, .size = info_.size};
        return kSuccess;
    }

    DiskLibError SetFileName(const std::string& fileName) override {
        name_ = fileName;
        return kSuccess;
    }

    DiskLibError GetGeometry(DescriptorLegacyInfo* info) const override {
        *info = {};
        info->memberCount = 1;
        info->memberIndex = 0;
        info->capacity = info_.capacity;
        info->memberLengthLimit = info_.capacity;
        info->toolsVersion = kToolsVersion;
        info->virtualHWVersion = kVirtualHWVersion;
        info->adapter = DiskLibAdapterType::BusLogic;
        info->geometry = {info_.cylinders, info_.heads, info_.sectorsPerTrack};
        return kSuccess;
    }

    ExtentDatabase* database() override { return &database_; }

private:
    std::unique_ptr<NbdContext> context_;
    NbdDiskInfo info_;
    std::string name_;
    NbdDatabase database_;
};

class NbdFormat final : public ExtentInterface {
public:
    constexpr NbdFormat() : ExtentInterface("nbd") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string&,
                      const CryptoDataKeyRef& key, std::unique_ptr<Extent>* extent) const override {
        // A remote disk is never encrypted here and always used whole.
        if (key || params.start != 0 || params.length != 0) {
            Log("DISKLIB-NBD  : %s: a remote disk is used whole and unencrypted\n", "NbdExtentOpen");
            return DiskLibError::InvalidDisk;
        }
        std::unique_ptr<NbdContext> context;
        NbdDiskInfo info;
        DiskLibError detail;
        const NBDError result = NBD_ClientOpen(line, 0, params.flags, &context, &info, &detail);
        if (result != NBDError::Success) {
            return NbdResultToError(result, detail);
        }
        *extent = std::make_unique<NbdExtent>(*this, params, std::move(context), info, line);
        return kSuccess;
    }
};

constexpr NbdFormat kNbdFormat;

}  // namespace

const ExtentInterface& NbdExtentInterface() {
    return kNbdFormat;
}

}  // namespace morvantile
