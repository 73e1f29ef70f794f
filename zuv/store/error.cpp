/*
 * Builds each store error through a factory that fixes its kind and fills only the fields that
 * kind uses, leaving the others at their defaults. message() later switches on the kind and
 * composes the sentence from those fields, so a new kind needs both a factory and a case there.
 * Streaming an error prints the same sentence.
 */
#include "zuv/store/error.hpp"

#include <ostream>
#include <string>
#include <utility>

namespace zuv::store {

StoreError StoreError::database(std::string engine_message, int code) {
    StoreError e(Kind::Database, std::move(engine_message));
    e.code_ = code;
    return e;
}

StoreError StoreError::json(json::Error parse_error) {
    // The text is copied out before the next line moves parse_error away; reversing the two would
    // read a moved-from object.
    StoreError e(Kind::Json, parse_error.to_string());
    e.json_ = std::move(parse_error);
    return e;
}

StoreError StoreError::crypto(crypto::CryptoError error) {
    StoreError e(Kind::Crypto, error.message());
    e.crypto_ = std::move(error);
    return e;
}

StoreError StoreError::schema_too_new(std::int64_t found, std::int64_t supported) {
    StoreError e(Kind::SchemaTooNew, {});
    e.found_ = found;
    e.supported_ = supported;
    return e;
}

StoreError StoreError::not_found(std::string record_uuid) { return {Kind::NotFound, std::move(record_uuid)}; }

StoreError StoreError::invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }

StoreError StoreError::lock_poisoned() { return {Kind::LockPoisoned, {}}; }

StoreError StoreError::too_large(std::size_t size, std::size_t limit) {
    StoreError e(Kind::TooLarge, {});
    e.size_ = size;
    e.limit_ = limit;
    return e;
}

namespace {

// A size in MiB: whole ones as they are ("2 MiB"), others rounded up to a
// tenth ("12.1 MiB"), so a size just above a limit never reads as the limit.
std::string mib_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    // Rounding up can carry into the whole part: one byte over 2 MiB gives 20 + 1 tenths, "2.1
    // MiB", while one byte under gives 10 + 10, "2.0 MiB". Taking whole MiB and remainder apart
    // keeps the multiplications by ten small.
    const std::size_t tenths = bytes / kMiB * 10 + ((bytes % kMiB) * 10 + kMiB - 1) / kMiB;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

std::string StoreError::message() const {
    switch (kind_) {
        case Kind::Database:
            return "本地库出错：" + detail_;
        case Kind::Json:
            return "本地库里的 JSON 字段无法解析：" + detail_;
        case Kind::Crypto:
            return "解密失败：" + detail_;
        case Kind::SchemaTooNew:
            return "本地库的版本（" + std::to_string(found_) + "）比这个客户端认识的（" +
                   std::to_string(supported_) + "）更新，请升级客户端";
        case Kind::NotFound:
            return "本地库里没有这条记录：" + detail_;
        case Kind::Invalid:
            return "数据不合法：" + detail_;
        case Kind::LockPoisoned:
            return "本地库的内部锁坏了（有线程在持锁时 panic）";
        case Kind::TooLarge:
            return "这条条目太大了：加密后有 " + mib_text(size_) + "，一条最多只能 " + mib_text(limit_) +
                   "（再大就同步不上去了）；请删短一些或拆成几条再保存";
    }
    // Reached only if kind_ holds no listed value; without a default case, compilers can warn
    // about an enumerator that is not handled.
    return {};
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) { return out << error.message(); }

}  // namespace zuv::store
