// The changes of a link's descriptor that concern neither its identity nor its database.
#include <utility>

#include "base/log.h"
#include "chain/descriptor/open.h"
#include "chain/descriptor/write.h"
#include "chain/link/link.h"
#include "file/path.h"

namespace morvantile {

// Writes the descriptor as it stands in memory together with the open extents; the operations here
// change `descriptor_` first and call this last.
DiskLibError DiskLink::WriteDescriptor() {
    return DescriptorWrite(descriptor_, extents_);
}

// After a failure the descriptor stays dirty, since the file may hold the change although it was reported as failed.
DiskLibError DiskLink::StoreChange(FunctionRef<void()> undo) {
    descriptor_.dirty = true;
    const DiskLibError error = WriteDescriptor();
    if (Failed(error)) {
        undo();
    }
    return error;
}

// The link keeps the whole path, while the descriptor gets the base name alone. An entry that
// already equals either form stays as it is, so a stored full path is not shortened. Without a
// path, both are cleared.
DiskLibError DiskLink::SetChangeTrackPath(const std::optional<std::string>& path) {
    changeTrackPath_ = path;
    const std::optional<std::string> name = path ? std::optional(File_GetDirAndBase(*path).base) : std::nullopt;
    if (descriptor_.changeTrackPath != path && descriptor_.changeTrackPath != name) {
        descriptor_.changeTrackPath = name;
        descriptor_.dirty = true;
    }
    return WriteDescriptor();
}

DiskLibError DiskLink::ReloadDescriptor() {
    if (!flags_.Has(OpenFlag::KeepParentAccess) || !descriptor_.IsNormalText()) {
        return kSuccess;
    }
    // The key that the link already holds goes along, so that a descriptor sealed with it can be
    // opened without asking for it again.
    DiskLibKeyRing knownKeys;
    if (dataKey_) {
        knownKeys.Add(descriptor_.keyId, dataKey_);
    }
    // Asking for the lock would wait for the one that this link holds.
    DescriptorInfo fresh;
    RETURN_IF_ERROR(
        DescriptorOpen(descriptor_.fileName, flags_.Without(OpenFlag::Lock), {.keyRing = &knownKeys}, &fresh));
    // The old lock has to move across before the assignment, which would otherwise replace it with
    // the empty one of `fresh`. A failed open returns earlier and leaves descriptor and lock
    // untouched.
    fresh.lock = std::move(descriptor_.lock);
    descriptor_ = std::move(fresh);
    return kSuccess;
}

DiskLibError DiskLink::Rekey(DiskLibKeyRing keys, const KeySafeUserRing* userRing) {
    if (flags_.Has(OpenFlag::ReadOnly)) {
        return DiskLibError::ReadOnly;
    }
    if (!descriptor_.keySafe) {
        return DiskLibError::NotEncrypted;
    }
    if (!dataKey_) {
        return DiskLibError::NeedKey;
    }
    // The data key itself stays the same and is only sealed anew, so the extents need no
    // rewriting.
    keys.Add(descriptor_.keyId, dataKey_);
    KeySafe safe;
    RETURN_IF_ERROR(keys.Seal(userRing, &safe));
    // After the swap `safe` holds the old key safe, which is what the undo below puts back.
    std::swap(*descriptor_.keySafe, safe);
    return StoreChange([&] { descriptor_.keySafe = std::move(safe); });
}

DiskLibError DiskLink::ReencryptDescriptor(const KeySafeUserRing* userRing) {
    if (!descriptor_.IsNormalText()) {
        Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: can only reencrypt normal and encrypted descriptors\n");
        return DiskLibError::NotNormal;
    }
    DescriptorKind kind = DescriptorKind::Normal;
    std::optional<KeySafe> safe;
    if (userRing != nullptr) {
        kind = DescriptorKind::Encrypted;
        RETURN_IF_ERROR(DiskLibNewKeySafeFromUserRing(*userRing, &safe.emplace()));
    }
    // Swapping is its own inverse: the first call installs the new kind and key safe, and a second
    // one, made by `StoreChange` on failure, restores the old pair. Without a user ring the new
    // pair is a normal descriptor and no key safe.
    const auto exchange = [&] {
        std::swap(descriptor_.kind, kind);
        std::swap(descriptor_.packageKeySafe, safe);
    };
    exchange();
    return StoreChange(exchange);
}

}  // namespace morvantile
