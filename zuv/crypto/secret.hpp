#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the compiler may not leave out.
void wipe(void* data, std::size_t size);
// Wipes the whole buffer of a string, spare capacity included, and empties it.
void wipe(std::string& text);
// Fills the bytes from the operating system's secure random source.
void fill_random(std::span<std::uint8_t> out);

// The bytes of a text, viewed as bytes.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A variable-length secret byte buffer: move-only, wiped (spare capacity
// included) whenever its memory is given back. Growing it never leaves an
// unwiped copy behind.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);  // that many zero bytes
    static SecretBytes copy_of(ByteView bytes);

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { release(); }

    std::uint8_t* data() { return buf_.data(); }
    const std::uint8_t* data() const { return buf_.data(); }
    std::size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.empty(); }
    std::span<std::uint8_t> span() { return buf_; }
    ByteView span() const { return buf_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(buf_.data()), buf_.size()}; }

    // Appends, moving to a larger buffer (and wiping the old one) when needed.
    void append(ByteView bytes);
    // Shrinks to the first `size` bytes, wiping the rest.
    void truncate(std::size_t size);

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.buf_ == b.buf_; }
    friend std::ostream& operator<<(std::ostream& os, const SecretBytes& s) {
        return os << "SecretBytes(<" << s.size() << " bytes>)";
    }

private:
    void release();
    std::vector<std::uint8_t> buf_;
};

// A fixed-size secret: move-only, wiped when released; a moved-from value is
// left as zeros.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() = default;
    explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
    }
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.clear();
        }
        return *this;
    }
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { clear(); }

    std::span<const std::uint8_t, N> bytes() const { return bytes_; }
    std::span<std::uint8_t, N> bytes() { return bytes_; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

    friend bool operator==(const SecretArray& a, const SecretArray& b) { return a.bytes_ == b.bytes_; }
    friend std::ostream& operator<<(std::ostream& os, const SecretArray&) {
        return os << "SecretArray(<" << N << " bytes>)";
    }

private:
    void clear() { wipe(bytes_.data(), N); }
    std::array<std::uint8_t, N> bytes_{};
};

// Owned secret text such as a master password, used byte for byte.
class Secret {
public:
    Secret() = default;
    static Secret from(std::string_view text);

    Secret(Secret&&) noexcept = default;
    Secret& operator=(Secret&&) noexcept = default;

    // The text itself, for the operation that needs it; never print it.
    std::string_view expose() const { return bytes_.view(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    // "Secret(<N bytes>)": the only printable form.
    std::string debug() const;
    friend std::ostream& operator<<(std::ostream& os, const Secret& s) { return os << s.debug(); }

private:
    SecretBytes bytes_;
};

}  // namespace zuv::crypto
