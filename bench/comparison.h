// A measurement of the library beside the bare call that does the same work.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace morvantile::bench {

using Measurement = std::function<void(benchmark::State&)>;

// Defined at namespace scope, one for each row of the table, and named "subject: case". The table is printed at the
// end of the run, with each row's target and "short" where the ratio falls below it. One iteration of either side
// must do the same amount of work; the ratio is the bare side's time over the library's, so 1 is as fast as the bare
// call. Both sides report their bytes with `SetBytesProcessed`.
struct Comparison {
    Comparison(const std::string& name, double target, const Measurement& library, const Measurement& bare,
               int threads = 1);
    // With another reader of the same file, whose ratio against the same bare side is printed beside the library's.
    Comparison(const std::string& name, double target, const Measurement& library, const Measurement& bare,
               const Measurement& otherReader);
};

// Ends the run when a benchmark's own set-up or operation fails: a fast failure must not pass for speed.
void Require(bool condition, const char* what);

}  // namespace morvantile::bench
