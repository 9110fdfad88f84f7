#include "formats/vhd/vhd_fixed.h"

#include "base/log.h"
#include "base/strings.h"
#include "extent/file_extent.h"
#include "formats/vhd/vhd_common.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kStyle{.tag = "DISKLIB-VPCFLAT", .closeFunction = "VpcFlatExtentClose"};

bool IsFixedFooter(const VhdFooter& footer) {
    return footer.cookie == kVhdFooterCookie && footer.diskType == VhdDiskType::Fixed;
}

class VpcFlatExtent final : public FileExtent {
public:
    VpcFlatExtent(const ExtentOpenParams& params, std::string path, const std::string& directory)
        : FileExtent(VpcFlatExtentInterface(), params, ExtentFile(kStyle, std::move(path), directory)) {}

    DiskLibError Open() {
        OpenFlags flags = params_.flags;
        if (params_.access == ExtentAccess::ReadOnly) {
            flags |= OpenFlag::ReadOnly;
        }
        if (const DiskLibError error = file_.Open(flags); Failed(error)) {
            return FailOpen(error, "ObjLib_Open failed");
        }
        VhdFooter footer;
        if (const DiskLibError error = VhdReadTrailingFooter(file_.object(), &footer); Failed(error)) {
            return FailOpen(error, "");
        }
        if (!IsFixedFooter(footer)) {
            return FailOpen(DiskLibError::InvalidDisk, "Failed to load header.");
        }
        capacity_ = footer.currentSize / kSectorSize;
        if (params_.length == 0) {
            params_.length = capacity_;
        }
        return CheckDataFits();
    }

    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override {
        return file_.Transfer(piece, piece.startSector());
    }

    bool Locate(uint64_t sector, uint64_t count, ExtentPlace* place, bool*, bool*) override {
        if (!file_.IsOpen()) {
            return false;
        }
        *place = {.sectors = count, .file = &file_, .fileSector = sector};
        return true;
    }

    DiskLibError SetPerformanceHint(PerformanceHint hint) override {
        file_.ApplySyncHint(hint);
        return kSuccess;
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        uint64_t size = 0;
        RETURN_IF_ERROR(FileSize(&size));
        RETURN_IF_ERROR(FileExtent::GetInfo(info));
        info->type = ExtentType::VpcFlat;
        return kSuccess;
    }

    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        info->fileName = file_.path();
        return FileSize(&info->size);
    }

    DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* total) const override {
        uint64_t size = 0;
        RETURN_IF_ERROR(FileSize(&size));
        *total += {.total = capacity_ * kSectorSize, .allocated = size, .own = size, .mask = 0};
        return kSuccess;
    }

    DiskLibError GetGeometry(DescriptorLegacyInfo* info) const override {
        *info = VhdLegacyInfo(capacity_, kVirtualHWVersion);
        return kSuccess;
    }

private:
    static constexpr uint32_t kVirtualHWVersion = 11;

    // The footer must lie beyond the extent, or writes to its last sectors would overwrite it.
    DiskLibError CheckDataFits() const {
        uint64_t size = 0;
        if (const DiskLibError error = FileSize(&size); Failed(error)) {
            return FailOpen(error, "Failed to determine file size.");
        }
        const uint64_t dataSectors = (size - VhdTrailingFooterBytes(size)) / kSectorSize;
        if (params_.length > dataSectors) {
            return FailOpen(DiskLibError::InvalidDisk, "The file holds fewer sectors than the disk.");
        }
        return kSuccess;
    }

    DiskLibError FileSize(uint64_t* size) const {
        const DiskLibError error = file_.GetSize(size);
        if (Failed(error)) {
            Log("DISKLIB-VPCFLAT: Failed to calculate extent size : %s (%I64x)\n", DiskLib_Err2String(error),
                error.value());
        }
        return error;
    }

    uint64_t capacity_ = 0;  // in sectors, as the footer says
};

class VpcFlatFormat final : public ExtentInterface {
public:
    constexpr VpcFlatFormat() : ExtentInterface("vpcFlat") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string& directory,
                      const CryptoDataKeyRef&, std::unique_ptr<Extent>* extent) const override {
        return VhdOpenExtent<VpcFlatExtent>(kStyle, params, line, directory, extent);
    }
};

constexpr VpcFlatFormat kVpcFlatFormat;

}  // namespace

const ExtentInterface& VpcFlatExtentInterface() {
    return kVpcFlatFormat;
}

bool VpcFlatExtentIsVpcFlatExtent(const ObjLibHandle& object) {
    VhdFooter footer;
    return !Failed(VhdReadTrailingFooter(object, &footer)) && IsFixedFooter(footer);
}

bool VpcFlatExtentIsNamedVpcFlatExtent(const ObjLibHandle& object, const std::string& path) {
    return StrUtil_CaselessEndsWith(path, ".vhd") && VpcFlatExtentIsVpcFlatExtent(object);
}

}  // namespace morvantile
