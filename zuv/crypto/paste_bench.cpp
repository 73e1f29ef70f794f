#include <benchmark/benchmark.h>

#include <string>

#include "zuv/crypto/paste.hpp"

namespace {

using namespace zuv::crypto;

// A login as people paste it from notes or another manager's export.
constexpr std::string_view kLoginPaste =
    "GitHub 工作账号\n"
    "用户名：octocat\n"
    "密码：Tr0ub4dor&3-horse\n"
    "网址：https://github.com/login\n"
    "TOTP：JBSWY3DPEHPK3PXP\n"
    "标签：work, dev\n"
    "分类：开发\n"
    "备注：恢复码在保险箱里\n"
    "第二行备注\n"
    "账号 = octocat@example.com\n";

void BM_paste_parse_login(benchmark::State& state) {
    for (auto _ : state) {
        auto r = paste::parse(EntryKind::Login, "", kLoginPaste);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_paste_parse_login);

std::string login_csv(std::int64_t rows) {
    std::string text = "标题,用户名,密码,网址,备注,标签\n";
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        text += "Site " + n + ",user" + n + ",pw-" + n + "-x9!,https://site" + n + ".example.com,\"note " +
                n + ", with a comma\",a b\n";
    }
    return text;
}

// Runs `parse` over `text` on each pass, with the text's length counted as
// the bytes processed and the benchmark's argument as N.
template <typename Parse>
void parse_each_pass(benchmark::State& state, const std::string& text, Parse parse) {
    for (auto _ : state) {
        auto r = parse(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

auto parse_one(const std::string& text) { return paste::parse(EntryKind::Login, "", text); }
auto parse_many(const std::string& text) { return paste::parse_many(EntryKind::Login, text); }

// The sizes of pasted text: 1, 4 and 16 MiB.
void text_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

void BM_paste_parse_many_csv(benchmark::State& state) {
    parse_each_pass(state, login_csv(state.range(0)), parse_many);
}
BENCHMARK(BM_paste_parse_many_csv)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// About `bytes` bytes of logins as people keep them in a notes file: labelled
// lines, a loose line now and then, a blank line between entries.
std::string login_blocks(std::int64_t bytes) {
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes) + 256);
    for (std::int64_t i = 0; static_cast<std::int64_t>(text.size()) < bytes; ++i) {
        const std::string n = std::to_string(i);
        text += "Site " + n + "\n用户名：user" + n + "\n密码：pw-" + n + "-x9!\n网址：https://site" + n +
                ".example.com\n标签：work, dev\n备注：note " + n + "\n第二行备注\n\n";
    }
    return text;
}

// One pasted text of each size: the line parser should grow with the text,
// no faster.
void BM_paste_parse_text(benchmark::State& state) {
    parse_each_pass(state, login_blocks(state.range(0)), parse_one);
}
BENCHMARK(BM_paste_parse_text)->Apply(text_sizes);

// About `bytes` bytes of plain notes: short lines without labels.
std::string plain_lines(std::int64_t bytes) {
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes) + 64);
    for (std::int64_t i = 0; static_cast<std::int64_t>(text.size()) < bytes; ++i)
        text += "line " + std::to_string(i) + " of my notes\n";
    return text;
}

// A pasted text of each size that is mostly loose lines.
void BM_paste_parse_plain_text(benchmark::State& state) {
    parse_each_pass(state, plain_lines(state.range(0)), parse_one);
}
BENCHMARK(BM_paste_parse_plain_text)->Apply(text_sizes);

// The same texts as blocks of several records, at 1 and 16 MiB.
void BM_paste_parse_many_text(benchmark::State& state) {
    parse_each_pass(state, login_blocks(state.range(0)), parse_many);
}
BENCHMARK(BM_paste_parse_many_text)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
