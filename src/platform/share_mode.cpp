// Share modes, from open-file-description locks. Far beyond the end of any file lie four regions, one for each thing
// that an open can do or deny. An open locks one byte in each region that applies to it, and then looks for the locks
// of others in the opposite regions. Of two that race, at least one sees the other.
#include <fcntl.h>
#include <unistd.h>

#include "platform/file_internal.h"

namespace morvantile::platform {
namespace {

enum class Region { Reads, Writes, DeniesReading, DeniesWriting };

constexpr off_t kFirstRegion = off_t{1} << 62;
constexpr off_t kRegionSize = off_t{1} << 56;
constexpr int kDescriptorBits = 31;

struct flock LockRange(Region region, off_t offset, off_t length, short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kFirstRegion + static_cast<off_t>(region) * kRegionSize + offset;
    range.l_len = length;
    return range;
}

// A failure is passed over: share modes are advisory, and some file systems have no locks.
void Announce(int descriptor, Region region, bool writeOnly) {
    // A file that is open only for writing cannot take a shared lock, so it takes a byte of its own.
    struct flock range = writeOnly ? LockRange(region, (off_t{getpid()} << kDescriptorBits) + descriptor, 1, F_WRLCK)
                                   : LockRange(region, 0, 1, F_RDLCK);
    fcntl(descriptor, F_OFD_SETLK, &range);
}

bool IsAnnounced(int descriptor, Region region) {
    struct flock range = LockRange(region, 0, kRegionSize, F_WRLCK);
    // A lock that starts before the regions is some other program's lock on the whole file.
    return fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK && range.l_start >= kFirstRegion;
}

}  // namespace

SystemError EnforceShareMode(int descriptor, const OpenOptions& options) {
    const struct {
        bool applies;
        Region own;
        Region opposite;
    } claims[] = {
        {options.read, Region::Reads, Region::DeniesReading},
        {options.write, Region::Writes, Region::DeniesWriting},
        {options.denyRead, Region::DeniesReading, Region::Reads},
        {options.denyWrite, Region::DeniesWriting, Region::Writes},
    };
    for (const auto& claim : claims) {
        if (claim.applies) {
            Announce(descriptor, claim.own, options.write && !options.read);
            if (IsAnnounced(descriptor, claim.opposite)) {
                return Record(SystemError::SharingViolation);
            }
        }
    }
    return SystemError::Success;
}

}  // namespace morvantile::platform
