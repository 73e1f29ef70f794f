#include <benchmark/benchmark.h>

#include <string>

#include "zuv/server/body.hpp"

namespace {

using namespace zuv::server;

// {"a":[{},{},…]} with N empty objects: the cost of a body grows with its
// number of values, the same for every value.
std::string sibling_objects(std::int64_t n) {
    std::string text = "{\"a\":[";
    for (std::int64_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]}";
}

void BM_server_body_sibling_objects(benchmark::State& state) {
    const std::string text = sibling_objects(state.range(0));
    for (auto _ : state) {
        auto parsed = body::parse_object(text);
        if (parsed.has_value() != (state.range(0) + 2 <= static_cast<std::int64_t>(body::kMaxValues)))
            state.SkipWithError("the body was not judged as it should be");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Up to 90k the body is read; 160k is past the bound of values, refused
// once the bound is passed.
BENCHMARK(BM_server_body_sibling_objects)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(90000)
    ->Arg(160000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
