// zuv-bench's main: Google Benchmark's own, except that a table
// (--benchmark_format=csv) is written once every run is in. The library's
// table takes its columns from the first benchmark it is given and stops at
// a later one with a counter of its own; given all runs at once, it makes a
// column of every counter and leaves it empty where a run has none.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// The library marks its table reporter as going away in a later release; it
// is the format asked for here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class WholeTable : public benchmark::CSVReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        runs_.insert(runs_.end(), runs.begin(), runs.end());
    }
    void Finalize() override {
        if (!runs_.empty()) CSVReporter::ReportRuns(runs_);
        CSVReporter::Finalize();
    }

private:
    std::vector<Run> runs_;
};
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
    bool table = false;
    for (int i = 1; i < argc; ++i) table = table || std::strcmp(argv[i], "--benchmark_format=csv") == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (table) {
        WholeTable reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
