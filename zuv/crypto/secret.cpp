/*
 * Keeps secrets in buffers that are overwritten before their memory is given back. Secret holds
 * its text in a SecretBytes, which grows its vector by hand so that no reallocation drops an
 * unwiped block. Destruction, move assignment and growth go through release(), which overwrites
 * the full capacity and then frees it.
 */
#include "zuv/crypto/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zuv::crypto {

namespace {
// libsodium picks its implementations in sodium_init(); doing it before main
// keeps that from racing with the first operations of several threads.
void sodium_ready() {
    static const int ready = sodium_init();
    (void)ready;
}
const bool sodium_initialised_at_start = (sodium_ready(), true);
}  // namespace

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe(std::string& text) {
    wipe(text.data(), text.capacity());
    text.clear();
}

void fill_random(std::span<std::uint8_t> out) {
    // Needed when a static initialiser elsewhere calls this before the one above has run.
    sodium_ready();
    randombytes_buf(out.data(), out.size());
}

SecretBytes::SecretBytes(std::size_t size) : buf_(size, 0) {}

SecretBytes SecretBytes::copy_of(ByteView bytes) {
    SecretBytes s;
    s.buf_.assign(bytes.begin(), bytes.end());
    return s;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : buf_(std::move(other.buf_)) { other.buf_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Vector's own move assignment would free the old block without wiping it.
        release();
        buf_ = std::move(other.buf_);
        other.buf_.clear();
    }
    return *this;
}

void SecretBytes::release() {
    wipe(buf_.data(), buf_.capacity());
    std::vector<std::uint8_t>().swap(buf_);
}

void SecretBytes::append(ByteView bytes) {
    if (bytes.empty()) return;
    const std::size_t needed = buf_.size() + bytes.size();
    if (needed > buf_.capacity()) {
        std::vector<std::uint8_t> bigger;
        // With 8 bytes held at capacity 8, adding 3 needs 11 and reserves max(11, 16) = 16, so the
        // final insert fits without reallocating. The input must not view this buffer, because
        // release() frees it first.
        bigger.reserve(std::max(needed, buf_.capacity() * 2));
        bigger.assign(buf_.begin(), buf_.end());
        release();
        buf_ = std::move(bigger);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void SecretBytes::truncate(std::size_t size) {
    if (size >= buf_.size()) return;
    // Must precede resize(), which only moves the end and leaves the old bytes in spare capacity.
    wipe(buf_.data() + size, buf_.size() - size);
    buf_.resize(size);
}

Secret Secret::from(std::string_view text) {
    Secret s;
    s.bytes_ = SecretBytes::copy_of(as_bytes(text));
    return s;
}

std::string Secret::debug() const { return "Secret(<" + std::to_string(size()) + " bytes>)"; }

}  // namespace zuv::crypto
