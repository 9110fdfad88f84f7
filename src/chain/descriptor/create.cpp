#include "chain/descriptor/create.h"

#include "base/log.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "chain/descriptor/compose.h"
#include "chain/descriptor/encoding.h"
#include "chain/descriptor/line_reader.h"
#include "chain/descriptor/package.h"
#include "chain/descriptor/store.h"
#include "chain/link/ddb_keys.h"
#include "extent/error_conversion.h"
#include "file/path.h"

namespace morvantile {
namespace {

// A legacy extent describes itself in its header.
bool NeedsDescriptor(const DiskLibCreateParam& request) {
    const DiskLibExtentCreateParam& first = request.extents.front();
    if (first.type == ExtentType::Sparse) {
        return !request.fileName.empty() || first.embeddedDescSize != 0;
    }
    return first.type != ExtentType::LegacyKrell && first.type != ExtentType::LegacyKrellSparse &&
           first.type != ExtentType::LegacyKrellRdm;
}

DiskLibError ChooseTarget(const DiskLibCreateParam& request, DescriptorTarget* target) {
    if (!request.fileName.empty()) {
        target->path = request.fileName;
        return kSuccess;
    }
    const DiskLibExtentCreateParam& first = request.extents.front();
    if (first.type != ExtentType::Sparse) {
        return DiskLibError::Inval;
    }
    target->path = first.backingFile;
    target->area = {DiskLinkGetExtentInterface(first.type).GetDescriptorOffset(first) * kSectorSize,
                    first.embeddedDescSize * kSectorSize};
    return kSuccess;
}

int32_t ChooseVersion(const DescriptorCreateOptions& options) {
    if (options.extentsAreObjects) {
        return kDescriptorVersionObjects;
    }
    if (options.changeTrackPath) {
        return kDescriptorVersionChangeTracking;
    }
    return options.dataKey != nullptr ? kDescriptorVersionEncrypted : kDescriptorVersionPlain;
}

// The reader must find the encoding again by its name, which it does only for one that it can convert.
UnicodeEncoding ChooseEncoding(const DiskLibCreateParam& request) {
    const UnicodeEncoding wanted = request.encoding.value_or(UnicodeEncoding::Unknown);
    const bool usable = Unicode_IsEncodingValid(wanted) &&
                        Unicode_IsEncodingValid(Unicode_EncodingNameToEnum(Unicode_EncodingEnumToName(wanted)));
    return usable ? wanted : Unicode_GetCurrentEncoding();
}

DiskLibError AddKeys(const DiskLibCreateParam& request, const CryptoDataKeyRef& dataKey, DescriptorText* text) {
    const DiskLibEncryptionInfo encryption = request.encryption.value_or(DiskLibEncryptionInfo());
    DiskLibKeyRing ring = encryption.keyRing.value_or(DiskLibKeyRing());

    // The new key must not hide that of a parent.
    uint32_t keyId = 0;
    while (keyId == 0 || ring.Find(keyId) != nullptr) {
        if (!Random_Crypto(MutableBytesOf(keyId))) {
            return DiskLib_MakeErrorFromCrypto(CryptoError::Failed);
        }
    }
    ring.Add(keyId, dataKey);

    KeySafe safe;
    RETURN_IF_ERROR(ring.Seal(encryption.userRing, &safe));
    text->AddKeyId(keyId);
    return text->AddKeySafe(safe);
}

// The file names of a new descriptor, in the encoding in which they are stored.
struct EncodedNames {
    UnicodeEncoding encoding = UnicodeEncoding::Unknown;
    std::optional<std::string> changeTrackPath;
    std::vector<std::string> extentLines;
    std::optional<std::string> parentHint;
};

DiskLibError EncodeNames(EncodedNames* names) {
    std::vector<DescriptorString> strings;
    if (names->changeTrackPath) {
        strings.push_back({"change track path", &*names->changeTrackPath});
    }
    if (names->parentHint) {
        strings.push_back({"parentFileNameHint", &*names->parentHint});
    }
    for (std::string& line : names->extentLines) {
        strings.push_back({"extent line", &line});
    }
    const UnicodeEncoding wanted = names->encoding;
    RETURN_IF_ERROR(DescriptorEncodeStrings(strings, "", &names->encoding));
    if (names->encoding != wanted) {
        Log("DISKLIB-DSCPTR: Upgrading disk encoding to utf-8.\n");
    }
    return kSuccess;
}

// The extents' lines from the type's keyword on, without their line feeds.
DiskLibError DescriptorComposeExtentLines(const DiskLibCreateParam& request, const std::string& descriptorPath,
                                          std::vector<std::string>* lines) {
    const std::string directory = File_GetDirAndBase(descriptorPath).directory;
    lines->clear();
    for (const DiskLibExtentCreateParam& extent : request.extents) {
        std::string& line = lines->emplace_back();
        RETURN_IF_ERROR(DiskLinkGetExtentInterface(extent.type).MakeExtentLine(extent, directory, &line));
        if (line.ends_with('\n')) {
            line.pop_back();
        }
    }
    return kSuccess;
}

DiskLibError DescriptorComposeFromCreateParam(const DiskLibCreateParam& request, const DescriptorCreateOptions& options,
                                              const std::string& path, DescriptorText* text) {
    EncodedNames names{ChooseEncoding(request), options.changeTrackPath, {}, {}};
    if (!Unicode_IsEncodingValid(names.encoding)) {
        Log("DISKLIB-DSCPTR: %s : Invalid system encoding %d", __func__, static_cast<int32_t>(names.encoding));
        return DiskLibError::Encoding;
    }
    if (request.parent) {
        names.parentHint = request.parent->fileNameHint;
    }
    if (const DiskLibError error = DescriptorComposeExtentLines(request, path, &names.extentLines); Failed(error)) {
        Log("DISKLIB-DSCPTR: Failed to compose extent lines.\n");
        return error;
    }
    RETURN_IF_ERROR(EncodeNames(&names));

    text->Add("# Disk Descriptor file\n");
    text->AddVersion(ChooseVersion(options), request.encoding ? std::optional(names.encoding) : std::nullopt);
    if (request.parent) {
        text->Add("parentCID=%08x\nparentFileNameHint=\"%s\"\n", request.parent->contentId, *names.parentHint);
    }
    if (options.dataKey != nullptr) {
        RETURN_IF_ERROR(AddKeys(request, options.dataKey, text));
    }
    text->AddExtentHeading();
    for (size_t i = 0; i < request.extents.size(); ++i) {
        const DiskLibExtentCreateParam& extent = request.extents[i];
        text->Add("%s %u %s\n", ExtentAccessKeyword(extent.perm), extent.length, names.extentLines[i]);
    }
    if (names.changeTrackPath) {
        text->AddChangeTrackPath(*names.changeTrackPath);
    }
    text->AddDdbHeading();
    if (!request.encoding) {
        text->AddDdbEntry(ddb_key::kEncoding, Unicode_EncodingEnumToName(names.encoding));
    }
    return kSuccess;
}

DiskLibError Store(const DescriptorTarget& target, std::string_view text, const KeySafeUserRing* packageRing) {
    if (packageRing == nullptr) {
        return DescriptorWriteText(target, text);
    }
    KeySafe safe;
    RETURN_IF_ERROR(DiskLibNewKeySafeFromUserRing(*packageRing, &safe));
    Bytes package;
    RETURN_IF_ERROR(DescriptorFileEncrypt(text, DescriptorPackageHeader{}, safe, &package));
    return DescriptorWriteFromBuffer(target, package);
}

DiskLibError StoreInNewFile(const DescriptorTarget& target, std::string_view text, const KeySafeUserRing* packageRing) {
    RETURN_IF_ERROR(DescriptorCreateFile(target.path));
    ScopeGuard discard([&] { DescriptorDiscardFile(target.path); });
    RETURN_IF_ERROR(Store(target, text, packageRing));
    discard.Dismiss();
    return kSuccess;
}

}  // namespace

DiskLibError DescriptorCreate(const DiskLibCreateParam& request, const DescriptorCreateOptions& options,
                              bool* created) {
    if (created != nullptr) {
        *created = false;
    }
    if (request.extents.empty()) {
        return DiskLibError::Inval;
    }
    if (!NeedsDescriptor(request)) {
        return kSuccess;
    }

    DescriptorTarget target;
    RETURN_IF_ERROR(ChooseTarget(request, &target));
    DescriptorText text;
    RETURN_IF_ERROR(DescriptorComposeFromCreateParam(request, options, target.path, &text));
    RETURN_IF_ERROR(target.area.IsEmbedded() || options.fileMade
                        ? Store(target, text.view(), options.packageRing)
                        : StoreInNewFile(target, text.view(), options.packageRing));
    Log("DISKLIB-DSCPTR: \"%s\" : creation successful.\n", target.path);
    if (created != nullptr) {
        *created = !target.area.IsEmbedded();
    }
    return kSuccess;
}

DiskLibError DescriptorComposeExtentRests(const DiskLibCreateParam& request, const std::string& descriptorPath,
                                          std::vector<std::string>* rests) {
    RETURN_IF_ERROR(DescriptorComposeExtentLines(request, descriptorPath, rests));
    for (std::string& line : *rests) {
        std::string_view rest = line;
        TakeWord(&rest);
        line.erase(0, line.size() - rest.size());
    }
    return kSuccess;
}

}  // namespace morvantile
