// Times requests to a disk, and the bare system calls that move the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "comparison.h"
#include "morvantile/disklib.h"

namespace morvantile::bench {

struct Workload {
    uint64_t requestBytes;
    bool random = false;
    bool write = false;
};

// Both go through the first `spanBytes` again and again, in the same order. Each thread opens the file for itself.
void TimeDisk(benchmark::State& state, const std::string& path, MorvantileDiskLibOpenFlags flags, uint64_t spanBytes,
              Workload workload);
// `flags` are added to those of `open`.
void TimeFile(benchmark::State& state, const std::string& path, int flags, uint64_t spanBytes, Workload workload);

// Starts the library for the rest of the run.
void StartLibrary();

}  // namespace morvantile::bench
