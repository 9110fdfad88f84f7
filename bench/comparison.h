// A measurement of the library beside the bare call that does the same work.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace morvantile::bench {

using Measurement = std::function<void(benchmark::State&)>;

// Defined at namespace scope, one for each row of the table, and named "subject: case". One iteration of either side
// must do the same amount of work; the ratio is the bare side's time over the library's, so 1 is as fast as the bare
// call. Both sides report their bytes with `SetBytesProcessed`.
struct Comparison {
    // A `target` of 0 is a row that is only there to compare with.
    Comparison(const std::string& name, double target, const Measurement& library, const Measurement& bare,
               int threads = 1);
};

// Ends the run when a benchmark's own set-up or operation fails: a fast failure must not pass for speed.
void Require(bool condition, const char* what);

}  // namespace morvantile::bench
