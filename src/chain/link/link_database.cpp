// A link's disk database.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "chain/descriptor/write.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link.h"

namespace morvantile {
namespace {

using namespace std::string_view_literals;

// A descriptor has no escapes, and its reader drops the blanks and tabs that end a key or a value. An entry that it
// would read back as something else, a header field or an extent line above all, must never get into it. Returns why
// the entry cannot be stored, or nothing when it can.
std::optional<std::string_view> WhyNotStorable(std::string_view key, std::string_view value) {
    // The `sv` suffix keeps the NUL in the set. Built from a plain literal, the view would end
    // before it, and a NUL in a key or value would pass.
    constexpr std::string_view kEndsALine = "\r\n\0"sv;
    constexpr std::string_view kBlanks = " \t";
    if (key.find_first_of(kEndsALine) != key.npos || value.find_first_of(kEndsALine) != value.npos) {
        return "it holds a line end";
    }
    if (key.find('=') != key.npos) {
        return "its key holds '='";
    }
    // Only the end matters: "a b" passes and "a " does not. The tests for emptiness must come
    // first, because `back()` needs a character.
    if ((!key.empty() && kBlanks.find(key.back()) != kBlanks.npos) ||
        (!value.empty() && kBlanks.find(value.back()) != kBlanks.npos)) {
        return "a blank or tab at its end would be lost";
    }
    if (StrUtil_CaselessEquals(key, "createType") || StrUtil_CaselessEquals(key, "parentFileName")) {
        return "its key names a descriptor field";
    }
    return std::nullopt;
}

}  // namespace

// Without an outside database the descriptor alone answers. One that replaces the descriptor is
// asked alone, and one that stands beside it is asked only for keys the descriptor lacks.
DiskLibError DiskLink::DBGet(std::string_view key, std::optional<std::string>* value) const {
    ExtentDatabase* const outside = database();
    const bool replaced = outside != nullptr && outside->ReplacesDescriptor();
    *value = replaced ? std::nullopt : descriptor_.ddb.Get(key);
    if (*value || outside == nullptr) {
        return kSuccess;
    }
    const DiskLibError error = outside->Get(key, value);
    // Keeps a failed call from leaving a value behind, which matters most where the failure is
    // turned into success below.
    if (Failed(error)) {
        value->reset();
    }
    // A server answers an absent key with a failure.
    return replaced ? kSuccess : error;
}

DiskLibError DiskLink::DBSet(std::string_view key, std::string_view value, DBWrite when) {
    if (flags_.Has(OpenFlag::ReadOnly)) {
        Log("DISKLIB-LINK  : Cannot store the entry '%s' of '%s': it is open read-only.\n", key, PrintableName());
        return DiskLibError::ReadOnly;
    }
    DDB& ddb = descriptor_.ddb;
    if (ExtentDatabase* const outside = database()) {
        // A key that the descriptor holds is changed there and the database is told; other keys go
        // straight to the database. `when` plays no part on this road.
        if (outside->ReplacesDescriptor() || !ddb.Contains(key)) {
            return outside->Set(key, value);
        }
        ddb.Set(key, value);
        return outside->DescriptorChanged(ddb);
    }
    if (const std::optional<std::string_view> reason = WhyNotStorable(key, value)) {
        Log("DISKLIB-LINK  : Cannot store the entry '%s' of '%s': %s.\n", key, PrintableName(), *reason);
        return DiskLibError::Inval;
    }

    // The old value and dirty flag are taken before the change, so that a refusal can restore
    // both.
    const std::optional<std::string> oldValue = ddb.Get(key);
    const bool wasDirty = std::exchange(descriptor_.dirty, true);
    ddb.Set(key, value);
    // A deferred entry is still checked for fit now, so the caller learns of a refusal here and
    // not from some later write.
    const DiskLibError error = when == DBWrite::Now ? DescriptorWriteChecked(descriptor_, extents_)
                                                    : DescriptorCheckEntryFits(descriptor_, key);
    if (!Failed(error) && !DescriptorKeepsEntry(descriptor_, key)) {
        Log("DISKLIB-LINK  : The descriptor of '%s' cannot keep the entry '%s'; it lasts until the disk is closed.\n",
            descriptor_.PrintableName(), key);
    }
    // Only `Inval` is undone. After any other failure the entry and the dirty flag stay, so a
    // later write can try again.
    if (error == DiskLibError::Inval) {
        // The entry would fail every later write as well.
        ddb.Remove(key);
        if (oldValue) {
            ddb.Set(key, *oldValue);
        }
        descriptor_.dirty = wasDirty;
    }
    return error;
}

DiskLibError DiskLink::DBRemove(std::string_view key, DBWrite when) {
    if (flags_.Has(OpenFlag::ReadOnly)) {
        Log("DISKLIB-LINK  : Cannot remove the entry '%s' of '%s': it is open read-only.\n", key, PrintableName());
        return DiskLibError::ReadOnly;
    }
    descriptor_.ddb.Remove(key);
    // Set even if the key was absent, so `DBRemove` does not tell the two cases apart.
    descriptor_.dirty = true;
    return when == DBWrite::Now ? WriteDescriptor() : kSuccess;
}

// The descriptor's keys come first, and a key held in both places is listed twice.
std::vector<std::string> DiskLink::GetDBIds() const {
    ExtentDatabase* const outside = database();
    std::vector<std::string> keys;
    if (outside == nullptr || !outside->ReplacesDescriptor()) {
        keys = descriptor_.ddb.GetKeys();
    }
    if (outside != nullptr) {
        std::ranges::move(outside->GetKeys(), std::back_inserter(keys));
    }
    return keys;
}

// For the link's own bookkeeping, which a server keeps for itself anyway and is free to refuse.
void DiskLink::SetOwnEntry(std::string_view key, std::string_view value) {
    if (ExtentDatabase* const outside = database(); outside != nullptr && outside->ReplacesDescriptor()) {
        (void)outside->Set(key, value);
    } else {
        // Changes memory only and leaves `dirty` alone; storing the descriptor is up to the
        // caller.
        descriptor_.ddb.Set(key, value);
    }
}

DiskLibError DiskLink::LoadResumeSector() {
    // Cleared first, so a failed read leaves 0, which means nothing to resume.
    resumeSector_ = 0;
    std::optional<std::string> stored;
    RETURN_IF_ERROR(DBGet(ddb_key::kResumeConsolidateSector, &stored));
    resumeSector_ = StrUtil_ParseNumber<uint64_t>(stored.value_or("")).value;
    return kSuccess;
}

DiskLibError DiskLink::UpdateConsolidateInfo(std::string_view destinationFileName) {
    RETURN_IF_ERROR(LoadResumeSector());
    if (resumeSector_ == 0) {
        return kSuccess;
    }
    std::optional<std::string> recorded;
    // A destination name that is missing or cannot be read counts as a different one. Resuming at
    // sector 5000 in the wrong destination would skip 5000 sectors that it never received, while
    // starting at 0 merely copies more.
    if (DBGet(ddb_key::kConsolidateDestFileName, &recorded).ok() && recorded == destinationFileName) {
        return kSuccess;
    }
    // Reset in memory before the store, so this link starts from 0 even when storing the "0" fails
    // and the error is returned.
    resumeSector_ = 0;
    const DiskLibError error = DBSet(ddb_key::kResumeConsolidateSector, "0");
    if (Failed(error)) {
        Log("DISKLIB-LINK  : DiskLinkUpdateConsolidateInfo: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n",
            DiskLib_Err2String(error), error);
    }
    return error;
}

}  // namespace morvantile
