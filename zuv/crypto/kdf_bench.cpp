#include <argon2.h>
#include <benchmark/benchmark.h>

#include "zuv/crypto/kdf.hpp"

namespace {

using zuv::crypto::KdfWork;

constexpr const char* kLogin = "bench@example.com";
constexpr std::string_view kPassword = "a typical master password";

// The whole derivation at the level the program uses: salt, Argon2id, HKDF.
void BM_KdfDeriveStandard(benchmark::State& state) {
    for (auto _ : state) {
        auto keys = zuv::crypto::kdf::derive(kLogin, kPassword, KdfWork::Standard);
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_KdfDeriveStandard)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The bare library call with the same parameters: the floor of the above.
void BM_Argon2idHashRawStandard(benchmark::State& state) {
    const auto salt = zuv::crypto::kdf::account_salt(kLogin).value();
    const auto p = KdfWork(KdfWork::Standard).params();
    std::array<std::uint8_t, 32> out{};
    for (auto _ : state) {
        const int rc = argon2id_hash_raw(p.passes, p.memory_kib, p.lanes, kPassword.data(), kPassword.size(),
                                         salt.data(), salt.size(), out.data(), out.size());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Argon2idHashRawStandard)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
