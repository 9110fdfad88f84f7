#include "formats/backup/backup_extent.h"

#include "extent/error_conversion.h"
#include "extent/object.h"
#include "formats/backup/backup_library.h"

namespace morvantile {
namespace {

DiskLibError ThirdPartyError(V2iUtilError error) {
    return DiskLib_MakeErrorFromThirdParty(error);
}

// The image's name, and the pass phrase after the first line break, which never reaches the name.
struct ExtentText {
    std::string name;
    WideSecret password;  // with its NUL, or empty
};

DiskLibError SplitLine(std::string_view line, ExtentText* text) {
    const size_t lineBreak = line.find_first_of("\r\n");
    std::string_view name = line.substr(0, lineBreak);
    if (lineBreak != std::string_view::npos) {
        std::optional<WideSecret> password = BackupWidenSecret(line.substr(lineBreak + 1));
        if (!password) {
            return ThirdPartyError(V2iUtilError::Charset);
        }
        text->password = std::move(*password);
        text->password.push_back(u'\0');
    }
    if (name.starts_with('"')) {
        name = name.substr(1, name.size() >= 2 ? name.size() - 2 : 0);
    }
    text->name = name;
    return kSuccess;
}

class BackupImageExtent final : public Extent {
public:
    BackupImageExtent(const ExtentOpenParams& params, std::unique_ptr<BackupImageLibrary> library)
        : Extent(BackupImageExtentInterface(), params), library_(std::move(library)) {
        params_.access = ExtentAccess::ReadOnly;
    }

    ~BackupImageExtent() override { std::ignore = Close(); }

    DiskLibError Open(const ExtentText& text, const std::string& directory) {
        std::optional<WideString> path = library_->MakeWidePath(text.name, directory);
        if (!path) {
            return ThirdPartyError(V2iUtilError::Charset);
        }
        path_ = std::move(*path);
        if (const V2iUtilError error = library_->LoadLibrary(); error != V2iUtilError::Success) {
            return ThirdPartyError(error);
        }
        loaded_ = true;
        library_->Open(path_, text.password);
        if (!library_->IsValid()) {
            return ThirdPartyError(V2iUtilError::LibraryCall);
        }
        opened_ = true;
        // Without the vendor's word, the extent line's length stands for the image.
        if (!library_->GetInfo(&info_)) {
            info_ = {params_.length, params_.length};
        }
        if (params_.length == 0) {
            params_.length = info_.capacity;
        }
        return kSuccess;
    }

    DiskLibError Close() override {
        if (opened_) {
            (void)library_->Close();
            opened_ = false;
        }
        if (loaded_) {
            library_->UnloadLibrary();
            loaded_ = false;
        }
        return kSuccess;
    }

    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override {
        if (!piece.isRead()) {
            return ThirdPartyError(V2iUtilError::NoWrite);
        }
        uint64_t sector = piece.startSector();
        for (const IOVecEntry& entry : piece.entries()) {
            if (entry.length % kSectorSize != 0 ||
                !library_->ReadSectors(sector, sector + entry.length / kSectorSize, entry.base)) {
                return ThirdPartyError(V2iUtilError::LibraryCall);
            }
            sector += entry.length / kSectorSize;
        }
        return kSuccess;
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        const std::string path = BackupNarrow(path_);
        ExtentInfo result{
            .fileName = path, .length = info_.capacity, .access = params_.access, .type = ExtentType::ThirdParty};
        RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetExtParams(path, {}, &result.objParams)));
        *info = std::move(result);
        return kSuccess;
    }

    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        *info = {BackupNarrow(path_), info_.used * kSectorSize};
        return kSuccess;
    }

private:
    std::unique_ptr<BackupImageLibrary> library_;
    WideString path_;
    BackupImageInfo info_;
    bool loaded_ = false;
    bool opened_ = false;
};

class BackupImageFormat final : public ExtentInterface {
public:
    constexpr BackupImageFormat() : ExtentInterface("v2i") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string& directory,
                      const CryptoDataKeyRef& /*key*/, std::unique_ptr<Extent>* extent) const override {
        if (DiskLibOpenFlagsToObjLib(params.flags).Has(FileIOOpenFlag::Write)) {
            return ThirdPartyError(V2iUtilError::NoWrite);
        }
        ExtentText text;
        RETURN_IF_ERROR(SplitLine(line, &text));
        std::unique_ptr<BackupImageLibrary> library = BackupImageLibraryFor(text.name);
        if (!library) {
            return ThirdPartyError(V2iUtilError::NotImplemented);
        }
        auto image = std::make_unique<BackupImageExtent>(params, std::move(library));
        RETURN_IF_ERROR(image->Open(text, directory));
        *extent = std::move(image);
        return kSuccess;
    }
};

constexpr BackupImageFormat kBackupImageFormat;

}  // namespace

const ExtentInterface& BackupImageExtentInterface() {
    return kBackupImageFormat;
}

}  // namespace morvantile
