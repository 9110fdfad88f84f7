// What the descriptors of a chain say, and the changes made to them.
#include <algorithm>
#include <array>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "chain/chain/chain.h"
#include "chain/link/content_id.h"
#include "chain/link/ddb_keys.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

// These describe one link, so a child does not inherit them.
constexpr std::array kPerLinkKeys = {
    ddb_key::kResumeConsolidateSector,
    ddb_key::kConsolidateDestFileName,
    ddb_key::kKernelFilters,
    ddb_key::kSidecars,
    ddb_key::kIOFilters,
    ddb_key::kIOFiltersDirty,
    ddb_key::kIOFiltersCopy,
};

// What may be found absent, and what may be set, without a look at the parents that are not open.
constexpr std::array kReadableInPartialChain = {ddb_key::kDeletable, ddb_key::kLongContentId, ddb_key::kIsDigest};
constexpr std::array kWritableInPartialChain = {
    ddb_key::kDeletable,       ddb_key::kLongContentId,
    ddb_key::kGrain,           ddb_key::kDigestFileName,
    ddb_key::kDigestType,      ddb_key::kIsDigest,
    ddb_key::kObjectParentUri, ddb_key::kKernelFilters,
    ddb_key::kSidecars,        ddb_key::kNativeParentHint,
    ddb_key::kIOFilters,       ddb_key::kIOFiltersDirty,
    ddb_key::kIOFiltersCopy,   ddb_key::kAbandonedNativeParentUri,
};

bool IsAmong(std::string_view key, std::span<const std::string_view> keys) {
    return std::ranges::find(keys, key) != keys.end();
}

// What an interrupted combine has copied is out of date once the content changes. A failure is logged and leaves the
// entry as it was; the new content ID is stored all the same.
void ForgetResumeSector(DiskLink& link) {
    std::optional<std::string> stored;
    if (const DiskLibError error = link.DBGet(ddb_key::kResumeConsolidateSector, &stored); Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainUpdateContentID: Get Resume Consolidate fields Failed %s (%d)\n",
            DiskLib_Err2String(error), error);
        return;
    }
    if (!stored) {
        return;
    }
    if (StrUtil_ParseNumber<uint64_t>(*stored).value != 0) {
        const DiskLibError error = link.DBSet(ddb_key::kResumeConsolidateSector, "0", DBWrite::Deferred);
        if (Failed(error)) {
            Log("DISKLIB-CHAIN : DiskChainUpdateContentID: Update Resume Consolidate fields Falied %s (%d)\n",
                DiskLib_Err2String(error), error);
            return;
        }
    }
    link.SetResumeSector(0);
}

}  // namespace

DiskLibError DiskChain::GetInfo(DiskChainInfo* info) const {
    DiskChainInfo result{.baseHasNoParent = baseHasNoParent()};
    for (const auto& link : links_) {
        RETURN_IF_ERROR(link->GetInfo(&result.links.emplace_back()));
    }
    *info = std::move(result);
    return kSuccess;
}

DiskLibError DiskChain::SetInfo(const DiskChainInfo& info) {
    if (info.links.size() != links_.size()) {
        return DiskLibError::Inval;
    }
    for (size_t i = 0; i < links_.size() && !DiskLibIsHttpUrl(info.links[i].fileName); ++i) {
        RETURN_IF_ERROR(links_[i]->SetInfo(info.links[i]));
    }
    return kSuccess;
}

DiskLibError DiskChain::UpdateContentID() {
    DiskLinkInfo info;
    RETURN_IF_ERROR(leaf().GetInfo(&info));
    const uint32_t oldCid = std::exchange(info.cid, DiskLibGenerateContentID(info.cid));
    const std::string longCid = DiskLibGenerateLongContentID(info.cid);
    if (const DiskLibError error = leaf().DBSet(ddb_key::kLongContentId, longCid, DBWrite::Deferred); Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainUpdateContentID: Failed to DBSet long content id: %s (0x%x)\n",
            DiskLib_Err2String(error), error);
        return error;
    }
    ForgetResumeSector(leaf());
    if (const DiskLibError error = leaf().SetInfo(info); Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainUpdateContentID: failed: %s (%d)\n", DiskLib_Err2String(error), error);
        return error;
    }
    Log("DISKLIB-CHAIN : DiskChainUpdateContentID: old=0x%x, new=0x%x (%s)\n", oldCid, info.cid, longCid);
    return kSuccess;
}

DiskLibError DiskChain::SetChangeTrackPath(uint32_t linkIndex, const std::optional<std::string>& path) {
    return linkIndex < links_.size() ? links_[linkIndex]->SetChangeTrackPath(path) : DiskLibError::Inval;
}

DiskLibError DiskChain::ReloadDescriptor() {
    for (const auto& link : links_) {
        RETURN_IF_ERROR(link->ReloadDescriptor());
    }
    return kSuccess;
}

DiskLibError DiskChain::Rekey(const DiskLibKeyRing* keys, const KeySafeUserRing* userRing) {
    if (keys != nullptr) {
        return leaf().Rekey(*keys, userRing);
    }
    if (!baseHasNoParent()) {
        return DiskLibError::PartialChain;
    }
    DiskLibKeyRing parentKeys;
    for (const auto& parent : std::span(links_).subspan(1)) {
        DiskLinkInfo info;
        RETURN_IF_ERROR(parent->GetInfo(&info));
        if (info.dataKey) {
            parentKeys.Add(info.keyId, info.dataKey);
        } else if (info.diskEncrypted) {
            return DiskLibError::NoIO;
        }
    }
    return leaf().Rekey(std::move(parentKeys), userRing);
}

DiskLibError DiskChain::ReencryptDescriptor(const KeySafeUserRing* userRing) {
    for (const auto& link : links_) {
        if (const DiskLibError error = link->ReencryptDescriptor(userRing); Failed(error)) {
            Log("DISKLIB-CHAIN :DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
            return error;
        }
    }
    return kSuccess;
}

DiskLibError DiskChain::DBGet(std::string_view key, PartialChainCheck check, std::optional<std::string>* value) const {
    if (IsAmong(key, kPerLinkKeys)) {
        return leaf().DBGet(key, value);
    }
    DiskLibError result;
    for (const auto& link : links_) {
        result = link->DBGet(key, value);
        if (result.ok() && *value) {
            return kSuccess;
        }
    }
    if (check == PartialChainCheck::On && !baseHasNoParent() && !IsAmong(key, kReadableInPartialChain)) {
        return DiskLibError::PartialChain;
    }
    return result;
}

DiskLibError DiskChain::DBSet(std::string_view key, std::string_view value, PartialChainCheck check, DBWrite when) {
    if (check == PartialChainCheck::On && !baseHasNoParent() && !IsAmong(key, kWritableInPartialChain)) {
        return DiskLibError::PartialChain;
    }
    return leaf().DBSet(key, value, when);
}

DiskLibError DiskChain::DBRemove(std::string_view key, DBWrite when) {
    return leaf().DBRemove(key, when);
}

std::vector<std::string> DiskChain::GetDBIds() const {
    std::vector<std::string> keys;
    for (const auto& link : links_) {
        std::ranges::move(link->GetDBIds(), std::back_inserter(keys));
    }
    return keys;
}

}  // namespace morvantile
