/*
 * Runs an operation on disks while its file calls are made to fail, and checks what each run
 * leaves behind. RunWriteFailureTrial hands the sweep its callbacks: one lays out a fresh tree and
 * records the source files, one runs the operation, one checks the result, and one tells which
 * failed calls the operation may survive. After a failed run the sources must be unchanged, and
 * the disk being made must be whole or refuse to open.
 */
#include "support/failing_writes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/faults.h"
#include "support/host.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

// Keys are full paths, so ExpectUnchanged needs no directory to find the files again.
std::map<std::string, Bytes> Snapshot(const TempDir& dir, const std::vector<std::string>& names) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : names) {
        files[dir / name] = ReadFile(dir / name);
    }
    return files;
}

void Empty(const TempDir& dir) {
    for (const std::string& name : dir.List()) {
        std::filesystem::remove_all(dir / name);
    }
}

void ExpectUnchanged(const std::map<std::string, Bytes>& before) {
    for (const auto& [path, content] : before) {
        EXPECT_TRUE(std::filesystem::exists(path) && ReadFile(path) == content)
            << "the source file " << path << " changed";
    }
}

// A disk that does not open passes; the fault is one that opens with content other than the
// model's. Both ways of opening are tried, as one may accept what the other refuses.
void ExpectWholeOrAbsent(const std::string& path, const DiskModel& whole) {
    for (const MorvantileDiskLibOpenFlags flags : {kOpenReadOnly, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK}) {
        const Disk disk(path, flags);
        if (disk.error() == 0) {
            EXPECT_TRUE(whole.Matches(disk.reader()))
                << "what the failed operation left at " << path << " opens with flags " << flags << " but is not whole";
        }
    }
}

void RemoveLocks(const TempDir& dir) {
    // The locks are gathered first and removed afterwards, because removing directories during the
    // recursive walk could upset the iterator.
    std::vector<std::filesystem::path> locks;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (entry.path().extension() == ".lck" && entry.is_directory()) {
            locks.push_back(entry.path());
        }
    }
    for (const std::filesystem::path& lock : locks) {
        std::filesystem::remove_all(lock);
    }
}

// The descriptor's temporary copy has its way around: the text is then written in place.
bool IsTemporaryDescriptor(const std::string& path) {
    // Only the last component counts, so a "~" in a parent directory does not match. An empty path
    // gives false.
    return std::filesystem::path(path).filename().string().find('~') != std::string::npos;
}

// The whole path is searched, so files inside a lock directory count as well.
bool IsLock(const std::string& path) {
    return path.find(".lck") != std::string::npos;
}

// The files and directories in `dir`, its subdirectories' included, but for `source`.
std::string LeftOver(const TempDir& dir, const std::vector<std::string>& source) {
    std::string left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        const std::string name = std::filesystem::relative(entry.path(), dir.path());
        if (std::ranges::find(source, name) == source.end()) {
            left += (left.empty() ? "" : ", ") + name;
        }
    }
    return left.empty() ? "nothing" : left;
}

void Retry(const WriteFailureRow& row, const TempDir& dir) {
    // What was left, and whether it opened, must be taken before the operation runs again and
    // changes the directory.
    const std::string left = LeftOver(dir, row.source);
    const bool wasWhole = Disk(dir / row.made, kOpenReadOnly).error() == 0;
    const bool retried = row.run(dir);
    // The second run may fail only where the first had already left a disk that opens. Either way
    // the disk must then open for writing and match the model.
    EXPECT_TRUE(retried || wasWhole) << "the retry after the failure failed; the failure had left " << left;
    const Disk disk(dir / row.made, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
    ASSERT_EQ(disk.error(), 0) << row.made << " after the retry; the failure had left " << left;
    EXPECT_TRUE(row.whole().Matches(disk.reader())) << row.made << " after the retry";
}

}  // namespace

void RunWriteFailureTrial(const WriteFailureRow& row, const WriteFault& fault, const TempDir& dir) {
    for (const KnownFault& known : row.knownFaults) {
        // Wrapping the name in a string_view compares the text, not the pointers.
        if (std::ranges::any_of(known.under, [&](const char* name) { return std::string_view(name) == fault.name; })) {
            GTEST_SKIP() << known.behaviour;
        }
    }
    // Filled anew by each preparation and read by the check after it, so it has to live outside
    // both callbacks.
    std::map<std::string, Bytes> source;
    FailingWriteSweep{
        .prepare =
            [&] {
                Empty(dir);
                row.prepare(dir);
                source = Snapshot(dir, row.source);
            },
        .run = [&] { return row.run(dir); },
        .check =
            [&](bool succeeded) {
                // Locks go first: a disk kept from opening by a leftover lock would pass as absent
                // in ExpectWholeOrAbsent.
                RemoveLocks(dir);
                ExpectUnchanged(source);
                // A row that names no made disk skips this, and its model is not built.
                if (!succeeded && !row.made.empty()) {
                    ExpectWholeOrAbsent(dir / row.made, row.whole());
                }
                if (row.check) {
                    row.check(dir, succeeded);
                }
                // The retry comes last, since it alters the tree that the checks above look at.
                if (!succeeded && row.retries) {
                    Retry(row, dir);
                }
            },
        .mayRecover = row.mayRecover || fault.shortWrite,
        // Cleaning up may fail without failing the work, and the lock tries its steps again.
        .recoverable =
            [&](const FileCall& failed) {
                const bool isRemoval = failed.operation == FileOperation::Remove;
                // A directory is synced after a rename where the file system can; that is no part of the work.
                const bool isDirectorySync =
                    failed.operation == FileOperation::Sync && std::filesystem::is_directory(failed.path);
                // A single failed call on a lock is excused whatever it was, but when failures
                // persist only a lock's removal is, unless the row's own rule or another case here
                // allows it. Likewise, a failed rename is excused by the copy only when failures
                // do not persist.
                return IsTemporaryDescriptor(failed.path) || IsTemporaryDescriptor(failed.source) || isDirectorySync ||
                       (isRemoval && (IsLock(failed.path) || !row.removalIsTheWork)) ||
                       (!fault.keepFailing && IsLock(failed.path)) ||
                       (!fault.keepFailing && row.renameFallsBackToCopy && failed.operation == FileOperation::Rename) ||
                       (row.recoverable && row.recoverable(failed));
            },
        .keepFailing = fault.keepFailing,
        .error = fault.error,
        .shortWrite = fault.shortWrite,
        .everyWrite = true,
        .pathPart = dir.path(),
    }
        .Run();
}

}  // namespace morvantile::test
