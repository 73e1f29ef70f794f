/*
 * Times an empty loop, so the figure is the harness's cost.
 */
#include <benchmark/benchmark.h>

static void bench_nothing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(bench_nothing);
