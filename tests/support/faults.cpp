/*
 * Puts faults into the library's file calls and drives the sweep built on them. A `Faults`
 * installs itself as the injector, and `Intercept` then drops unwatched paths, records the call
 * and asks the rules in the order they were added. Rules may keep counters of their own, so they
 * run under `mutex_`. The sweep makes a new `Faults` for each turn and ends at the first turn that
 * has no write left to fail.
 */
#include "support/faults.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvantile::test {
namespace {

bool ChangesData(FileOperation operation) {
    return operation == FileOperation::Write || operation == FileOperation::Resize ||
           operation == FileOperation::Allocate || operation == FileOperation::Sync ||
           operation == FileOperation::Rename || operation == FileOperation::Link;
}

bool Counts(const FailingWriteSweep& sweep, FileOperation operation) {
    if (sweep.shortWrite) {
        return operation == FileOperation::Write;
    }
    // A full file system still deletes.
    const bool removalFails = operation == FileOperation::Remove && sweep.error != SystemError::DiskFull;
    return ChangesData(operation) ||
           (sweep.everyWrite && (removalFails || operation == FileOperation::CreateDirectory));
}

struct SweepRun {
    bool succeeded = false;
    std::optional<FileCall> failedCall;
    bool retried = false;  // the failed call was made again, the same in every respect, and went through
};

bool SameCall(const FileCall& a, const FileCall& b) {
    return a.operation == b.operation && a.path == b.path && a.offset == b.offset && a.length == b.length;
}

SweepRun RunFailing(const FailingWriteSweep& sweep, int turn) {
    SweepRun result;
    int writes = 0;
    Faults faults(sweep.pathPart, sweep.watchLocks || sweep.everyWrite);
    if (sweep.standing) {
        // Goes in first because the first rule with an answer wins; a call that it fails never
        // reaches the counter below.
        faults.Add(sweep.standing);
    }
    faults.Add([&](const FileCall& call) {
        // Stands before the count, so the failing call cannot match itself. Under `keepFailing` a
        // repeat fails as well, so it is no retry that went through.
        if (result.failedCall && !sweep.keepFailing && !sweep.shortWrite && SameCall(call, *result.failedCall)) {
            result.retried = true;
        }
        // Calls that do not count leave `writes` alone. With turn 3, writes 1 and 2 pass, 3 fails,
        // and 4 passes unless `keepFailing` is set.
        if (!Counts(sweep, call.operation) || ++writes < turn) {
            return Fault{};
        }
        if (writes == turn) {
            result.failedCall = call;
            if (sweep.shortWrite) {
                return Fault{.limit = call.length / 2};
            }
        }
        return writes == turn || sweep.keepFailing ? Fault{sweep.error} : Fault{};
    });
    result.succeeded = sweep.run();
    return result;
}

std::string Describe(int turn, const std::optional<FileCall>& call) {
    if (!call) {
        return "the run without a failure";
    }
    return (testing::Message() << "failing write " << turn << ": operation " << static_cast<int>(call->operation)
                               << " on " << call->path << ", offset " << call->offset << ", length " << call->length)
        .GetString();
}

}  // namespace

// `SetFaultInjector` returns the injector it replaces, for the destructor to put back, so nested
// ones must end in the reverse order of their making.
Faults::Faults(std::string pathPart, bool watchLocks)
    : pathPart_(std::move(pathPart)), watchLocks_(watchLocks), previous_(platform::SetFaultInjector(this)) {}

Faults::~Faults() {
    platform::SetFaultInjector(previous_);
}

void Faults::FailNth(FileOperation operation, int n, SystemError error) {
    // `n` falls only on calls of this operation: with 2, the first leaves 1 and passes, the second
    // reaches 0 and fails, and the third goes below 0 and passes.
    Add([=](const FileCall& call) mutable { return call.operation == operation && --n == 0 ? Fault{error} : Fault{}; });
}

void Faults::FailAll(FileOperation operation, SystemError error) {
    Add([=](const FileCall& call) { return call.operation == operation ? Fault{error} : Fault{}; });
}

void Faults::FillDiskAfter(uint64_t bytes) {
    Add([left = bytes](const FileCall& call) mutable {
        if (call.operation != FileOperation::Write && call.operation != FileOperation::Allocate) {
            return Fault{};
        }
        // An allocation gets all or nothing, and a refused one uses up no room. With 1000 bytes
        // left, a write of 600 leaves 400, the next of 600 moves 400, and the one after fails.
        if (left == 0 || (call.operation == FileOperation::Allocate && call.length > left)) {
            return Fault{SystemError::DiskFull};
        }
        const uint64_t taken = std::min(left, call.length);
        left -= taken;
        return Fault{.limit = taken};
    });
}

void Faults::ShortenTransfers(uint64_t bytes) {
    Add([=](const FileCall& call) {
        const bool isTransfer = call.operation == FileOperation::Read || call.operation == FileOperation::Write;
        return isTransfer && call.length > bytes ? Fault{.limit = bytes} : Fault{};
    });
}

void Faults::Add(Rule rule) {
    const std::lock_guard guard(mutex_);
    rules_.push_back(std::move(rule));
}

void Faults::Clear() {
    const std::lock_guard guard(mutex_);
    rules_.clear();
}

std::vector<FileCall> Faults::calls() const {
    const std::lock_guard guard(mutex_);
    return calls_;
}

int Faults::Count(FileOperation operation) const {
    return static_cast<int>(std::ranges::count(calls(), operation, &FileCall::operation));
}

int Faults::failures() const {
    const std::lock_guard guard(mutex_);
    return failures_;
}

Fault Faults::Intercept(const FileCall& call) {
    const auto pathHas = [&](std::string_view part) { return call.path.find(part) != std::string::npos; };
    if (!pathHas(pathPart_) || (pathHas(".lck") && !watchLocks_ && !pathPart_.ends_with(".lck"))) {
        return {};
    }
    // Held while the rules run, so a rule must not call this object's `Add`, `Clear` or `calls`,
    // nor make a watched file call, or it would lock the mutex twice.
    const std::lock_guard guard(mutex_);
    calls_.push_back(call);
    for (const Rule& rule : rules_) {
        const Fault fault = rule(call);
        const bool fails = fault.error != SystemError::Success;
        failures_ += fails ? 1 : 0;
        if (fails || fault.limit) {
            return fault;
        }
    }
    return {};
}

int FailingWriteSweep::Run() const {
    // An operation with 5 writes fails in turns 1 to 5 and runs through in turn 6, which returns
    // 5. A failure recorded earlier in the test also ends the loop, after one turn.
    for (int turn = 1;; ++turn) {
        if (prepare) {
            prepare();
        }
        const auto [succeeded, failedCall, retried] = RunFailing(*this, turn);
        SCOPED_TRACE(Describe(turn, failedCall));
        if (failedCall) {
            EXPECT_TRUE(!succeeded || mayRecover || retried || (recoverable && recoverable(*failedCall)))
                << "the failure was reported as success";
        } else {
            EXPECT_TRUE(succeeded);
            EXPECT_GT(turn, 1) << "the operation wrote nothing";
        }
        if (check) {
            check(succeeded);
        }
        if (!failedCall || testing::Test::HasFailure()) {
            return turn - 1;
        }
    }
}

}  // namespace morvantile::test
