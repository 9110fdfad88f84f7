/*
 * Runs pairs of benchmarks under Google Benchmark and prints the speed of each library measurement
 * relative to its bare counterpart. Constructing a `Comparison` appends a row and registers its
 * benchmarks under the row's name, with a suffix for all but the library's side. `main` then runs
 * them through one reporter, which keeps the fastest repetition by name and joins results to rows
 * at the end by building the same names again. Row names must therefore be unique, or two rows
 * would share one result.
 */
#include "comparison.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace morvantile::bench {
namespace {

constexpr int kRepetitions = 5;
constexpr double kSecondsPerRepetition = 0.2;

struct Row {
    std::string name;
    double target;
    // Set when a third measurement was registered, so that its missing result prints as "-"
    // instead of nothing.
    bool otherReader;
};

// Constants rather than strings, since the rows are made while the program's statics are being made.
constexpr const char* kBareSuffix = " (bare)";
constexpr const char* kOtherSuffix = " (other reader)";

// A function-local static, so that the vector exists at the first push whichever source file's
// rows are constructed first.
std::vector<Row>& Rows() {
    static std::vector<Row> rows;
    return rows;
}

// Keeps each benchmark's best repetition, the one least disturbed by the rest of the machine.
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as the mean are passed over, and so are failed runs: a benchmark
            // that skips itself leaves no entry in `best_`.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            const auto rate = run.counters.find("bytes_per_second");
            const Result result{run.GetAdjustedRealTime(), rate == run.counters.end() ? 0 : rate->second.value};
            // `try_emplace` inserts the first repetition and leaves an existing entry alone, so
            // times of 12, 10 and 11 end as 10.
            Result& best = best_.try_emplace(run.run_name.function_name, result).first->second;
            if (result.time < best.time) {
                best = result;
            }
        }
    }

    void Finalize() override {
        std::printf("%-56s %12s %12s %6s %6s %13s\n", "", "library MB/s", "bare MB/s", "ratio", "target",
                    "other reader");
        // Groups the rows by the text before the colon. The order of static initialization across
        // source files is unspecified, so a subject's rows could otherwise be scattered; the
        // stable sort keeps their order within a subject.
        std::stable_sort(Rows().begin(), Rows().end(), [](const Row& a, const Row& b) {
            return a.name.substr(0, a.name.find(':')) < b.name.substr(0, b.name.find(':'));
        });
        for (const Row& row : Rows()) {
            const auto library = best_.find(row.name);
            const auto bare = best_.find(row.name + kBareSuffix);
            const auto other = best_.find(row.name + kOtherSuffix);
            // A row is printed only if both of its sides left a result.
            if (library != best_.end() && bare != best_.end()) {
                Print(row, library->second, bare->second,
                      other == best_.end() ? std::nullopt : std::optional(other->second));
            }
        }
    }

private:
    struct Result {
        double time;
        double bytesPerSecond;
    };

    static void Print(const Row& row, Result library, Result bare, std::optional<Result> other) {
        // Times are per iteration, so sides that ran different numbers of iterations still
        // compare: 8 bare against 10 for the library gives 0.80, which is short of a 0.95 target.
        const double ratio = bare.time / library.time;
        std::printf("%-56s %12.0f %12.0f %6.2f %6.2f", row.name.c_str(), library.bytesPerSecond / 1e6,
                    bare.bytesPerSecond / 1e6, ratio, row.target);
        if (other) {
            std::printf(" %13.2f", bare.time / other->time);
        } else if (row.otherReader) {
            std::printf(" %13s", "-");
        }
        std::printf("%s\n", ratio < row.target ? "  short" : "");
    }

    std::map<std::string, Result> best_;
};

void Register(const std::string& name, const Measurement& measurement, int threads) {
    // Wall-clock time counts the waits for I/O, which CPU time would leave out.
    benchmark::RegisterBenchmark(name.c_str(), measurement)
        ->UseRealTime()
        ->Threads(threads)
        ->MinTime(kSecondsPerRepetition)
        ->Repetitions(kRepetitions);
}

}  // namespace

Comparison::Comparison(const std::string& name, double target, const Measurement& library, const Measurement& bare,
                       int threads) {
    Rows().push_back({name, target, false});
    Register(name, library, threads);
    Register(name + kBareSuffix, bare, threads);
}

Comparison::Comparison(const std::string& name, double target, const Measurement& library, const Measurement& bare,
                       const Measurement& otherReader) {
    Rows().push_back({name, target, true});
    Register(name, library, 1);
    Register(name + kBareSuffix, bare, 1);
    Register(name + kOtherSuffix, otherReader, 1);
}

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "benchmark failed: %s\n", what);
        std::abort();
    }
}

}  // namespace morvantile::bench

int main(int argc, char** argv) {
    // Removes the flags it knows from `argv`; whatever is left is reported as unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    morvantile::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return EXIT_SUCCESS;
}
