/*
 * Times loops of fixed-size requests made through the library, through bare system calls or
 * through a caller's function. These share one loop, `Time`, whose random offsets are seeded by
 * the thread's index, so both sides of a comparison visit the same places in the same order.
 * Opening and the library's first write come before that loop and stay out of the measurement.
 * `TimeAppends` has a loop of its own because it must replace its file along the way.
 */
#include "disk_io.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/memory.h"
#include "support/host.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::bench {
namespace {

template <typename Transfer>
void Time(benchmark::State& state, uint64_t spanBytes, Workload workload, Transfer transfer) {
    test::Random random(static_cast<uint64_t>(state.thread_index()));
    // Unbuffered requests need aligned memory, so one buffer serves every kind of open.
    AlignedBuffer buffer(workload.requestBytes);
    std::ranges::copy(random.Data(buffer.size()), buffer.begin());
    // Counts whole requests only, and must not be zero: `spanBytes` has to be at least
    // `requestBytes`. With 128 places, the sequential request after place 127 goes back to place
    // 0.
    const uint64_t places = spanBytes / workload.requestBytes;
    uint64_t next = 0;
    for ([[maybe_unused]] auto iteration : state) {
        const uint64_t place = workload.random ? random.Below(places) : next++ % places;
        Require(transfer(place * workload.requestBytes, buffer.view()), "a transfer");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(workload.requestBytes));
}

}  // namespace

void TimeTransfers(benchmark::State& state, uint64_t spanBytes, Workload workload,
                   const std::function<bool(uint64_t offset, MutableByteView buffer)>& transfer) {
    Time(state, spanBytes, workload, transfer);
}

void TimeAppends(benchmark::State& state, uint64_t pieceBytes, uint64_t piecesPerFile) {
    const test::TempDir dir;
    const std::string path = dir / "appended";
    const Bytes data = test::Random(2).Data(pieceBytes);
    int file = -1;
    // Starting at the full count makes the first iteration create the file. With three pieces per
    // file, pieces 0, 1 and 2 are written before the next one is begun.
    uint64_t piece = piecesPerFile;
    for ([[maybe_unused]] auto iteration : state) {
        if (piece == piecesPerFile) {
            state.PauseTiming();
            if (file >= 0) {
                close(file);
            }
            // Truncation makes each write extend the file again rather than overwrite it.
            file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            Require(file >= 0, "creating a file");
            piece = 0;
            state.ResumeTiming();
        }
        Require(pwrite(file, data.data(), data.size(), static_cast<off_t>(piece++ * pieceBytes)) == std::ssize(data),
                "a write");
    }
    close(file);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pieceBytes));
}

void StartLibrary() {
    // A static local is initialized once even when several benchmark threads arrive together.
    static const test::Library library(true);  // with ZEVK, which the transfer rows need
}

void TimeDisk(benchmark::State& state, const std::string& path, MorvantileDiskLibOpenFlags flags, uint64_t spanBytes,
              Workload workload) {
    StartLibrary();
    const test::Disk disk(path, workload.write ? flags : flags | MORVANTILE_DISKLIB_OPEN_RDONLY);
    Require(disk.error() == 0, "opening the disk");
    if (workload.write) {
        // The first write of an open stores a new content ID, which is no part of a request's cost.
        Require(disk.Write(0, disk.Sectors(0, 1)) == 0, "the first write");
    }
    // The library counts in sectors, so offset 8192 becomes sector 16; requests must be whole
    // sectors, or the division would drop the rest.
    Time(state, spanBytes, workload, [&](uint64_t offset, MutableByteView buffer) {
        return (workload.write ? disk.Write(offset / kSectorSize, buffer) : disk.Read(offset / kSectorSize, buffer)) ==
               0;
    });
}

void TimeFile(benchmark::State& state, const std::string& path, int flags, uint64_t spanBytes, Workload workload,
              const FileLayout& layout) {
    const int file = open(path.c_str(), flags | (workload.write ? O_RDWR : O_RDONLY));
    if (file < 0) {
        // Unlike `Require`, this lets the run go on, and the reporter leaves the row out.
        state.SkipWithError("the file system refuses this kind of open");
        return;
    }
    Time(state, spanBytes, workload, [&](uint64_t offset, MutableByteView buffer) {
        // With blocks of 64 KiB, disk offset 69632 lies 4096 bytes into block 1, wherever that
        // block is in the file.
        const auto at = static_cast<off_t>(layout.OffsetOf(offset));
        return (workload.write ? pwrite(file, buffer.data(), buffer.size(), at)
                               : pread(file, buffer.data(), buffer.size(), at)) == std::ssize(buffer);
    });
    close(file);
}

}  // namespace morvantile::bench
