/*
 * Times sealing and opening of one fixed login payload, each under a freshly generated key. Both
 * benchmarks build the payload and key before the loop, so the timed part holds just the record
 * call and DoNotOptimize, which stops the result from being discarded.
 */
#include <benchmark/benchmark.h>

#include "zuv/crypto/record.hpp"

namespace {

using namespace zuv::crypto;

// A typical saved login of about 1 KB of compact JSON.
EntryPayload typical_entry() {
    EntryPayload p;
    p.uuid = "3b0d8f5e-7a21-4c9e-b1d4-6e2f0a9c8d71";
    p.kind = EntryKind::Login;
    p.title = "公司邮箱 Mail";
    p.category = "工作";
    p.tags = {"mail", "work", "重要"};
    p.notes =
        "Rotated every quarter. Recovery phone is the desk line; the security questions are in the paper "
        "binder. "
        "二次验证用手机上的验证器，备份码放在保险柜里。Contact IT at extension 4471 if the account locks "
        "after "
        "three failed attempts. Shared with nobody. The old password was retired in March after the "
        "provider's breach "
        "notice; do not reuse it anywhere else.";
    // The kind set above has to come first, because set_field picks the form of a value from that
    // kind's table.
    p.set_field("username", "zhang.wei@example.com");
    p.set_field("password", "x7#Lq9!vR2@mT4$wZ8^nB6&kD3*hF5");
    p.set_field("urls",
                "https://mail.example.com\nhttps://webmail.example.com/login\nhttps://sso.example.com/auth");
    p.set_field("totp_secret", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
    p.set_field("recovery_codes",
                "4f7a-91c2 88d0-3b6e a1c5-7d29 e03b-5f84 2c9d-6a17 b8e4-0f53 71a6-d2c8 9e0f-4b31");
    p.created_at = 1700000000000;
    p.updated_at = 1710000000000;
    return p;
}

void BM_SealPayload1KB(benchmark::State& state) {
    const auto key = VaultKey::generate();
    const auto payload = typical_entry();
    for (auto _ : state) {
        auto blob = record::seal_payload(key, payload);
        benchmark::DoNotOptimize(blob);
    }
    // One more seal after the loop reports the blob size without adding to the measured time.
    state.counters["sealed_bytes"] = static_cast<double>(record::seal_payload(key, payload)->size());
}
BENCHMARK(BM_SealPayload1KB);

void BM_OpenPayload1KB(benchmark::State& state) {
    const auto key = VaultKey::generate();
    const auto payload = typical_entry();
    const auto blob = record::seal_payload(key, payload).value();
    for (auto _ : state) {
        // The uuid and kind must be those of the sealed payload; with others the loop would time a
        // refusal instead of a full open.
        auto opened = record::open_payload(key, blob, payload.uuid, payload.kind);
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_OpenPayload1KB);

}  // namespace
