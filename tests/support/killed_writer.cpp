#include "support/killed_writer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "support/host.h"

namespace morvantile::test {

namespace {

constexpr uint32_t kClosed = 0xFFFFFFFF;

[[noreturn]] void RunWriter(const KilledWriter& writer, int report) {
    MorvantileDiskLibHandle handle = nullptr;
    if (Morvantile_DiskLib_OpenWithPassPhrase(writer.path.c_str(), writer.flags, nullptr, &handle) != 0) {
        _exit(1);
    }
    for (uint32_t i = 0; i < writer.writes.size(); ++i) {
        const Bytes data = PlannedData(writer.writes[i]);
        if (Morvantile_DiskLib_Write(handle, writer.writes[i].sector, writer.writes[i].sectors, data.data(), nullptr,
                                     nullptr) != 0 ||
            write(report, &i, sizeof i) != sizeof i) {
            _exit(1);
        }
    }
    const uint32_t closed = kClosed;
    _exit(Morvantile_DiskLib_Close(handle) == 0 && write(report, &closed, sizeof closed) == sizeof closed ? 0 : 1);
}

}  // namespace

Bytes PlannedData(const PlannedWrite& write) {
    Bytes data(write.sectors * kSectorSize);
    for (uint64_t s = 0; s < write.sectors; ++s) {
        std::fill_n(data.begin() + static_cast<ptrdiff_t>(s * kSectorSize), kSectorSize,
                    SectorByte(write.seed, write.sector + s));
    }
    return data;
}

size_t KilledWriter::Run(size_t killAfter, uint64_t delayMicros) const {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        close(ends[0]);
        RunWriter(*this, ends[1]);
    }
    close(ends[1]);
    size_t done = 0;
    uint32_t report = 0;
    while (done < killAfter && read(ends[0], &report, sizeof report) == sizeof report && report != kClosed) {
        done = report + 1;
    }
    usleep(static_cast<useconds_t>(delayMicros));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // What the child reported before the signal reached it is done too.
    while (read(ends[0], &report, sizeof report) == sizeof report && report != kClosed) {
        done = report + 1;
    }
    close(ends[0]);
    return done;
}

void ExpectDoneWrites(const Disk& disk, uint64_t capacity, const std::vector<PlannedWrite>& writes, size_t done,
                      const std::vector<PlannedWrite>& after) {
    std::vector<uint8_t> expected(capacity, 0);
    std::vector<std::optional<uint8_t>> alternative(capacity);
    for (size_t i = 0; i < writes.size() && i <= done; ++i) {
        for (uint64_t s = writes[i].sector; s < writes[i].sector + writes[i].sectors; ++s) {
            if (i < done) {
                expected[s] = SectorByte(writes[i].seed, s);
            } else {
                alternative[s] = SectorByte(writes[i].seed, s);
            }
        }
    }
    for (const PlannedWrite& write : after) {
        for (uint64_t s = write.sector; s < write.sector + write.sectors; ++s) {
            expected[s] = SectorByte(write.seed, s);
            alternative[s].reset();
        }
    }
    constexpr uint64_t kChunk = 2048;
    for (uint64_t first = 0; first < capacity; first += kChunk) {
        const uint64_t count = std::min(kChunk, capacity - first);
        const Bytes data = disk.Sectors(first, count);
        for (uint64_t s = first; s < first + count; ++s) {
            const uint8_t* sector = data.data() + (s - first) * kSectorSize;
            const bool all = std::all_of(sector, sector + kSectorSize, [&](uint8_t b) { return b == sector[0]; });
            const bool fits = all && (sector[0] == expected[s] || sector[0] == alternative[s]);
            ASSERT_TRUE(fits) << "sector " << s << " holds " << int{sector[0]} << ", written as " << int{expected[s]};
        }
    }
}

}  // namespace morvantile::test
