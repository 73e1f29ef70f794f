/*
 * Times parse_message on one invocation whose argument array holds 10000, 40000 or 160000 empty
 * objects, and fits the times to a straight line.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "zuv/shell/protocol.hpp"

namespace {

using namespace zuv::shell;

// Must equal the "t" written out in the text below, or the message is dropped.
constexpr std::string_view kToken = "bench-token";

// An invocation whose arguments hold N empty objects side by side.
std::string invoke_with_sibling_objects(std::int64_t n) {
    std::string text = R"({"t":"bench-token","d":"1","k":"invoke","cmd":"save_entry","args":{"a":[)";
    for (std::int64_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]}}";
}

void BM_shell_message_sibling_objects(benchmark::State& state) {
    const std::string text = invoke_with_sibling_objects(state.range(0));
    for (auto _ : state) {
        auto message = parse_message(text, kToken);
        // A message dropped, or left without its arguments, would make the timing measure
        // something else.
        if (!message || message->args.empty()) state.SkipWithError("the message was not read");
        benchmark::DoNotOptimize(message);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_shell_message_sibling_objects)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
