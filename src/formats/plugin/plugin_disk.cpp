#include "formats/plugin/plugin_disk.h"

#include "base/format.h"
#include "base/strings.h"
#include "extent/error_conversion.h"
#include "formats/plugin/plugin_extent.h"

namespace morvantile {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
// What a plug-in may ask for one text: a name, a key list or a value. A larger answer is taken as a failure.
constexpr size_t kMostPluginTextBytes = 1 << 20;

constexpr uint32_t kDefaultHeads = 8;
constexpr uint32_t kDefaultSectors = 64;

struct GeometryKey {
    std::string_view key;
    uint32_t MorvantilePluginDiskInfo::*field;
};

constexpr GeometryKey kGeometryKeys[] = {
    {"geometry.cylinders", &MorvantilePluginDiskInfo::cylinders},
    {"geometry.heads", &MorvantilePluginDiskInfo::heads},
    {"geometry.sectors", &MorvantilePluginDiskInfo::sectors},
    {"geometry.biosCylinders", &MorvantilePluginDiskInfo::biosCylinders},
    {"geometry.biosHeads", &MorvantilePluginDiskInfo::biosHeads},
    {"geometry.biosSectors", &MorvantilePluginDiskInfo::biosSectors},
};

bool IsCode(QelError result, uint64_t code) {
    return result == code;
}

uint32_t PluginOpenFlags(OpenFlags flags) {
    uint32_t pluginFlags = 0;
    if (!flags.Has(OpenFlag::Buffered)) {
        pluginFlags |= MORVANTILE_PLUGIN_OPEN_UNBUFFERED;
    }
    if (!flags.Has(OpenFlag::Parent)) {
        pluginFlags |= MORVANTILE_PLUGIN_OPEN_NO_PARENT_LOCK;
    }
    if (flags.Has(OpenFlag::ReadOnly)) {
        pluginFlags |= MORVANTILE_PLUGIN_OPEN_READ_ONLY;
    }
    return pluginFlags;
}

// Optional white space and sign, then the digits up to the first other character; 0 without any.
uint32_t ParseLeadingInteger(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && IsAsciiSpace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint64_t value = 0;
    for (; at < text.size() && IsAsciiDigit(text[at]); ++at) {
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[at] - '0'), UINT32_MAX);
    }
    return negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

std::string_view AdapterName(int32_t adapter) {
    switch (adapter) {
        case MORVANTILE_DISKLIB_ADAPTER_IDE: return "ide";
        case MORVANTILE_DISKLIB_ADAPTER_LSILOGIC: return "lsilogic";
        default: return "buslogic";
    }
}

int32_t AdapterFromName(const std::optional<std::string>& name) {
    if (name == "lsilogic") {
        return MORVANTILE_DISKLIB_ADAPTER_LSILOGIC;
    }
    if (name == "ide") {
        return MORVANTILE_DISKLIB_ADAPTER_IDE;
    }
    return MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC;
}

}  // namespace

DiskLibPluginDisk::~DiskLibPluginDisk() {
    DiskLibPlugin_Release(&node_, true);
}

DiskLibPluginDiskRef DiskLibPluginDisk_FindByPath(std::string_view path) {
    const size_t separator = path.find(kSchemeSeparator);
    if (separator == std::string_view::npos) {
        return nullptr;
    }
    const std::string scheme(path.substr(0, separator));
    DiskLibPluginNode* node = DiskLibPlugin_FindAndPin(scheme, DiskLibPluginType::Disk);
    if (node == nullptr) {
        node = DiskLibPlugin_FindAndPin(scheme, DiskLibPluginType::DiskSecond);
    }
    if (node == nullptr) {
        return nullptr;
    }
    return std::make_shared<DiskLibPluginDisk>(node, std::string(path.substr(separator + kSchemeSeparator.size())));
}

std::optional<std::string> DiskLibPluginDiskPrintableName(std::string_view path) {
    const DiskLibPluginDiskRef disk = DiskLibPluginDisk_FindByPath(path);
    if (disk == nullptr) {
        return std::nullopt;
    }
    return DiskLibPluginDiskDisplayName(*disk, path);
}

DiskLibError DiskLibPluginDiskOpen(const DiskLibPluginDiskRef& disk, OpenFlags flags, DDB* ddb,
                                   std::unique_ptr<Extent>* extent) {
    void* object = nullptr;
    if (const QelError result = disk->ops().open(disk->path().c_str(), PluginOpenFlags(flags), &object); result != 0) {
        return DiskLib_MakeErrorFromPlugin(result);
    }
    if (object == nullptr) {
        return DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_DISK_INVAL);
    }
    disk->SetDiskObject(object);
    MorvantilePluginDiskInfo& info = disk->info();
    if (info.virtualHWVersion != 0) {
        ddb->Set("virtualHWVersion", Str_Format("%d", info.virtualHWVersion));
    }
    DiskLibPluginDiskFillDDB(info, ddb);
    const ExtentOpenParams params{.flags = flags,
                                  .access = ExtentAccess::ReadWrite,
                                  .start = 0,
                                  .length = info.capacity,
                                  .type = ExtentType::Plugin};
    *extent = PluginExtentMake(params, disk);
    return kSuccess;
}

std::string DiskLibPluginDiskDisplayName(const DiskLibPluginDisk& disk, std::string_view path) {
    const size_t separator = path.find(kSchemeSeparator);
    const std::string prefix(
        path.substr(0, separator == std::string_view::npos ? 0 : separator + kSchemeSeparator.size()));
    const auto displayName = disk.ops().displayName;
    if (displayName == nullptr) {
        return std::string(path);
    }
    size_t needed = 0;
    if (!IsCode(displayName(disk.path().c_str(), nullptr, 0, &needed), MORVANTILE_QEL_E_BUFFER_TOOSMALL) ||
        needed == 0 || needed > kMostPluginTextBytes) {
        return prefix + "???";
    }
    std::string name(needed, '\0');
    if (displayName(disk.path().c_str(), name.data(), name.size(), nullptr) != 0) {
        return prefix + "???";
    }
    name.resize(std::strlen(name.c_str()));
    return prefix + name;
}

std::optional<std::vector<std::string>> DiskLibPluginDiskGetDBKeys(const DiskLibPluginDisk& disk) {
    const auto getKeys = disk.ops().getKeys;
    if (getKeys == nullptr) {
        return std::nullopt;
    }
    size_t needed = 0;
    if (!IsCode(getKeys(disk.diskObject(), nullptr, 0, &needed), MORVANTILE_QEL_E_BUFFER_TOOSMALL) ||
        needed > kMostPluginTextBytes) {
        return std::nullopt;
    }
    std::string buffer(needed, '\0');
    if (getKeys(disk.diskObject(), buffer.data(), buffer.size(), nullptr) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> keys;
    // The list ends at its first empty key, or at the end of what was asked for.
    for (size_t at = 0; at < buffer.size();) {
        const size_t end = std::min(buffer.find('\0', at), buffer.size());
        if (end == at) {
            break;
        }
        keys.push_back(buffer.substr(at, end - at));
        at = end + 1;
    }
    return keys;
}

DiskLibError DiskLibPluginDiskGetDBValue(const DiskLibPluginDisk& disk, std::string_view key,
                                         std::optional<std::string>* value) {
    value->reset();
    const auto getValue = disk.ops().getValue;
    if (getValue == nullptr) {
        return kSuccess;
    }
    const std::string name(key);
    size_t needed = 0;
    const QelError query = getValue(disk.diskObject(), name.c_str(), nullptr, 0, &needed);
    if (IsCode(query, MORVANTILE_QEL_E_DISK_KEY_NOTFOUND)) {
        return kSuccess;
    }
    if (!IsCode(query, MORVANTILE_QEL_E_BUFFER_TOOSMALL)) {
        return DiskLib_MakeErrorFromPlugin(query);
    }
    if (needed > kMostPluginTextBytes) {
        return DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_OUT_OF_MEMORY);
    }
    std::string buffer(needed, '\0');
    const QelError result = getValue(disk.diskObject(), name.c_str(), buffer.data(), buffer.size(), nullptr);
    if (result == 0) {
        buffer.resize(std::strlen(buffer.c_str()));
        *value = std::move(buffer);
    }
    return DiskLib_MakeErrorFromPlugin(result);
}

DiskLibError DiskLibPluginDiskSetDBValue(const DiskLibPluginDisk& disk, std::string_view key, std::string_view value) {
    const auto setValue = disk.ops().setValue;
    if (setValue == nullptr) {
        return DiskLib_MakeErrorFromPlugin(MORVANTILE_QEL_E_NOT_SUPPORTED);
    }
    return DiskLib_MakeErrorFromPlugin(
        setValue(disk.diskObject(), std::string(key).c_str(), std::string(value).c_str()));
}

DiskLibError DiskLibPluginDiskSetGeometry(DiskLibPluginDisk& disk, DDB* ddb) {
    MorvantilePluginDiskInfo& info = disk.info();
    const auto setGeometry = disk.ops().setGeometry;
    if (setGeometry == nullptr) {
        DiskLibPluginDiskFillDDB(info, ddb);
        return kSuccess;
    }
    MorvantilePluginDiskInfo wanted = info;
    wanted.adapterType = AdapterFromName(ddb->Get("adapterType"));
    for (const GeometryKey& entry : kGeometryKeys) {
        wanted.*entry.field = ParseLeadingInteger(ddb->Get(entry.key).value_or(""));
    }
    const QelError result = setGeometry(disk.diskObject(), wanted.adapterType, wanted.cylinders, wanted.heads,
                                        wanted.sectors, wanted.biosCylinders, wanted.biosHeads, wanted.biosSectors);
    if (result == 0) {
        info.adapterType = wanted.adapterType;
        for (const GeometryKey& entry : kGeometryKeys) {
            info.*entry.field = wanted.*entry.field;
        }
    }
    DiskLibPluginDiskFillDDB(info, ddb);
    return DiskLib_MakeErrorFromPlugin(result);
}

void DiskLibPluginDiskFillDDB(MorvantilePluginDiskInfo& info, DDB* ddb) {
    ddb->Set("adapterType", AdapterName(info.adapterType));
    if (info.cylinders == 0 || info.heads == 0 || info.sectors == 0) {
        info.cylinders = static_cast<uint32_t>(info.capacity / 512);
        info.heads = kDefaultHeads;
        info.sectors = kDefaultSectors;
    }
    if (info.biosCylinders == 0 || info.biosHeads == 0 || info.biosSectors == 0) {
        info.biosCylinders = info.cylinders;
        info.biosHeads = info.heads;
        info.biosSectors = info.sectors;
    }
    for (const GeometryKey& entry : kGeometryKeys) {
        ddb->Set(entry.key, Str_Format("%d", static_cast<int32_t>(info.*entry.field)));
    }
}

}  // namespace morvantile
