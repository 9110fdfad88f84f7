#include "chain/descriptor/compose.h"

#include <algorithm>

#include "base/log.h"
#include "chain/descriptor/encoding.h"
#include "chain/link/ddb_keys.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

DiskLibError UsesObjects(const DescriptorInfo& descriptor, bool* usesObjects) {
    for (const DescriptorExtent& extent : descriptor.extents) {
        if (extent.rest.empty()) {
            continue;
        }
        std::string name;
        if (const DiskLibError error = DescriptorExtractExtentName(extent.rest, &name); Failed(error)) {
            Log("DISKLIB-DSCPTR: %s: Failed to extract extent name from extent line%s, %s\n", "DescriptorUpdateVersion",
                extent.rest, DiskLib_Err2String(error));
            return error;
        }
        *usesObjects = *usesObjects || !ObjLib_IsDefaultObjType(name);
    }
    return kSuccess;
}

// A mapped device may have grown since its geometry was stored.
std::optional<uint32_t> MappedDeviceCylinders(const DescriptorInfo& descriptor) {
    if (descriptor.extents.empty() || descriptor.extents.front().type != ExtentType::KrellRdm) {
        return std::nullopt;
    }
    const int32_t heads = descriptor.ddb.GetInt(ddb_key::kHeads).value_or(0);
    const int32_t sectors = descriptor.ddb.GetInt(ddb_key::kSectors).value_or(0);
    if (heads <= 0 || sectors <= 0) {
        Log("DISKLIB-DSCPTR: %s: could not recompute geometry for RDM: heads (%d), sectors (%d).\n",
            "DescriptorComposeNormal", heads, sectors);
        return std::nullopt;
    }
    const uint64_t cylinders =
        descriptor.extents.front().length / static_cast<uint64_t>(heads) / static_cast<uint64_t>(sectors);
    if (cylinders == 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(cylinders, INT32_MAX));
}

DiskLibError AddIdentity(const DescriptorInfo& descriptor, DescriptorText* text) {
    text->Add("CID=%08x\nparentCID=%08x\n", descriptor.cid, descriptor.parentCid);
    text->Add("isNativeSnapshot=\"%s\"\n", descriptor.isNativeSnapshot ? "yes" : "no");
    if (const std::string_view name = DiskLibCreateTypeName(descriptor.createType); !name.empty()) {
        text->Add("createType=\"%s\"\n", name);
    }
    if (descriptor.keyId != 0) {
        text->AddKeyId(descriptor.keyId);
    }
    return descriptor.keySafe ? text->AddKeySafe(*descriptor.keySafe) : kSuccess;
}

void AddExtents(const std::vector<DescriptorExtent>& extents, DescriptorText* text) {
    text->AddExtentHeading();
    for (const DescriptorExtent& extent : extents) {
        const bool isImage = extent.type == ExtentType::ThirdParty;
        text->Add("%s %u %s %s\n", ExtentAccessKeyword(extent.access), extent.length,
                  isImage ? extent.thirdPartyKeyword : ExtentTypeKeyword(extent.type), extent.rest);
    }
}

DiskLibError AddDatabase(const DescriptorInfo& descriptor, DescriptorText* text) {
    text->AddDdbHeading();
    for (const auto& [key, value] : descriptor.ddb) {
        if (!FitsOneLine(key) || !FitsOneLine(value)) {
            Log("DISKLIB-DSCPTR: Failed to write descriptor: Line break in a DDB entry.\n");
            return DiskLibError::Inval;
        }
        const std::optional<uint32_t> cylinders =
            key == ddb_key::kCylinders ? MappedDeviceCylinders(descriptor) : std::nullopt;
        text->AddDdbEntry(key, cylinders ? std::to_string(*cylinders) : value);
    }
    return kSuccess;
}

}  // namespace

DiskLibError DescriptorUpdateVersion(DescriptorInfo& descriptor) {
    const DDB& ddb = descriptor.ddb;
    if (ddb.Contains(ddb_key::kIOFilters) || ddb.Contains(ddb_key::kIOFiltersCopy) ||
        ddb.Contains(ddb_key::kSidecars)) {
        descriptor.version = kDescriptorVersionFilters;
        return kSuccess;
    }

    // The version for filters has hidden whether the one for objects applies.
    bool usesObjects = descriptor.version == kDescriptorVersionObjects;
    if (descriptor.version > kDescriptorVersionObjects) {
        if (const DiskLibError error = UsesObjects(descriptor, &usesObjects); Failed(error)) {
            Log("DISKLIB-DSCPTR: %s: Failed to update the descriptor version of %s, %s.\n", __func__,
                descriptor.PrintableName(), DiskLib_Err2String(error));
            return error;
        }
    }

    if (usesObjects) {
        descriptor.version = kDescriptorVersionObjects;
    } else if (descriptor.changeTrackPath) {
        descriptor.version = kDescriptorVersionChangeTracking;
    } else if (descriptor.kind == DescriptorKind::Encrypted) {
        descriptor.version = kDescriptorVersionEncrypted;
    } else {
        descriptor.version = kDescriptorVersionPlain;
    }
    return kSuccess;
}

void DescriptorText::AddVersion(int32_t version, std::optional<UnicodeEncoding> encoding) {
    Add("version=%d\n", version);
    if (encoding) {
        Add("encoding=\"%s\"\n", Unicode_EncodingEnumToName(*encoding));
    }
}

void DescriptorText::AddKeyId(uint32_t keyId) {
    Add("keyID=%08x\n", keyId);
}

DiskLibError DescriptorText::AddKeySafe(const KeySafe& safe) {
    SecretString exported;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromKeySafe(safe.Export(&exported)));
    text_ += "encryptionKeys=\"";
    text_ += exported;
    text_ += "\"\n";
    return kSuccess;
}

void DescriptorText::AddExtentHeading() {
    Add("# Extent description\n");
}

void DescriptorText::AddChangeTrackPath(std::string_view path) {
    Add("\n# Change Tracking File\nchangeTrackPath=\"%s\"\n", path);
}

void DescriptorText::AddDdbHeading() {
    Add("\n# The Disk Data Base \n#DDB\n\n");
}

void DescriptorText::AddDdbEntry(std::string_view key, std::string_view value) {
    Add("ddb.%s = \"%s\"\n", key, value);
}

DiskLibError DescriptorComposeNormal(DescriptorInfo& descriptor, DescriptorText* text) {
    std::optional<std::string> parentHint = descriptor.parentFileNameHint;
    std::optional<std::string> changeTrackPath = descriptor.changeTrackPath;
    std::vector<DescriptorExtent> extents = descriptor.extents;

    // A descriptor that was built from a file's header has no encoding yet.
    if (!Unicode_IsEncodingValid(descriptor.encoding)) {
        descriptor.encoding = Unicode_GetCurrentEncoding();
    }
    const UnicodeEncoding previous = descriptor.encoding;
    RETURN_IF_ERROR(DescriptorEncodeStrings(DescriptorStrings(parentHint, changeTrackPath, extents),
                                            "Failed to write descriptor: ", &descriptor.encoding));
    if (descriptor.encoding != previous) {
        Log("DISKLIB-DSCPTR: Upgraded disk encoding to utf-8.\n");
    }
    if (!descriptor.encodingInHeader) {
        descriptor.ddb.Set(ddb_key::kEncoding, Unicode_EncodingEnumToName(descriptor.encoding));
    }

    text->Add("# Disk DescriptorFile\n");
    text->AddVersion(descriptor.version,
                     descriptor.encodingInHeader ? std::optional(descriptor.encoding) : std::nullopt);
    RETURN_IF_ERROR(AddIdentity(descriptor, text));
    if (parentHint) {
        text->Add("parentFileNameHint=\"%s\"", *parentHint);
    }
    text->Add("\n");
    AddExtents(extents, text);
    if (changeTrackPath) {
        text->AddChangeTrackPath(*changeTrackPath);
    }
    return AddDatabase(descriptor, text);
}

}  // namespace morvantile
