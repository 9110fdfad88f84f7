#include "formats/plugin/plugin_extent.h"

#include <vector>

#include "extent/error_conversion.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// One read or write handed to the plug-in. It owns a copy of the piece's entries, since a request that finishes later
// outlives the piece, and it retires only its own bytes, since the token may also wait for other pieces.
struct PluginRequest {
    DiskLibAsyncToken* token;
    uint64_t bytes;
    bool read;
    std::vector<IOVecEntry> entries;
    std::vector<uint8_t> bounce;  // empty when the plug-in works on the one entry itself
};

void FinishRequest(PluginRequest* request, QelError result) {
    if (!request->bounce.empty() && request->read && result == 0) {
        IOV_WriteBufToIov(request->bounce, request->entries);
    }
    DiskLibAsyncToken* const token = request->token;
    const uint64_t bytes = request->bytes;
    delete request;
    token->Complete(bytes, DiskLib_MakeErrorFromPlugin(result));
}

void PluginExtentIODone(void* data, MorvantileQelError result) {
    FinishRequest(static_cast<PluginRequest*>(data), result);
}

class PluginDatabase final : public ExtentDatabase {
public:
    explicit PluginDatabase(DiskLibPluginDisk& disk) : disk_(disk) {}

    // The emulated entries live in the descriptor, and hide the plug-in's of the same name.
    bool ReplacesDescriptor() const override { return false; }

    DiskLibError Get(std::string_view key, std::optional<std::string>* value) override {
        return DiskLibPluginDiskGetDBValue(disk_, key, value);
    }

    DiskLibError Set(std::string_view key, std::string_view value) override {
        return DiskLibPluginDiskSetDBValue(disk_, key, value);
    }

    std::vector<std::string> GetKeys() override {
        return DiskLibPluginDiskGetDBKeys(disk_).value_or(std::vector<std::string>{});
    }

    // The emulated entries are rewritten from what the plug-in took.
    DiskLibError DescriptorChanged(DDB& ddb) override { return DiskLibPluginDiskSetGeometry(disk_, &ddb); }

private:
    DiskLibPluginDisk& disk_;
};

class PluginExtent final : public Extent {
public:
    PluginExtent(const ExtentOpenParams& params, DiskLibPluginDiskRef disk)
        : Extent(PluginExtentInterface(), params), disk_(std::move(disk)), database_(*disk_) {}

    DiskLibError Close() override {
        const QelError result = disk_->ops().close(disk_->diskObject());
        disk_->SetDiskObject(nullptr);
        return DiskLib_MakeErrorFromPlugin(result);
    }

    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken& token) override;

    bool PollIO() override {
        const auto poll = disk_->ops().poll;
        return poll != nullptr && poll(disk_->diskObject());
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        ObjLibExtParams objParams;
        if (const ObjLibError error = ObjLib_GetExtParams(disk_->path(), {}, &objParams); Failed(error)) {
            return DiskLib_MakeErrorFromObjLib(error);
        }
        *info = {.fileName = disk_->path(),
                 .length = disk_->info().capacity,
                 .type = ExtentType::Plugin,
                 .objParams = std::move(objParams)};
        return kSuccess;
    }

    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        *info = {.fileName = disk_->path(), .size = disk_->info().capacity * kSectorSize};
        return kSuccess;
    }

    ExtentDatabase* database() override { return &database_; }

    DiskLibPluginDisk& disk() const { return *disk_; }

private:
    DiskLibPluginDiskRef disk_;
    PluginDatabase database_;
};

DiskLibError PluginExtent::DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken& token) {
    const IOVecEntries entries = piece.entries();
    if (piece.numBytes() == 0) {
        return DiskLibError::Async;  // nothing to retire, and the token stays as it is
    }
    if (entries.empty()) {
        return DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_DISK_INVAL);  // a piece without memory
    }
    for (const IOVecEntry& entry : entries) {
        if (entry.length % kSectorSize != 0) {
            return DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_DISK_INVAL);
        }
    }
    auto* request = new PluginRequest{&token, piece.numBytes(), piece.isRead(), {entries.begin(), entries.end()}, {}};
    void* buffer = entries.front().base;
    if (entries.size() > 1) {
        request->bounce.resize(piece.numBytes());
        if (!piece.isRead()) {
            IOV_WriteIovToBuf(entries, request->bounce);
        }
        buffer = request->bounce.data();
    }
    const QelError result = disk_->ops().readWrite(disk_->diskObject(), piece.isRead(), piece.startSector(),
                                                   piece.numSectors(), buffer, PluginExtentIODone, request);
    if (result != MORVANTILE_QEL_ASYNC) {
        FinishRequest(request, result);
    }
    return DiskLibError::Async;
}

// The extent is made by the plug-in disk's open, never from an extent line.
class PluginFormat final : public ExtentInterface {
public:
    constexpr PluginFormat() : ExtentInterface("plugin") {}
};

constexpr PluginFormat kPluginFormat;

}  // namespace

const ExtentInterface& PluginExtentInterface() {
    return kPluginFormat;
}

std::unique_ptr<Extent> PluginExtentMake(const ExtentOpenParams& params, DiskLibPluginDiskRef disk) {
    return std::make_unique<PluginExtent>(params, std::move(disk));
}

DiskLibPluginDisk* PluginDiskGetBackendHandle(Extent& extent) {
    if (&extent.kind() != &kPluginFormat) {
        return nullptr;
    }
    return &static_cast<PluginExtent&>(extent).disk();
}

}  // namespace morvantile
