/*
 * Turns an error's kind into its Chinese user-facing sentence, appending the carried detail for
 * the two kinds that have one.
 */
#include "zuv/crypto/error.hpp"

namespace zuv::crypto {

std::string CryptoError::message() const {
    switch (kind_) {
        case Kind::KdfParams:
            return "密钥派生参数不合法：" + detail_;
        case Kind::EmptyAccountName:
            return "账号名不能为空";
        case Kind::CiphertextTooShort:
            return "密文长度不足，无法解析出 nonce";
        case Kind::DecryptFailed:
            return "解密失败：密钥不对或数据已被篡改";
        case Kind::RecoveryFormat:
            return "恢复码格式不正确";
        case Kind::RecoveryChecksum:
            return "恢复码校验位对不上，请检查是否抄错";
        case Kind::WrappedKeyInvalid:
            return "库密钥密文长度不正确";
        case Kind::PayloadInvalid:
            return "条目载荷无法解析：" + detail_;
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // about an unhandled kind.
    return {};
}

}  // namespace zuv::crypto
