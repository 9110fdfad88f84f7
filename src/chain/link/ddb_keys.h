// The entries of a disk database that links and chains give a meaning to.
#pragma once

#include <string_view>

namespace morvantile::ddb_key {

// These strings name entries in descriptors that are already stored, so changing one would leave
// the entries of existing disks unfound. The constant's name can differ from the stored spelling,
// as here in the last letter.
inline constexpr std::string_view kLongContentId = "longContentID";
inline constexpr std::string_view kDeletable = "deletable";
inline constexpr std::string_view kUuid = "uuid";
inline constexpr std::string_view kThinProvisioned = "thinProvisioned";
inline constexpr std::string_view kGrain = "grain";
inline constexpr std::string_view kImmutableLength = "immutableLength";
inline constexpr std::string_view kEncoding = "encoding";

// The virtual hardware
inline constexpr std::string_view kAdapterType = "adapterType";
// This entry and the next are kept by both legacy kinds; a legacy text descriptor keeps no others,
// as DescriptorKeepsEntry shows.
inline constexpr std::string_view kVirtualHWVersion = "virtualHWVersion";
inline constexpr std::string_view kToolsVersion = "toolsVersion";
// A legacy sparse descriptor keeps these three geometry values and the adapter type too.
inline constexpr std::string_view kCylinders = "geometry.cylinders";
inline constexpr std::string_view kHeads = "geometry.heads";
inline constexpr std::string_view kSectors = "geometry.sectors";
// Neither legacy kind keeps the three BIOS values, so they last only in a normal or encrypted
// descriptor.
inline constexpr std::string_view kBiosCylinders = "geometry.biosCylinders";
inline constexpr std::string_view kBiosHeads = "geometry.biosHeads";
inline constexpr std::string_view kBiosSectors = "geometry.biosSectors";

// Combining links
inline constexpr std::string_view kResumeConsolidateSector = "resumeConsolidateSector";
inline constexpr std::string_view kConsolidateDestFileName = "consolidateDestFileName";
inline constexpr std::string_view kAlternateParentCid = "alternateParentCID";

// Snapshots that the storage makes
inline constexpr std::string_view kNativeParentHint = "nativeParentHint";
inline constexpr std::string_view kNativeParentCid = "nativeParentCID";
// Also the beginning of the next key, so the two must be told apart by comparing whole keys.
inline constexpr std::string_view kNativeDeltaBytes = "nativeDeltaBytes";
inline constexpr std::string_view kNativeDeltaBytesIsEstimate = "nativeDeltaBytesIsEstimate";
inline constexpr std::string_view kIsNativeLinkedClone = "isNativeLinkedClone";
inline constexpr std::string_view kNativeSnapPrepareId = "nativeSnapPrepareID";
inline constexpr std::string_view kNativeCopyPrepareId = "nativeCopyPrepareID";
inline constexpr std::string_view kObjectParentUri = "objectParentUri";
inline constexpr std::string_view kAbandonedNativeParentUri = "abandonedNativeParentUri";

// The features of a disk
inline constexpr std::string_view kDigestFileName = "digestFilename";
inline constexpr std::string_view kDigestType = "digestType";
inline constexpr std::string_view kIsDigest = "isDigest";
inline constexpr std::string_view kSidecars = "sidecars";
// The stored spelling is "KMFilters", which a search for the constant's name does not turn up.
inline constexpr std::string_view kKernelFilters = "KMFilters";
// The next two keys begin with this one but are entries of their own, so a match by prefix would
// mix them up.
inline constexpr std::string_view kIOFilters = "iofilters";
inline constexpr std::string_view kIOFiltersDirty = "iofilters.dirty";
inline constexpr std::string_view kIOFiltersCopy = "iofilters.copy";

}  // namespace morvantile::ddb_key
