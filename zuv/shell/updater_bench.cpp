// Reading an update manifest: its cost grows with its size, whatever its
// keys (the manifest is read before its signature is checked).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "zuv/shell/updater.hpp"

namespace {

// A manifest with N distinct unknown keys besides its own, the shortest keys
// first: 131,061 of them fill the fetch's bound of 1 MiB.
std::string manifest_of_keys(std::int64_t n) {
    static constexpr std::string_view kLetters =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string body = R"({"version":"0.1.15","platforms":{})";
    std::string key;
    for (std::int64_t i = 0; i < n; ++i) {
        // The next key in length order, then in the order of the letters.
        std::size_t at = key.size();
        while (at > 0 && key[at - 1] == kLetters.back()) key[--at] = kLetters.front();
        if (at == 0)
            key.insert(key.begin(), kLetters.front());
        else
            key[at - 1] = kLetters[kLetters.find(key[at - 1]) + 1];
        body.append(",\"").append(key).append("\":0");
    }
    return body + "}";
}

void BM_shell_manifest_distinct_keys(benchmark::State& state) {
    const std::string body = manifest_of_keys(state.range(0));
    for (auto _ : state) {
        auto manifest = zuv::shell::read_manifest(body);
        if (!manifest) state.SkipWithError("the manifest was refused");
        benchmark::DoNotOptimize(manifest);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_shell_manifest_distinct_keys)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(131061)
    ->Unit(benchmark::kMillisecond);

}  // namespace
