// The files that some targets read beside their input, and that their seeds name: made once in the scratch directory.
#pragma once

#include <cstdint>
#include <string>

namespace morvantile::fuzz {

// "flat.pelk" over "flat-flat.pelk" (64 sectors), the hosted sparse "base.pelk" (2048 sectors), the Parallels images
// "base.hds" (plain) and "child.hds" (sparse) of 64 sectors each, "tracked.pelk" that names "tracked-ctk.pelk", and
// "data.pelk" that names the digest disk "data-digest.pelk" over "data-digest-flat.pelk".
void MakeBystanders();

inline constexpr uint64_t kTrackedSectors = 1024;
inline constexpr uint64_t kDigestedSectors = 4096;
// The length of the digest disk of "data.pelk".
uint64_t DigestSectors();

// The descriptor of a monolithic flat disk of `sectors` over `extent`, with `extra` lines for its database.
std::string FlatDescriptor(uint64_t sectors, const std::string& extent, const std::string& extra = "");

}  // namespace morvantile::fuzz
