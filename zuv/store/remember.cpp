#include "zuv/store/remember.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "zuv/crypto/text.hpp"
#include "zuv/json/quote.hpp"
#include "zuv/json/reader.hpp"
#include "zuv/json/writer.hpp"
#include "zuv/store/remember_keyring.hpp"

namespace zuv::store::remember {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "remembered.cred";
constexpr std::string_view kTempFileName = "remembered.cred.tmp";

std::string system_text(int error) { return std::system_category().message(error); }

// A path in double quotes, as the messages show it.
std::string quoted(const fs::path& path) { return json::quoted_path(path.native()); }

StoreError invalid(std::string text) { return StoreError::invalid(std::move(text)); }

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The plaintext, written where no reallocation leaves a copy behind.
crypto::SecretBytes plaintext_of(std::string_view login_name, std::string_view password,
                                 std::int64_t saved_at) {
    std::string text;
    // An escaped byte takes at most six ("\u00xx"); the rest is under 96.
    text.reserve(96 + 6 * (login_name.size() + password.size()));
    text += "{\"login_name\":";
    json::write_string(text, login_name);
    text += ",\"password\":";
    json::write_string(text, password);
    text += ",\"saved_at\":";
    text += std::to_string(saved_at);
    text += '}';
    auto bytes = crypto::SecretBytes::copy_of(crypto::as_bytes(text));
    crypto::wipe(text);
    return bytes;
}

// Creates the file afresh, never through what is already at its name.
// Whatever is there (a temporary file a failed save left, or a link someone
// planted to have the secret written elsewhere) is removed first, not opened:
// the new file is made with an exclusive create that follows no link.
int create_private(const fs::path& path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (::unlink(path.c_str()) != 0) return -1;
    return ::open(path.c_str(), kFlags, 0600);
}

// Writes the whole content to a new file of mode 0600 and flushes it to
// disk. Returns the errno of the first failing step.
std::expected<void, int> write_synced(const fs::path& path, crypto::ByteView content) {
    const int fd = create_private(path);
    if (fd < 0) return std::unexpected(errno);
    int failure = 0;
    // The process's umask may have taken bits off; the file is exactly 0600.
    if (::fchmod(fd, 0600) != 0) failure = errno;
    std::size_t done = 0;
    while (failure == 0 && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) return std::unexpected(failure);
    return {};
}

// Makes a finished rename durable; a failure here loses nothing that the
// rename has not already replaced, so it is not reported.
void sync_directory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    (void)::close(fd);
}

std::optional<crypto::Bytes> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    crypto::Bytes content;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.insert(content.end(), buffer, buffer + n);
    }
    ::close(fd);
    return content;
}

// The fields of the plaintext. Absent when the text is not JSON, not an
// object, gives a key twice, or lacks "login_name" or "password" as strings.
struct Fields {
    std::string login_name;
    std::string password;
    std::int64_t saved_at = 0;

    Fields() = default;
    Fields(Fields&&) = default;
    Fields& operator=(Fields&&) = default;
    ~Fields() { crypto::wipe(password); }
};

std::optional<Fields> parse_plaintext(std::string_view text) {
    json::Reader r(text);
    auto kind = r.peek_kind();
    if (!kind || *kind != json::Kind::Object) return std::nullopt;
    if (!r.begin_object("an object")) return std::nullopt;

    Fields fields;
    bool have_name = false, have_password = false, have_saved_at = false;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        if (!r.colon()) return std::nullopt;
        const std::string& name = **key;

        if (name == "login_name" || name == "password") {
            bool& have = name == "login_name" ? have_name : have_password;
            if (have) return std::nullopt;
            have = true;
            auto value = r.peek_kind();
            if (!value || *value != json::Kind::String) return std::nullopt;
            auto s = r.read_string();
            if (!s) return std::nullopt;
            (name == "login_name" ? fields.login_name : fields.password) = std::move(*s);
            crypto::wipe(*s);
        } else if (name == "saved_at") {
            if (have_saved_at) return std::nullopt;
            have_saved_at = true;
            auto value = r.peek_kind();
            if (!value) return std::nullopt;
            bool taken = false;
            if (*value == json::Kind::Number) {
                // A number that is not an exact signed 64-bit integer reads as 0.
                json::Reader attempt = r;
                if (auto n = attempt.read_i64()) {
                    fields.saved_at = *n;
                    r = std::move(attempt);
                    taken = true;
                }
            }
            if (!taken && !r.skip_value()) return std::nullopt;
        } else {
            if (!r.skip_value()) return std::nullopt;
        }
    }
    if (!r.end_object() || !r.finish()) return std::nullopt;
    if (!have_name || !have_password) return std::nullopt;
    return fields;
}

}  // namespace

fs::path path(const fs::path& directory) { return directory / kFileName; }

bool exists(const fs::path& directory) {
    std::error_code ec;
    return fs::is_regular_file(path(directory), ec);
}

std::expected<void, StoreError> save(const fs::path& directory, std::string_view login_name,
                                     std::string_view password) {
    const std::string_view name = crypto::text::trim(login_name);
    if (name.empty()) return std::unexpected(invalid("账号名是空的，不记"));
    if (name.size() > kMaxLoginNameBytes || password.size() > kMaxPasswordBytes) {
        return std::unexpected(invalid("账号名或密码长得不像话，没有记下来"));
    }

    const crypto::SecretBytes plaintext = plaintext_of(name, password, now_millis());
    auto blob = keyring::seal(plaintext.span(), crypto::as_bytes(kEntropy));
    if (!blob) return std::unexpected(std::move(blob.error().error));

    crypto::Bytes content;
    content.reserve(1 + blob->size());
    content.push_back(kFormat);
    content.insert(content.end(), blob->begin(), blob->end());

    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return std::unexpected(invalid("建不出数据目录 " + quoted(directory) + "：" + ec.message()));

    const fs::path temp = directory / kTempFileName;
    const fs::path final_path = path(directory);
    if (auto written = write_synced(temp, content); !written) {
        return std::unexpected(invalid("写不了 " + quoted(temp) + "：" + system_text(written.error())));
    }
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
        const int error = errno;
        return std::unexpected(
            invalid("改名 " + quoted(temp) + " → " + quoted(final_path) + " 失败：" + system_text(error)));
    }
    sync_directory(directory);
    return {};
}

std::optional<Remembered> load(const fs::path& directory) {
    const fs::path file = path(directory);
    const auto content = read_whole(file);
    if (!content) return std::nullopt;
    if (content->empty() || content->front() != kFormat) {
        clear(directory);
        return std::nullopt;
    }

    auto plaintext = keyring::open(crypto::ByteView(*content).subspan(1), crypto::as_bytes(kEntropy));
    if (!plaintext) {
        // Only a blob the user's key cannot open is gone for good; a keyring
        // that cannot be asked now may answer later.
        if (plaintext.error().fault == keyring::Fault::Refused) clear(directory);
        return std::nullopt;
    }

    auto fields = parse_plaintext(plaintext->view());
    if (!fields) return std::nullopt;
    if (fields->login_name.empty() || fields->password.empty()) {
        clear(directory);
        return std::nullopt;
    }
    Remembered remembered;
    remembered.login_name = std::move(fields->login_name);
    remembered.password = crypto::Secret::from(fields->password);
    remembered.saved_at = fields->saved_at;
    return remembered;
}

void clear(const fs::path& directory) { (void)::unlink(path(directory).c_str()); }

}  // namespace zuv::store::remember
