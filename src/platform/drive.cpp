/*
 * Answers questions about drives, partitions and volumes from ioctls, sysfs, the links under
 * /dev/disk and the mount table, and claims volumes for exclusive use. Device numbers join these
 * sources: DriveStatus reads one from a path, and SysfsDirectory turns one into a sysfs path.
 * Drive queries, id lookups, partition lists and claims also consult a process-wide list of
 * attached fake drives, whose image files then answer in place of a device. That list has no lock,
 * so attaching and detaching must not overlap with these calls.
 */
#include "platform/drive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <memory>

#include "platform/file_internal.h"
#include "platform/system_file.h"

namespace morvantile::platform {
namespace {

// Sysfs counts a partition's start and size in units of 512 bytes, even on a drive with larger
// sectors. A start of 2048 thus becomes byte 1048576.
constexpr uint64_t kKernelSectorSize = 512;
constexpr DriveGeometry kDefaultGeometry = {.heads = 255, .sectors = 63};
constexpr char kIdDirectory[] = "/dev/disk/by-id/";
constexpr char kLabelDirectory[] = "/dev/disk/by-label/";

// The image's status is taken once, on attaching; its volume and inode identify the drive from
// then on.
struct AttachedDrive {
    const FakeDrive* drive;
    FileStatus image;
};

// Null until a test attaches a drive.
constinit std::atomic<std::vector<AttachedDrive>*> attachedDrives = nullptr;

std::span<const AttachedDrive> AttachedDrives() {
    const std::vector<AttachedDrive>* drives = attachedDrives.load(std::memory_order_relaxed);
    return drives != nullptr ? std::span(*drives) : std::span<const AttachedDrive>();
}

std::optional<FileStatus> DriveStatus(const std::string& path) {
    FileStatus status;
    // A path whose status cannot be read counts as no drive, like a path of another kind.
    const bool isDrive = GetStatus(path, &status) == SystemError::Success && status.kind == FileKind::Drive;
    return isDrive ? std::optional(status) : std::nullopt;
}

bool NamesDrive(const std::string& path, uint64_t number) {
    const std::optional<FileStatus> status = DriveStatus(path);
    return status && status->driveNumber == number;
}

// The first name, in sorted order, under which `directory` holds the drive.
std::optional<std::string> FindNameOfDrive(const std::string& directory, uint64_t number) {
    std::vector<std::string> names;
    if (ListDirectory(directory, &names) != SystemError::Success) {
        return std::nullopt;
    }
    // Several names can lead to one drive, and a directory lists its entries in no set order;
    // sorting keeps the choice the same from call to call.
    std::ranges::sort(names);
    const auto found =
        std::ranges::find_if(names, [&](const auto& name) { return NamesDrive(directory + name, number); });
    return found != names.end() ? std::optional(*found) : std::nullopt;
}

// Major 8 and minor 1 give "/sys/dev/block/8:1". Such an entry is a symbolic link to the device's
// own directory, so "/.." after a partition's path reaches its drive.
std::string SysfsDirectory(uint64_t number) {
    return "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

std::string ReadAttribute(const std::string& path) {
    return ReadSystemFile(path).value_or("");
}

// Parsing stops at the first character that is no digit: "2048\n" gives 2048 and "8:16" gives 8.
// Empty text, which ReadAttribute returns for a failed read, gives nothing, and so does a number
// beyond 64 bits.
std::optional<uint64_t> LeadingNumber(std::string_view text) {
    uint64_t number = 0;
    const bool parsed = std::from_chars(text.begin(), text.end(), number).ec == std::errc();
    return parsed ? std::optional(number) : std::nullopt;
}

// The cylinders are computed, because the 16 bits in which the system reports them overflow.
DriveGeometry WithCylinders(DriveGeometry geometry, const DriveFacts& facts) {
    // `facts` must already hold the size and a non-zero sector size. With 255 heads, 63 sectors
    // and 512-byte sectors a cylinder is 8225280 bytes, so a drive of 1 GiB gets 130 cylinders;
    // the partial one at its end is not counted.
    const uint64_t cylinderSize = uint64_t{geometry.heads} * geometry.sectors * facts.sectorSize;
    geometry.cylinders = static_cast<uint32_t>(facts.sizeBytes / cylinderSize);
    return geometry;
}

SystemError QueryDevice(int descriptor, DriveFacts* facts) {
    int sectorSize = 0;
    // Only this request must succeed. A device that answers neither of the geometry requests below
    // still gives a successful query.
    if (ioctl(descriptor, BLKSSZGET, &sectorSize) < 0) {
        return RecordErrno();
    }
    facts->sectorSize = static_cast<uint32_t>(sectorSize);

    hd_geometry reported = {};
    // Zero heads or sectors would make WithCylinders divide by zero, so such an answer counts as
    // none and the default geometry is used.
    const bool hasGeometry =
        ioctl(descriptor, HDIO_GETGEO, &reported) == 0 && reported.heads != 0 && reported.sectors != 0;
    facts->geometry =
        WithCylinders(hasGeometry ? DriveGeometry{0, reported.heads, reported.sectors} : kDefaultGeometry, *facts);

    hd_driveid identity = {};
    if (ioctl(descriptor, HDIO_GET_IDENTITY, &identity) == 0) {
        facts->ideGeometry = DriveGeometry{identity.cyls, identity.heads, identity.sectors};
    }
    return SystemError::Success;
}

// A lock on one byte of the image stands for the claim.
SystemError ClaimFakeVolume(const FakeDrive& drive, const std::string& path, off_t index, File* claim) {
    File image(open(drive.imagePath.c_str(), O_RDWR | O_CLOEXEC));
    // The fields not named here are zero, as l_pid must be for this kind of lock. The lock belongs
    // to the open file and not to the process, so a second claim conflicts even within one
    // process, and closing the claim's file releases it.
    struct flock range = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = index, .l_len = 1};
    if (std::ranges::count(drive.busyVolumes, path) != 0 || fcntl(image.descriptor(), F_OFD_SETLK, &range) < 0) {
        return Record(SystemError::Busy);
    }
    *claim = std::move(image);
    return SystemError::Success;
}

}  // namespace

bool IsDrive(const std::string& path) {
    const PreserveLastError preserve;
    return DriveStatus(path).has_value();
}

SystemError QueryDrive(const File& drive, DriveFacts* facts) {
    FileStatus status;
    if (const SystemError error = drive.GetStatus(&status); error != SystemError::Success) {
        return error;
    }
    if (status.kind != FileKind::Drive) {
        return Record(SystemError::InvalidFunction);
    }
    *facts = {.number = status.driveNumber};
    if (const SystemError error = drive.GetSize(&facts->sizeBytes); error != SystemError::Success) {
        return error;
    }
    const FakeDrive* fake = FindFakeDrive(status.volume, status.inode);
    if (fake == nullptr) {
        return QueryDevice(drive.descriptor(), facts);
    }
    // The sector size must be set before the next line: the argument of value_or is evaluated even
    // when the fake drive has its own geometry, and WithCylinders divides by that size.
    facts->sectorSize = fake->sectorSize;
    facts->geometry = fake->geometry.value_or(WithCylinders(kDefaultGeometry, *facts));
    facts->ideGeometry = fake->ideGeometry;
    return SystemError::Success;
}

SystemError QueryDrive(const std::string& path, DriveFacts* facts) {
    File drive;
    const SystemError error = File::Open(path, {}, &drive);
    return error != SystemError::Success ? error : QueryDrive(drive, facts);
}

std::optional<std::string> GetDriveUniqueId(const std::string& path) {
    const std::optional<FileStatus> status = DriveStatus(path);
    if (!status) {
        return std::nullopt;
    }
    if (const FakeDrive* fake = FindFakeDrive(status->volume, status->inode)) {
        return fake->uniqueId;
    }
    const std::optional<std::string> name = FindNameOfDrive(kIdDirectory, status->driveNumber);
    // The id is the link's full path, the form that FindDriveByUniqueId resolves.
    return name ? std::optional(kIdDirectory + *name) : std::nullopt;
}

std::optional<std::string> FindDriveByUniqueId(const std::string& id) {
    for (const AttachedDrive& attached : AttachedDrives()) {
        if (attached.drive->uniqueId == id) {
            return attached.drive->imagePath;
        }
    }
    std::string path;
    // The prefix check comes first, so a path outside the id directory is never resolved as an id.
    const bool found = id.starts_with(kIdDirectory) && ResolvePath(id, &path) == SystemError::Success && IsDrive(path);
    return found ? std::optional(path) : std::nullopt;
}

SystemError ListPartitions(const std::string& drivePath, std::vector<DrivePartition>* partitions) {
    const std::optional<FileStatus> status = DriveStatus(drivePath);
    if (!status) {
        return Record(SystemError::InvalidDrive);
    }
    if (const FakeDrive* fake = FindFakeDrive(status->volume, status->inode)) {
        *partitions = fake->partitions;
        return SystemError::Success;
    }
    const std::string directory = SysfsDirectory(status->driveNumber) + "/";
    std::vector<std::string> names;
    const SystemError error = ListDirectory(directory, &names);
    partitions->clear();
    for (std::string& name : names) {
        const std::optional<uint64_t> start = LeadingNumber(ReadAttribute(directory + name + "/start"));
        const std::optional<uint64_t> size = LeadingNumber(ReadAttribute(directory + name + "/size"));
        // The directory also holds entries that are no partitions; they lack a numeric start or
        // size and are skipped.
        if (start && size) {
            std::ranges::replace(name, '!', '/');  // how sysfs spells a device in a sub-directory of /dev
            partitions->push_back({"/dev/" + name, *start * kKernelSectorSize, *size * kKernelSectorSize});
        }
    }
    return error;
}

SystemError ClaimVolume(const std::string& path, File* claim) {
    for (const AttachedDrive& attached : AttachedDrives()) {
        const std::vector<DrivePartition>& partitions = attached.drive->partitions;
        const auto partition = std::ranges::find(partitions, path, &DrivePartition::path);
        // A path that names the whole drive matches no partition, so its index is the number of
        // partitions. With two of them, the partitions lock bytes 0 and 1 and the drive locks byte
        // 2. The image's inode serves as the drive number here.
        if (partition != partitions.end() || NamesDrive(path, attached.image.inode)) {
            return ClaimFakeVolume(*attached.drive, path, partition - partitions.begin(), claim);
        }
    }
    // O_EXCL without O_CREAT makes Linux refuse a block device with EBUSY while it is mounted or
    // held exclusively. The claim lasts as long as this descriptor stays open.
    File volume(RetryInterrupted([&] { return open(SystemPath(path), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC); }));
    if (!volume.IsOpen()) {
        return errno == EBUSY ? Record(SystemError::Busy) : RecordErrno();
    }
    *claim = std::move(volume);
    return SystemError::Success;
}

std::optional<uint32_t> VolumeSectorSize(const std::string& path) {
    constexpr uint64_t kMaxSectorSize = 64 * 1024;
    struct stat status = {};
    // A file that does not exist yet is judged by its directory: "a" by ".", "/a" by "/" and
    // "/x/a" by "/x".
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(SystemPath(path), &status) != 0 && stat(directory.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // A partition has no queue of its own: its drive's, one level up, serves it.
    for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
        const std::optional<uint64_t> size = LeadingNumber(ReadAttribute(SysfsDirectory(status.st_dev) + queue));
        if (size && *size != 0 && *size <= kMaxSectorSize) {
            return static_cast<uint32_t>(*size);
        }
    }
    return std::nullopt;
}

std::optional<PartitionPlace> FindPartitionPlace(uint64_t number) {
    // For partition 8:1 of drive 8:0, "partition" reads 1 and the parent's "dev" reads "8:0",
    // which gives drive 8:0 and partition 1. A whole drive has no "partition" attribute and so
    // gives nothing.
    const std::string directory = SysfsDirectory(number);
    const std::string drive = ReadAttribute(directory + "/../dev");  // "major:minor"
    const std::optional<uint64_t> partition = LeadingNumber(ReadAttribute(directory + "/partition"));
    const std::optional<uint64_t> driveMajor = LeadingNumber(drive);
    const std::optional<uint64_t> driveMinor = LeadingNumber(std::string_view(drive).substr(drive.find(':') + 1));
    if (!partition || !driveMajor || !driveMinor) {
        return std::nullopt;
    }
    return PartitionPlace{makedev(static_cast<unsigned>(*driveMajor), static_cast<unsigned>(*driveMinor)),
                          static_cast<uint32_t>(*partition)};
}

SystemError QueryMountedVolume(uint64_t number, MountedVolume* volume) {
    const std::unique_ptr<FILE, decltype([](FILE* open) { endmntent(open); })> table(
        setmntent("/proc/self/mounts", "re"));
    if (!table) {
        return RecordErrno();
    }
    mntent mount = {};
    // The strings of `mount` lie in this buffer, so they hold only until the next getmntent_r.
    std::array<char, PATH_MAX> text;
    while (getmntent_r(table.get(), &mount, text.data(), text.size()) != nullptr) {
        // Sources such as "proc" or "tmpfs" are no paths and are passed over without a lookup. The
        // first entry that names the drive decides the result, even if its statvfs fails.
        if (mount.mnt_fsname[0] != '/' || !NamesDrive(mount.mnt_fsname, number)) {
            continue;
        }
        struct statvfs status = {};
        if (statvfs(mount.mnt_dir, &status) < 0) {
            return RecordErrno();
        }
        *volume = {mount.mnt_type, FindNameOfDrive(kLabelDirectory, number).value_or(""),
                   static_cast<uint32_t>(status.f_fsid), static_cast<uint32_t>(status.f_flag)};
        return SystemError::Success;
    }
    return Record(SystemError::NotReady);
}

const FakeDrive* FindFakeDrive(uint64_t volume, uint64_t inode) {
    for (const AttachedDrive& attached : AttachedDrives()) {
        // An inode number is unique only within its volume, so both must match. The pointer
        // returned is the one given to AttachFakeDrive, so later changes to the list do not
        // invalidate it.
        if (attached.image.volume == volume && attached.image.inode == inode) {
            return attached.drive;
        }
    }
    return nullptr;
}

// The list keeps the pointer and not a copy, so the drive must live until DetachFakeDrive. If the
// image's status cannot be read, nothing is attached.
void AttachFakeDrive(const FakeDrive* drive) {
    if (attachedDrives.load() == nullptr) {
        attachedDrives = new std::vector<AttachedDrive>;
    }
    if (FileStatus image; GetStatus(drive->imagePath, &image) == SystemError::Success) {
        attachedDrives.load()->push_back({drive, image});
    }
}

// Needs an earlier AttachFakeDrive, which creates the list. Entries match by pointer, so a drive
// attached twice is removed entirely; the list itself stays allocated.
void DetachFakeDrive(const FakeDrive* drive) {
    std::erase_if(*attachedDrives.load(), [&](const AttachedDrive& attached) { return attached.drive == drive; });
}

}  // namespace morvantile::platform
