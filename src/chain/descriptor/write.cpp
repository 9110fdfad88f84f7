/*
 * Stores a descriptor in the form that its kind calls for. Both public write calls pass through
 * DescriptorWriteInt, which skips a clean descriptor, settles the version, dispatches by kind and
 * clears the dirty mark after success. Normal and encrypted descriptors are composed as the same
 * text, which the latter wraps in a package before it goes to the file. DescriptorCheckEntryFits
 * composes them likewise without writing, so that an entry can be refused early, while
 * DescriptorRewrite goes around the dirty test and the version update.
 */
#include "chain/descriptor/write.h"

#include <algorithm>

#include "base/log.h"
#include "chain/descriptor/compose.h"
#include "chain/descriptor/legacy_info.h"
#include "chain/descriptor/legacy_text.h"
#include "chain/descriptor/line_reader.h"
#include "chain/descriptor/package.h"
#include "chain/descriptor/store.h"
#include "chain/link/ddb_keys.h"

namespace morvantile {
namespace {

// A checked target keeps a pointer to `descriptor`, so it must not outlive it.
DescriptorTarget TargetOf(const DescriptorInfo& descriptor, bool create, bool checked) {
    return {descriptor.fileName, descriptor.area, create, checked ? &descriptor : nullptr};
}

DiskLibError WriteNormal(DescriptorInfo& descriptor, const DescriptorTarget& target) {
    DescriptorText text;
    RETURN_IF_ERROR(DescriptorComposeNormal(descriptor, &text));
    return DescriptorWriteText(target, text.view());
}

DiskLibError Package(const DescriptorInfo& descriptor, const DescriptorText& text, Bytes* package) {
    // Without the key safe no package can be made. The refusal comes before the file is opened, so
    // the stored descriptor stays as it was.
    if (!descriptor.packageKeySafe) {
        return DiskLibError::ReadOnly;
    }
    return DescriptorFileEncrypt(text.view(), DescriptorComposeNoIOInfo(descriptor), *descriptor.packageKeySafe,
                                 package);
}

DiskLibError WriteEncrypted(DescriptorInfo& descriptor, const DescriptorTarget& target) {
    DescriptorText text;
    RETURN_IF_ERROR(DescriptorComposeNormal(descriptor, &text));
    Bytes package;
    RETURN_IF_ERROR(Package(descriptor, text, &package));
    return DescriptorWriteFromBuffer(target, package);
}

// Only the legacy sparse kind uses `extents`, and it ignores `target`. There is no `default`, so
// that a compiler can point out a kind added to the enum but not handled here.
DiskLibError WriteByKind(DescriptorInfo& descriptor, const ExtentList& extents, const DescriptorTarget& target) {
    switch (descriptor.kind) {
        case DescriptorKind::Normal: return WriteNormal(descriptor, target);
        case DescriptorKind::Encrypted: return WriteEncrypted(descriptor, target);
        case DescriptorKind::LegacyText: return DescriptorWriteLegacy(descriptor, target);
        case DescriptorKind::LegacySparse: return DescriptorSetLegacyInfo(descriptor, extents);
        case DescriptorKind::BareSparse: return DiskLibError::InvalidDisk;
        case DescriptorKind::Vhdx: return DiskLibError::NotSupported;
        case DescriptorKind::VpcSparse:
        case DescriptorKind::VpcFlat:
        case DescriptorKind::Nbd:
        case DescriptorKind::Parallels2xSparse:
        case DescriptorKind::Parallels2xFlat:
        case DescriptorKind::Parallels3x:
        // Nothing is written for these kinds, yet the result is success, so the caller marks the
        // descriptor clean.
        case DescriptorKind::Plugin: break;
    }
    return kSuccess;
}

DiskLibError DescriptorWriteInt(DescriptorInfo& descriptor, const ExtentList& extents, bool create, bool checked) {
    if (!descriptor.dirty) {
        return kSuccess;
    }
    // Has to precede the composing, which takes the text from the descriptor as it stands.
    if (const DiskLibError error = DescriptorUpdateVersion(descriptor); Failed(error)) {
        Log("%s: Failed to update the descriptor version of '%s', %s.\n", __func__, descriptor.PrintableName(),
            DiskLib_Err2String(error));
        return error;
    }
    // A failure returns here with the dirty mark still set, so a later write tries again.
    RETURN_IF_ERROR(WriteByKind(descriptor, extents, TargetOf(descriptor, create, checked)));
    descriptor.dirty = false;
    return kSuccess;
}

}  // namespace

DiskLibError DescriptorWrite(DescriptorInfo& descriptor, const ExtentList& extents, bool create) {
    return DescriptorWriteInt(descriptor, extents, create, /*checked=*/false);
}

DiskLibError DescriptorWriteChecked(DescriptorInfo& descriptor, const ExtentList& extents) {
    return DescriptorWriteInt(descriptor, extents, /*create=*/false, /*checked=*/true);
}

// Expects the entry to be in the database already, as both its line and the whole text are
// measured with it. Nothing is written.
DiskLibError DescriptorCheckEntryFits(DescriptorInfo& descriptor, std::string_view key) {
    if (!descriptor.IsNormalText()) {
        return kSuccess;
    }
    DescriptorText line;
    line.AddDdbEntry(key, descriptor.ddb.Get(key).value_or(""));
    if (line.view().size() > kMaxDescriptorLineLength) {
        return DiskLibError::Inval;
    }
    // A file of its own can grow with the text, which leaves the line length as the only limit.
    if (!descriptor.area.IsEmbedded()) {
        return kSuccess;
    }
    DescriptorText text;
    RETURN_IF_ERROR(DescriptorComposeNormal(descriptor, &text));
    Bytes package;
    if (descriptor.kind == DescriptorKind::Encrypted) {
        RETURN_IF_ERROR(Package(descriptor, text, &package));
    }
    // For a normal descriptor `package` is empty and the text decides. For an encrypted one the
    // larger counts: a text of 9,000 bytes with a package of 12,500 does not fit an area of
    // 10,240.
    return std::max(text.view().size(), package.size()) <= descriptor.area.size ? kSuccess : DiskLibError::Inval;
}

bool DescriptorKeepsEntry(const DescriptorInfo& descriptor, std::string_view key) {
    using namespace ddb_key;
    const auto isOneOf = [&](std::initializer_list<std::string_view> keys) {
        return std::ranges::count(keys, key) != 0;
    };
    // Has to stay in step with WriteByKind: the kinds that it refuses or skips keep no entry, and
    // the lists for the legacy kinds must match what their writers store.
    switch (descriptor.kind) {
        case DescriptorKind::Normal:
        case DescriptorKind::Encrypted: return true;
        case DescriptorKind::LegacyText: return isOneOf({kVirtualHWVersion, kToolsVersion});
        case DescriptorKind::LegacySparse:
            return isOneOf({kVirtualHWVersion, kToolsVersion, kAdapterType, kCylinders, kHeads, kSectors});
        case DescriptorKind::BareSparse:
        case DescriptorKind::Vhdx:
        case DescriptorKind::VpcSparse:
        case DescriptorKind::VpcFlat:
        case DescriptorKind::Nbd:
        case DescriptorKind::Parallels2xSparse:
        case DescriptorKind::Parallels2xFlat:
        case DescriptorKind::Parallels3x:
        case DescriptorKind::Plugin: break;
    }
    return false;
}

DiskLibError DescriptorRewrite(DescriptorInfo& descriptor) {
    // Bypasses WriteByKind, so the text is written in the clear form whatever `kind` says.
    return WriteNormal(descriptor, TargetOf(descriptor, /*create=*/true, /*checked=*/false));
}

}  // namespace morvantile
