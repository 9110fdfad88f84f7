// The record that a staged creation keeps of the files that it makes, so that a retry of an attempt that failed or was
// killed clears what that attempt made and nothing else: no scan of folders can find every disk that names a file, so
// a file at a name that the creation plans is taken for its own only when the record lists it. Before it makes a file,
// the creation lists the name; once the file exists, and before anything is written into it, the file's identity. A
// file that the record gives by its identity is the one that the attempt made, under whatever name; a file under a name
// that it only lists is the attempt's while it is still empty, as the attempt leaves it before it learns its identity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extent/error.h"
#include "platform/file_system.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// Added to the staging name of a disk for the name of its record, which lies beside it.
inline constexpr char kDiskLibMadeRecordSuffix[] = ".made";

// The record of a disk that is made under `stagingPath`.
std::string DiskLibMadeRecordPath(const std::string& stagingPath);

// Deletes the record at `record`, where there is one; none when empty.
void DiskLibDropMadeRecord(const std::string& record);

// Lists the plain file at `path` in the record at `record` as one that the creation made, by its identity.
DiskLibError DiskLibListMade(const std::string& record, const std::string& path);

// Lists the plain file at `path`, which lies beside the record at `record`, by its name and its identity: the record of
// files that are about to go, which a retry of an attempt cut short finds by their names.
DiskLibError DiskLibListExisting(const std::string& record, const std::string& path);

// Makes the object of `params` as `DiskLibCreateObjectWithParams` does. For a plain file, and with a `record` given,
// the record lists its name first and its identity once it exists; a record that cannot be written fails the call,
// and the file that it made then goes.
DiskLibError DiskLibCreateListedObject(ObjLibCreateParams* params, const std::string& record);

class MadeRecord {
public:
    // The record at `path`; none where there is no record, or no plain file that can be read.
    static std::optional<MadeRecord> Read(const std::string& path);

    // Whether the file at `path` is one that the attempt of this record made and left: a plain file of one name whose
    // identity the record gives, or an empty one under a name that the record lists.
    bool Lists(const std::string& path) const;

    // Whether a file that the record lists by its name is still in `directory`, the record's own.
    bool ListsALeftFile(std::string_view directory) const;

    // The files in `directory`, the record's own, under the names that the record lists, whose identity it gives: an
    // empty file under a listed name is not among them.
    std::vector<std::string> LeftFiles(std::string_view directory) const;

private:
    // Whether `path` is a plain file of one name, with its status in `status`.
    static bool IsPlainFileOfOneName(const std::string& path, platform::FileStatus* status);
    // Whether the record gives the identity of the file of `status`.
    bool GivesIdentityOf(const platform::FileStatus& status) const;

    std::vector<std::string> names_;
    std::vector<platform::FileStatus> made_;
};

}  // namespace morvantile
