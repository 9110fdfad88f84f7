/*
 * Drives one disk through the library and turns what it saw into a gtest verdict. Run takes the
 * capacity from the first open and has PlanRuns fix a list of sector runs. Every later ReadAll
 * walks that same list, so the reads can be compared index by index. The verdict and the result
 * fields are separate: a refused open or a failed close still counts as success, and only `opened`
 * and `closed` tell the caller that the round stopped early.
 */
#include "support/write_round.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/arithmetic.h"
#include "morvantile/morvantile.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kChunk = 8;  // sectors read at a time, so that a failing read marks few of them unknown
constexpr uint64_t kTail = 64;

// What one read of a chunk gave: its bytes, or nothing when it failed.
using Chunk = std::optional<Bytes>;

// Serves a single Run: PlanRuns appends to chunks_ and nothing clears it. The WriteRound is held
// by reference and must outlive the object.
class Round {
public:
    explicit Round(const WriteRound& round) : round_(round) {}

    testing::AssertionResult Run(WriteRoundResult* result);

private:
    // The sectors that are compared: the first `readBound` and the last `kTail`, as runs.
    void PlanRuns(uint64_t capacity);
    std::vector<Chunk> ReadAll(MorvantileDiskLibHandle disk) const;
    uint64_t FilesBytes() const;

    const WriteRound& round_;
    std::vector<std::pair<uint64_t, uint64_t>> chunks_;  // start, count
};

// With a capacity of 100 and a readBound of 20, the head gives 0+8, 8+8 and 16+4, and the tail
// gives eight runs of 8 from sector 36.
void Round::PlanRuns(uint64_t capacity) {
    const uint64_t head = std::min(capacity, round_.readBound);
    for (uint64_t s = 0; s < head; s += kChunk) {
        chunks_.emplace_back(s, std::min(kChunk, head - s));
    }
    // Starting no earlier than `head` keeps the two parts from overlapping, and the test against
    // kTail keeps the unsigned subtraction from wrapping. A disk of 50 sectors with a readBound of
    // 20 continues at 20 and is covered whole.
    for (uint64_t s = std::max(head, capacity > kTail ? capacity - kTail : 0); s < capacity; s += kChunk) {
        chunks_.emplace_back(s, std::min(kChunk, capacity - s));
    }
}

std::vector<Chunk> Round::ReadAll(MorvantileDiskLibHandle disk) const {
    std::vector<Chunk> read;
    for (const auto& [start, count] : chunks_) {
        Bytes data(count * kSectorSize);
        const bool ok = Morvantile_DiskLib_Read(disk, start, count, data.data(), nullptr, nullptr) == 0;
        // A failed read still takes its place in the list, which keeps the indexes in step with
        // chunks_.
        read.push_back(ok ? Chunk(std::move(data)) : std::nullopt);
    }
    return read;
}

// Counts the regular files directly in the directory, without going into subdirectories. A
// directory that cannot be opened iterates as empty and gives 0.
uint64_t Round::FilesBytes() const {
    uint64_t total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(round_.directory, error)) {
        if (entry.is_regular_file(error)) {
            total += entry.file_size(error);
        }
    }
    return total;
}

// The handle is a plain pointer, so a return between a successful open and its close has to close
// the disk itself.
testing::AssertionResult Round::Run(WriteRoundResult* result) {
    const MorvantileDiskLibOpenFlags checked = MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT |
                                               MORVANTILE_DISKLIB_OPEN_BUFFERED | MORVANTILE_DISKLIB_OPEN_CHECK;
    const uint64_t sizeBefore = FilesBytes();
    MorvantileDiskLibHandle disk = nullptr;
    MorvantileDiskLibOpenFlags first = checked;
    if (round_.forceRepair) {
        first |= MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR;
    }
    if (round_.unchecked) {
        first &= ~MORVANTILE_DISKLIB_OPEN_CHECK;
    }
    if (Morvantile_DiskLib_OpenWithPassPhrase(round_.path.c_str(), first, nullptr, &disk) != 0) {
        return testing::AssertionSuccess() << "refused";
    }
    result->opened = true;
    MorvantileDiskLibInfo* info = nullptr;
    uint64_t capacity = 0;
    if (Morvantile_DiskLib_GetInfo(disk, &info) == 0) {
        capacity = info->capacity;
    }
    Morvantile_DiskLib_FreeInfo(info);
    PlanRuns(capacity);

    std::vector<Chunk> held = ReadAll(disk);
    const std::vector<Chunk> again = ReadAll(disk);
    for (size_t i = 0; i < held.size(); ++i) {
        // Two failed reads compare equal; a run that reads once and fails once counts as a
        // difference.
        if (held[i] != again[i]) {
            (void)Morvantile_DiskLib_Close(disk);
            return testing::AssertionFailure() << "sector " << chunks_[i].first << " read two ways in one open";
        }
    }
    if (round_.original != nullptr && !round_.forceRepair && !round_.unchecked) {
        // Without leave to lose anything, a checked open shows what the disk held.
        for (size_t i = 0; i < held.size(); ++i) {
            const auto& [start, count] = chunks_[i];
            // A run that reaches past the known contents is skipped whole, since the subspan below
            // would leave the buffer.
            if ((start + count) * kSectorSize > round_.original->size()) {
                continue;
            }
            const ByteView expected = ByteView(*round_.original).subspan(start * kSectorSize, count * kSectorSize);
            if (!held[i] || !std::ranges::equal(*held[i], expected)) {
                (void)Morvantile_DiskLib_Close(disk);
                return testing::AssertionFailure()
                       << "sector " << start << (held[i] ? " changed" : " unreadable") << " in a checked open";
            }
        }
    }

    // A sector, a run across a grain boundary, and the last sector; each of its own bytes.
    struct Write {
        uint64_t start, count;
        uint8_t fill;
        bool done = false;
    };
    std::vector<Write> writes;
    if (capacity > 0) {
        writes.push_back({0, 1, 0xA1});
        const uint64_t middle = std::min(capacity, round_.readBound) / 2;
        // With a capacity of 20000 and the default readBound, middle is 4096 and the run covers
        // 4093 to 4099. The two limits keep it clear of sector 0 and of the last sector, so no
        // sector is written twice and `expected` can stop at the first write that matches.
        if (middle >= 4 && middle + 4 < capacity) {
            writes.push_back({middle - 3, 7, 0xB2});
        }
        // On a disk of one sector this would overwrite the first write with another fill.
        if (capacity > 1) {
            writes.push_back({capacity - 1, 1, 0xC3});
        }
    }
    for (Write& write : writes) {
        const Bytes data(write.count * kSectorSize, write.fill);
        write.done = Morvantile_DiskLib_Write(disk, write.start, write.count, data.data(), nullptr, nullptr) == 0;
        // A write that the library turns down does not fail the round; `done` stays false and the
        // last comparison allows for it.
        if (!write.done) {
            continue;
        }
        Bytes back(data.size());
        if (Morvantile_DiskLib_Read(disk, write.start, write.count, back.data(), nullptr, nullptr) != 0 ||
            back != data) {
            (void)Morvantile_DiskLib_Close(disk);
            return testing::AssertionFailure() << "sector " << write.start << " does not read what was written";
        }
    }
    if (Morvantile_DiskLib_Close(disk) != 0) {
        return testing::AssertionSuccess() << "close failed";
    }
    // What the files may hold now: the metadata they had, and a grain of at most a MiB for each write.
    if (FilesBytes() > sizeBefore + round_.growthBound) {
        return testing::AssertionFailure()
               << "the files grew from " << sizeBefore << " to " << FilesBytes() << " bytes";
    }
    result->closed = true;

    // What the first open showed, with the writes that it acknowledged; a write that failed may have landed or not.
    const auto expected = [&](uint64_t sector, ByteView now, const Chunk& before, size_t offset) {
        for (const Write& write : writes) {
            if (sector >= write.start && sector < write.start + write.count) {
                const bool isNew = std::ranges::all_of(now, [&](uint8_t b) { return b == write.fill; });
                const bool isOld = before && std::ranges::equal(now, ByteView(*before).subspan(offset, kSectorSize));
                // If the run was unreadable before, a failed write leaves nothing to compare with,
                // so whatever is there now passes.
                return write.done ? isNew : (isNew || isOld || !before);
            }
        }
        return !before || std::ranges::equal(now, ByteView(*before).subspan(offset, kSectorSize));
    };
    // Uses `checked` as it stands, whatever the first open added or dropped, so a disk mended by a
    // forced repair must now open without force.
    if (Morvantile_DiskLib_OpenWithPassPhrase(round_.path.c_str(), checked, nullptr, &disk) != 0) {
        if (round_.unchecked) {
            return testing::AssertionSuccess() << "the check refused what the first open did not check";
        }
        return testing::AssertionFailure() << "the disk, closed cleanly, no longer opens checked";
    }
    const std::vector<Chunk> after = ReadAll(disk);
    (void)Morvantile_DiskLib_Close(disk);
    for (size_t i = 0; i < after.size(); ++i) {
        const auto& [start, count] = chunks_[i];
        for (uint64_t s = 0; s < count; ++s) {
            if (!after[i]) {
                // A run that was already unreadable may stay so, even if a write fell into it; the
                // break then moves on to the next run.
                if (held[i]) {
                    return testing::AssertionFailure() << "sector " << start + s << " no longer reads";
                }
                break;
            }
            const ByteView now = ByteView(*after[i]).subspan(s * kSectorSize, kSectorSize);
            if (!expected(start + s, now, held[i], s * kSectorSize)) {
                return testing::AssertionFailure() << "sector " << start + s << " changed across the close";
            }
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace

testing::AssertionResult RunWriteRound(const WriteRound& round, WriteRoundResult* result) {
    WriteRoundResult ignored;
    return Round(round).Run(result != nullptr ? result : &ignored);
}

}  // namespace morvantile::test
