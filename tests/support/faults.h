// Makes the library's file operations fail.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_faults.h"

namespace morvantile::test {

using platform::Fault;
using platform::FileCall;
using platform::FileOperation;

// While one lives it sees every file operation of the library. Its rules count from when they are added; the first
// that has something to say about an operation decides.
class Faults : private platform::FaultInjector {
public:
    using Rule = std::function<Fault(const FileCall&)>;

    // Only files whose path contains `pathPart` are watched, and lock directories only if it ends in ".lck" or
    // `watchLocks` asks for them too, as on a file system that has filled up.
    explicit Faults(std::string pathPart = "", bool watchLocks = false);
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
    ~Faults() override;

    // Fails one such operation, the first being number 1.
    void FailNth(FileOperation operation, int n, SystemError error = SystemError::IoDevice);
    void FailAll(FileOperation operation, SystemError error = SystemError::IoDevice);

    // After `bytes` more were written or allocated the disk is full. The write that reaches the limit is a short one.
    void FillDiskAfter(uint64_t bytes);

    // No read or write moves more than `bytes` at once.
    void ShortenTransfers(uint64_t bytes);

    void Add(Rule rule);
    // Drops the rules and goes on watching.
    void Clear();

    // The operations seen so far, in order, and how many were made to fail.
    std::vector<FileCall> calls() const;
    int Count(FileOperation operation) const;
    int failures() const;

private:
    Fault Intercept(const FileCall& call) override;

    const std::string pathPart_;
    const bool watchLocks_;
    platform::FaultInjector* previous_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<FileCall> calls_;
    int failures_ = 0;
};

// Runs an operation again and again, failing its first write, then its second, and so on until a run ends before its
// turn comes. Resizing, allocating, syncing, renaming and linking count as writes.
//
//     FailingWriteSweep{
//         .prepare = [&] { MakeFreshDisk(); },
//         .run = [&] { return !Failed(Grow()); },
//         .check = [&](bool succeeded) { ExpectCapacity(succeeded ? kNew : kOld); },
//     }.Run();
struct FailingWriteSweep {
    // Optional. It and `check` run without faults.
    std::function<void()> prepare;
    // Returns whether the operation reported success, which it must when nothing failed.
    std::function<bool()> run;
    // Optional. It is also called after the last run, the one without a failure.
    std::function<void(bool succeeded)> check;

    // Set it for an operation that has a way around some failures. Otherwise success after one fails the test, unless
    // the operation made the failed call again, the same in every respect, and the retry went through.
    bool mayRecover = false;
    // Optional. The failing calls that the operation may get around though `mayRecover` is not set.
    std::function<bool(const FileCall& failed)> recoverable;
    // Every write after the failing one fails too, as on a disk that has died or a machine that has lost power.
    bool keepFailing = false;
    SystemError error = SystemError::IoDevice;
    // The failing write moves only half of its bytes, and reports that, in place of failing. Only writes of data
    // count then.
    bool shortWrite = false;
    // Removing files and directories (except on a full disk, which still deletes), making directories and the lock's
    // member files count as writes too.
    bool everyWrite = false;
    std::string pathPart;  // as for Faults
    bool watchLocks = false;
    // Optional. A rule that holds through every run and decides before the failing write does.
    Faults::Rule standing;

    // Returns the number of writes in a run without failures. Stops at the first run that fails the test.
    int Run() const;
};

}  // namespace morvantile::test
