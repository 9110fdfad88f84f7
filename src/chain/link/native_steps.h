// What the native copies and snapshots of a link share: their log tag, the checks of a source, and the copy of its
// descriptor. For the files that build link_native.h alone.
#pragma once

#include <cstdint>
#include <string>

#include "chain/link/link.h"

namespace morvantile::native {

inline constexpr const char* kTag = "DISKLIB-LINK  :";

// A content ID as the disk database holds it.
std::string CidText(uint32_t cid);

// The kind that makes a native copy of `source` into an extent of `type`: the source's own when the copy keeps its
// type, since only that kind knows the source's objects, else the one registered for the type. Null when none is.
const ExtentInterface* KindOf(const DiskLink& source, ExtentType type);
bool HasNativeKind(const DiskLink& source, ExtentType type);

// Each logs its refusal with the name of `operation`.
DiskLibError GetSourceInfo(const DiskLink& link, const char* operation, DiskLinkInfo* info);
DiskLibError RequireOneExtent(const DiskLinkInfo& info, const char* operation);
DiskLibError RequireNewFile(const std::string& fileName);

// A copy of the source's descriptor, to be written: with the key safe, which the key ID alone cannot find.
DescriptorInfo DuplicateDescriptor(const DiskLink& source);

// A copy that names a digest names its own, beside its descriptor, not the source's.
void FixDigestFileName(DescriptorInfo* descriptor);

}  // namespace morvantile::native
