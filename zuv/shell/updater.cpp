/*
 * Finds a newer release, fetches it, checks its signature and starts its installer. Updater::make
 * turns the settings into an Updater whose address, key and version have been validated, and the
 * later steps rely on that. The path is check, download, verify, then launch or install: the
 * manifest yields a Release, its bytes a Package, and a good signature the VerifiedPackage that
 * the last two require. Both requests go through fetch, which bounds size and speed and learns
 * from a Transfer shared with the libcurl callbacks why a request was cut short. Failures come
 * back as UpdateError values whose kind tells the step or cause.
 */
#include "zuv/shell/updater.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "zuv/curl/init.hpp"
#include "zuv/json/reader.hpp"
#include "zuv/json/utf8.hpp"
#include "zuv/shell/application.hpp"

// Passed on to the installer, which therefore runs with the application's environment.
extern char** environ;

namespace zuv::shell {

namespace {

using Kind = UpdateError::Kind;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The manifest has this fixed cap; the cap for a package comes from the configuration instead.
constexpr std::uint64_t kMaxManifestBytes = 1 * kMiB;
// Limits only the connection phase. There is no limit on the whole transfer, so a long download is
// bounded by the speed rule below rather than by a clock.
constexpr long kConnectSeconds = 30;
// A transfer slower than this many bytes a second for this long is given up;
// a large package on a slow line still arrives, a stalled one does not hang.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;
constexpr long kMaxRedirects = 5;
// A piece of a message: make, check and download put the name of the address before it and the
// refused address after it.
constexpr std::string_view kAllowedAddress = "必须是 https（本机回环地址可以是 http）";

UpdateError config_error(std::string text) { return UpdateError(Kind::Config, std::move(text)); }

// Whole multiples are shown in MiB and everything else in bytes, so the limit in a message is
// exact: 1048576 gives "1 MiB", 1048577 gives the full number.
std::string size_text(std::uint64_t bytes) {
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " 字节";
}

// ---------------------------------------------------------------------------
// Addresses

struct CurlUrl {
    CURLU* url = curl_url();
    ~CurlUrl() { curl_url_cleanup(url); }
    // libcurl allocates the text it returns, so it is copied out and freed here. A part that the
    // URL lacks comes back as an empty string.
    std::string part(CURLUPart which) const {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(url, which, &text, 0) == CURLUE_OK && text) out = text;
        curl_free(text);
        return out;
    }
};

// Accepts literal addresses only. A name such as localhost fails inet_pton and is refused, because
// what a name resolves to is not known here. libcurl gives an IPv6 host in brackets, which are cut
// off before parsing.
bool is_loopback_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&v6);
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

struct Address {
    std::string scheme;  // "https" or "http"
    bool loopback = false;
};

// Decides for endpoints and package addresses alike, and answers what fetch needs to choose its
// settings. The flags of 0 ask libcurl for strict parsing, so text without a scheme is refused
// rather than completed. https passes for any host, http only for a loopback one.
std::optional<Address> allowed_address(std::string_view url) {
    CurlUrl u;
    if (!u.url || curl_url_set(u.url, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    Address a{u.part(CURLUPART_SCHEME), is_loopback_host(u.part(CURLUPART_HOST))};
    if (u.part(CURLUPART_HOST).empty()) return std::nullopt;
    if (a.scheme == "https" || (a.scheme == "http" && a.loopback)) return a;
    return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // expanded again. `from` must not be empty, since an empty text matches everywhere.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// ---------------------------------------------------------------------------
// Fetching

struct Transfer {
    CURL* easy = nullptr;
    std::uint64_t cap = 0;
    const OnChunk* on_chunk = nullptr;
    const std::function<bool()>* stop = nullptr;
    bool stopped = false;  // given up because `stop` asked for it
    std::vector<unsigned char> body;
    // 0 until the first piece of a body arrives or the transfer ends; on_body uses that to do its
    // one-time work.
    long status = 0;
    // Stays empty when the server announces no length, so progress may have to be shown without a
    // total.
    std::optional<std::uint64_t> total;
    bool too_large = false;
    bool refused = false;  // an answer outside 200 to 299: its body is not read
};

// Receives each piece of the body. Returning fewer bytes than were offered makes libcurl abort
// with a write error, so both refusals set their flag before they return 0.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // On the first piece the headers are complete, so the status and the announced length can be
    // read; libcurl reports an unknown length as -1.
    if (t->status == 0) {
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
        curl_off_t expected = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
            expected >= 0)
            t->total = static_cast<std::uint64_t>(expected);
    }
    if (t->status < 200 || t->status > 299) {
        t->refused = true;
        return 0;
    }
    // The body never exceeds the cap, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, a piece of 3 is refused because 3 > 2. This also catches answers that announced no
    // length or a wrong one.
    if (length > t->cap - t->body.size()) {
        t->too_large = true;
        return 0;
    }
    t->body.insert(t->body.end(), data, data + length);
    // Reports the size of this piece, not the running sum; the receiver has to add them up.
    if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(length, t->total);
    return length;
}

// libcurl calls this about once a second during the whole transfer, and
// with each chunk; a non-zero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->stop || !*t->stop || !(*t->stop)()) return 0;
    // Tells fetch that the abort was asked for, so it is reported as Stopped and not as a network
    // failure.
    t->stopped = true;
    return 1;
}

// Puts the common libcurl failures into the user's language and falls back on libcurl's own text
// for the rest. `detail` is the error buffer of the request and is added in brackets when libcurl
// wrote something there.
std::string describe(CURLcode code, const char* detail) {
    std::string what;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            what = "找不到这个主机";
            break;
        case CURLE_COULDNT_CONNECT:
            what = "连接不上";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            what = "连接超时，或者传得太慢";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            what = "服务器的证书没有通过验证";
            break;
        case CURLE_SSL_CONNECT_ERROR:
            what = "TLS 握手失败";
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            what = "被重定向到了不允许的协议";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            what = "重定向太多次";
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            what = "传输中途断了";
            break;
        default:
            what = curl_easy_strerror(code);
            break;
    }
    if (detail && *detail) what += std::string("（") + detail + "）";
    return what;
}

// Releases the handle and the header list on every way out of fetch. libcurl keeps only a pointer
// to the list, so it has to live as long as the request does.
struct Easy {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }
};

// GETs `url` (already checked by allowed_address) and collects its body,
// refusing more than `cap` bytes. `what` names the document in messages.
std::expected<std::vector<unsigned char>, UpdateError> fetch(const std::string& url, const Address& address,
                                                             std::string_view accept, std::uint64_t cap,
                                                             const std::string& agent, std::string_view what,
                                                             const OnChunk* on_chunk,
                                                             const std::function<bool()>& stop) {
    const auto stopped = [&] {
        return UpdateError(Kind::Stopped, "应用正在退出，" + std::string(what) + "没有取完（" + url + "）");
    };
    // Asked once before any work, so an application already on its way out opens no connection.
    if (stop && stop()) return std::unexpected(stopped());
    // The library's global setup has to come before curl_easy_init, which runs as soon as `e` is
    // constructed.
    if (!curl::init()) return std::unexpected(UpdateError(Kind::Unreachable, "网络库初始化失败"));
    Easy e;
    if (!e.easy) return std::unexpected(UpdateError(Kind::Unreachable, "网络库初始化失败"));
    Transfer t;
    t.easy = e.easy;
    t.cap = cap;
    t.on_chunk = on_chunk;
    t.stop = &stop;
    char detail[CURL_ERROR_SIZE] = {};
    const std::string accept_header = "Accept: " + std::string(accept);
    e.headers = curl_slist_append(nullptr, accept_header.c_str());
    CURL* c = e.easy;
    const bool https = address.scheme == "https";
    // The chain ends at the first option libcurl rejects, and then nothing is sent. NOSIGNAL keeps
    // libcurl from using signals for timeouts, which matters in a program with several threads.
    // MAXFILESIZE_LARGE turns away a body whose announced length is over the cap before it is
    // read; on_body covers the others. The progress callback is switched on only when there is a
    // `stop` to ask.
    bool ok = e.headers != nullptr && curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap)) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, e.headers) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROGRESS, stop ? 0L : 1L) == CURLE_OK;
    if (https) {
        // Redirects stay on https.
        ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    } else {
        // Plain http is for this machine only: no redirect, no proxy.
        ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
    }
    if (!ok) return std::unexpected(UpdateError(Kind::Unreachable, "网络库不接受这次请求的设置"));

    const CURLcode code = curl_easy_perform(c);
    // The order of these checks matters. An abort from a callback also gives an error code, so the
    // flags are read first; otherwise a stopped, oversized or refused answer would be reported as
    // an unreachable server.
    if (t.stopped) return std::unexpected(stopped());
    // An answer without a body never reaches on_body, so its status is fetched here. That lets an
    // empty 404, or a redirect not followed on plain http, be reported as refused.
    if (t.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(UpdateError(
            Kind::TooLarge, std::string(what) + "大于 " + size_text(cap) + "，超过了上限（" + url + "）"));
    if (t.refused || (code == CURLE_OK && (t.status < 200 || t.status > 299)))
        return std::unexpected(UpdateError(Kind::Refused, "取" + std::string(what) + "时服务器回答 HTTP " +
                                                              std::to_string(t.status) + "（" + url + "）"));
    if (code != CURLE_OK)
        return std::unexpected(
            UpdateError(Kind::Unreachable, "连不上更新服务器（" + url + "）：" + describe(code, detail)));
    return std::move(t.body);
}

// ---------------------------------------------------------------------------
// The manifest

using json::Reader;

std::string not_json(const json::Error& e) { return "更新清单不是合法的 JSON：" + e.to_string(); }

// A text member; null reads as empty where `nullable`.
std::expected<std::string, std::string> text_member(Reader& r, const std::string& name, bool nullable) {
    // The kind is looked at before reading, so a value of the wrong type gets a message naming the
    // member instead of a general JSON error.
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(not_json(kind.error()));
    if (*kind == json::Kind::Null && nullable) {
        if (auto n = r.read_null_if_present(); !n) return std::unexpected(not_json(n.error()));
        return std::string();
    }
    if (*kind != json::Kind::String) return std::unexpected("更新清单里的 " + name + " 应当是文本");
    auto s = r.read_string();
    if (!s) return std::unexpected(not_json(s.error()));
    return std::move(*s);
}

// Walks one object, handing each key to `member` (which reads its value).
template <class Member>
std::expected<void, std::string> each_member(Reader& r, const std::string& name, Member&& member) {
    // An empty `name` means the top level. There a value that is not an object is first read to
    // its end, so that "[1" is reported as broken JSON while "[1]" is reported as not being an
    // object.
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(not_json(kind.error()));
    if (*kind != json::Kind::Object && name.empty()) {
        // Whether it is JSON at all.
        if (auto s = r.skip_value(); !s) return std::unexpected(not_json(s.error()));
        if (auto f = r.finish(); !f) return std::unexpected(not_json(f.error()));
        return std::unexpected(std::string("更新清单应当是一个 JSON 对象"));
    }
    if (*kind != json::Kind::Object) return std::unexpected("更新清单里的 " + name + " 应当是一个对象");
    if (auto b = r.begin_object("a map"); !b) return std::unexpected(not_json(b.error()));
    // Ordered, so that a manifest of many keys costs n log n comparisons
    // whatever its keys are.
    std::set<std::string, std::less<>> seen;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(not_json(key.error()));
        if (!*key) break;
        if (auto c = r.colon(); !c) return std::unexpected(not_json(c.error()));
        // The full path for messages, built level by level: "platforms", then
        // "platforms.linux-x86_64", then that with ".url" added.
        const std::string where = name.empty() ? **key : name + "." + **key;
        // A repeated key is an error rather than a silent choice of the first or last value. The
        // check comes before `member`, so the second value is never stored.
        if (!seen.insert(**key).second) return std::unexpected("更新清单里的 " + where + " 出现了两次");
        // `member` must consume exactly the one value that follows the colon, even for a key it
        // does not care about; otherwise next_key would start in the wrong place. Its error ends
        // the walk.
        if (auto m = member(**key, where); !m) return m;
    }
    if (auto e = r.end_object(); !e) return std::unexpected(not_json(e.error()));
    return {};
}

std::expected<void, std::string> skip(Reader& r) {
    if (auto s = r.skip_value(); !s) return std::unexpected(not_json(s.error()));
    return {};
}

// The field of a trusted comment that names a version ("version:0.1.15").
std::expected<std::string, std::string> named_version(std::string_view comment) {
    std::optional<std::string> found;
    while (!comment.empty()) {
        // Fields are separated by tabs or spaces. "timestamp:1", a tab and "version:0.1.15" give
        // two fields; the second starts with the 8 characters of "version:", so substr(8) leaves
        // "0.1.15". A second version field is an error, since it would be unclear which one the
        // signer meant.
        std::size_t end = comment.find_first_of("\t ");
        std::string_view field = comment.substr(0, end);
        if (field.starts_with("version:")) {
            if (found) return std::unexpected(std::string("签名的可信注释里写了不止一个版本"));
            found = std::string(field.substr(8));
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    if (!found) return std::unexpected(std::string("签名的可信注释里没有写版本（version:…）"));
    return *found;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
    // Checked once for the whole body, before any of it can end up in a message or in the
    // manifest.
    if (!json::is_valid_utf8(body)) return std::unexpected(std::string("更新清单不是 UTF-8 文本"));
    Reader r(body);
    Manifest m;
    bool have_version = false;
    bool have_platforms = false;
    // Reads the manifest in one pass with nested callbacks, one level for each object. Keys it
    // does not know are skipped, so a manifest may carry more than this reader uses, while a
    // missing required key is noticed through the have_ flags after its object ends.
    auto top = each_member(
        r, "", [&](const std::string& key, const std::string& where) -> std::expected<void, std::string> {
            if (key == "version") {
                auto v = text_member(r, where, false);
                if (!v) return std::unexpected(v.error());
                m.version = std::move(*v);
                have_version = true;
            } else if (key == "notes" || key == "pub_date") {
                // Notes and date are optional: absent or null, they come out as empty text.
                auto v = text_member(r, where, true);
                if (!v) return std::unexpected(v.error());
                (key == "notes" ? m.notes : m.pub_date) = std::move(*v);
            } else if (key == "platforms") {
                have_platforms = true;
                return each_member(r, where,
                                   [&](const std::string& platform,
                                       const std::string& at) -> std::expected<void, std::string> {
                                       // Every platform entry must be complete, including those
                                       // for other machines; one without url or signature fails
                                       // the whole manifest.
                                       ReleaseFile file;
                                       bool have_url = false;
                                       bool have_signature = false;
                                       auto entry = each_member(
                                           r, at,
                                           [&](const std::string& k,
                                               const std::string& field) -> std::expected<void, std::string> {
                                               if (k != "url" && k != "signature") return skip(r);
                                               auto v = text_member(r, field, false);
                                               if (!v) return std::unexpected(v.error());
                                               (k == "url" ? file.url : file.signature) = std::move(*v);
                                               (k == "url" ? have_url : have_signature) = true;
                                               return {};
                                           });
                                       if (!entry) return entry;
                                       if (!have_url)
                                           return std::unexpected("更新清单里的 " + at + " 缺少 url");
                                       if (!have_signature)
                                           return std::unexpected("更新清单里的 " + at + " 缺少 signature");
                                       m.platforms.emplace_back(platform, std::move(file));
                                       return {};
                                   });
            } else {
                return skip(r);
            }
            return {};
        });
    if (!top) return std::unexpected(top.error());
    // Rejects anything that follows the closing brace of the manifest.
    if (auto f = r.finish(); !f) return std::unexpected(not_json(f.error()));
    if (!have_version) return std::unexpected(std::string("更新清单里缺少 version"));
    if (!have_platforms) return std::unexpected(std::string("更新清单里缺少 platforms"));
    // The version is parsed here only to validate it, which is why Updater::check can later
    // dereference the same parse without testing it.
    if (!SemVer::parse(m.version))
        return std::unexpected("更新清单里的版本号“" + m.version + "”不是语义化版本");
    return m;
}

bool is_allowed_update_address(std::string_view url) { return allowed_address(url).has_value(); }

// The answer follows the architecture the program was built for, not the running kernel: an i386
// build on a 64-bit kernel still says i686 and so gets a package of its own kind. Only an
// architecture not listed here asks uname.
Platform Platform::host() {
#if defined(__x86_64__)
    return {"linux", "x86_64"};
#elif defined(__aarch64__)
    return {"linux", "aarch64"};
#elif defined(__i386__)
    return {"linux", "i686"};
#elif defined(__arm__)
    return {"linux", "armv7"};
#elif defined(__riscv) && __riscv_xlen == 64
    return {"linux", "riscv64"};
#else
    utsname name{};
    uname(&name);
    return {"linux", name.machine};
#endif
}

std::expected<Updater, UpdateError> Updater::make(const UpdaterConfig& config, const Platform& platform) {
    // Every setting that can be wrong is checked here, so that a bad configuration shows up before
    // any request is made.
    Updater u;
    u.endpoint_ = config.endpoint;
    // The placeholders are filled in before the address is checked, so the check sees the very
    // address that will be fetched. On an x86-64 machine "{{target}}/{{arch}}" becomes
    // "linux/x86_64".
    replace_all(u.endpoint_, "{{target}}", platform.target);
    replace_all(u.endpoint_, "{{arch}}", platform.arch);
    if (config.endpoint.empty()) return std::unexpected(config_error("没有设置更新地址"));
    if (!allowed_address(u.endpoint_))
        return std::unexpected(config_error("更新地址" + std::string(kAllowedAddress) + "：" + u.endpoint_));
    if (config.public_key.empty())
        return std::unexpected(config_error("这个版本构建时没有内置更新公钥（ZUV_UPDATE_PUBKEY）"));
    auto key = minisign::read_public_key_base64(config.public_key);
    if (!key) return std::unexpected(config_error("内置的更新公钥不能用：" + key.error()));
    u.key_ = *key;
    auto current = SemVer::parse(config.current_version);
    if (!current)
        return std::unexpected(config_error("当前版本号“" + config.current_version + "”不是语义化版本"));
    u.current_ = std::move(*current);
    // The text is kept beside the parsed version: the parsed one is for comparing, the text goes
    // into the user agent and the Release.
    u.current_text_ = config.current_version;
    u.platform_key_ = platform.key();
    u.max_package_bytes_ = config.max_package_bytes;
    u.work_dir_ = config.work_dir;
    u.stop_ = config.stop;
    return u;
}

std::expected<std::optional<Release>, UpdateError> Updater::check() const {
    const std::string agent = "zuv-updater/" + current_text_;
    // The dereference is sound because make accepted this endpoint with the same function.
    auto body = fetch(endpoint_, *allowed_address(endpoint_), "application/json", kMaxManifestBytes, agent,
                      "更新清单", nullptr, stop_);
    if (!body) return std::unexpected(body.error());
    auto manifest =
        read_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!manifest) return std::unexpected(UpdateError(Kind::Manifest, manifest.error()));

    const ReleaseFile* file = nullptr;
    // Points into `manifest`, which lives until the end of this method. Names cannot repeat, as
    // each_member refuses duplicate keys, so at most one entry matches.
    for (const auto& [name, f] : manifest->platforms)
        if (name == platform_key_) file = &f;
    if (!file)
        return std::unexpected(
            UpdateError(Kind::Manifest, "更新清单里没有本机平台 " + platform_key_ + " 的更新包"));
    // Checked before the versions are compared, so a bad package address is reported even if there
    // is nothing newer to install.
    if (!allowed_address(file->url))
        return std::unexpected(UpdateError(Kind::Manifest, "更新清单里 " + platform_key_ + " 的更新包地址" +
                                                               std::string(kAllowedAddress) + "：" +
                                                               file->url));

    // An equal or older version answers an empty optional, which means no update and is not an
    // error. With 1.2.0 running, 1.2.0 and 1.1.9 both end here.
    if (precedence(*SemVer::parse(manifest->version), current_) <= 0) return std::optional<Release>();
    return std::optional<Release>(Release{manifest->version, current_text_, manifest->notes,
                                          manifest->pub_date, file->url, file->signature});
}

std::expected<Package, UpdateError> Updater::download(const Release& release, const OnChunk& on_chunk,
                                                      const OnDownloaded& on_done) const {
    // Checked again although check has done so, because the Release comes from the caller and
    // fetch relies on an address that has been allowed.
    auto address = allowed_address(release.url);
    if (!address)
        return std::unexpected(
            UpdateError(Kind::Manifest, "更新包地址" + std::string(kAllowedAddress) + "：" + release.url));
    const std::string agent = "zuv-updater/" + current_text_;
    auto body = fetch(release.url, *address, "application/octet-stream", max_package_bytes_, agent, "更新包",
                      &on_chunk, stop_);
    if (!body) return std::unexpected(body.error());
    // Called once, when all the bytes have arrived but before their signature is checked. A failed
    // or stopped transfer does not get this far.
    if (on_done) on_done();
    return Package{release.version, release.signature, std::move(*body)};
}

// The only step here that makes a VerifiedPackage, the type launch and install take, so bytes that
// failed a check do not reach them. It takes the package by value and moves the bytes on, which
// spares a copy of a large file.
std::expected<VerifiedPackage, UpdateError> Updater::verify(Package package) const {
    auto signature = minisign::read_signature_base64(package.signature);
    if (!signature)
        return std::unexpected(UpdateError(Kind::Signature, "更新包的签名读不懂：" + signature.error()));
    if (auto ok = minisign::verify(key_, *signature, package.bytes); !ok)
        return std::unexpected(UpdateError(Kind::Signature, "更新包没有通过签名验证：" + ok.error()));
    // Only now is the trusted comment known to be the signer's.
    auto named = named_version(signature->trusted_comment);
    if (!named)
        return std::unexpected(UpdateError(Kind::Signature, "更新包没有通过签名验证：" + named.error()));
    // Ties the signed bytes to the version that was offered. If the manifest offers 0.2.0 but the
    // signature says version:0.1.15, a correctly signed older package is refused. The two are
    // compared as text, so they must be written the same way.
    if (*named != package.version)
        return std::unexpected(UpdateError(
            Kind::Signature, "更新包签的是版本 " + *named + "，不是提供的版本 " + package.version));
    return VerifiedPackage(std::move(package.version), std::move(package.bytes));
}

std::expected<Launched, UpdateError> Updater::launch(const VerifiedPackage& package) const {
    auto failed = [](std::string what, int error) {
        return std::unexpected(UpdateError(Kind::Install, what + "：" + std::strerror(error)));
    };
    std::error_code ec;
    std::filesystem::path base = work_dir_.empty() ? std::filesystem::temp_directory_path(ec) : work_dir_;
    if (ec) return failed("找不到临时目录", ec.value());
    // mkdtemp fills in the XXXXXX in place and creates a directory that only this user can enter.
    std::string dir = (base / "zuv-update.XXXXXX").string();
    if (!mkdtemp(dir.data())) return failed("建不了安装程序的临时目录 " + dir, errno);
    const std::filesystem::path program = std::filesystem::path(dir) / ("zuv-installer-" + package.version());
    // Every failure after this point goes through here, so no half-written installer is left
    // behind. After a successful start the directory stays, since the installer runs from it.
    auto abandon = [&](std::string what, int error) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return failed(std::move(what), error);
    };

    // O_EXCL insists on creating the file, so an existing one is never written into.
    int fd = open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return abandon("写不了安装程序 " + program.string(), errno);
    const auto& bytes = package.bytes();
    std::size_t written = 0;
    // write may take only part of the data, so `written` moves on by what was accepted, and a call
    // interrupted by a signal is repeated. A return of 0 sets no errno, so EIO stands in for it.
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            close(fd);
            return abandon("写不了安装程序 " + program.string(), error);
        }
        written += static_cast<std::size_t>(n);
    }
    // The mode given to open is narrowed by the umask: with 0100 set, 0700 would become 0600 and
    // the file could not be run. fchmod is not subject to it. fsync brings up write errors before
    // the program is started.
    if (fchmod(fd, 0700) != 0 || fsync(fd) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        close(fd);
        return abandon("写不了安装程序 " + program.string(), error);
    }
    // The descriptor must be closed before the spawn: Linux refuses to run a file that is open for
    // writing.
    if (close(fd) != 0) return abandon("写不了安装程序 " + program.string(), errno);

    // Its own session, default signals, standard streams on /dev/null,
    // nothing else of ours open, working in its directory.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals are inherited across exec. Without these two settings, an
    // installer started from a thread that blocks SIGTERM, or from a process that ignores SIGPIPE,
    // would do the same.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // File actions run in the order they are added: standard output has to be on /dev/null before
    // standard error is made a copy of it, and closing starts at 3 so that the three streams stay.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int spawned = 0;
    // A fork elsewhere in the process may briefly hold a copy of the file
    // just written (until that child execs), which makes it busy.
    for (int attempt = 0; attempt < 50; ++attempt) {
        spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
        if (spawned != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno, so `spawned` itself is passed
    // on.
    if (spawned != 0) return abandon("起不了安装程序 " + path, spawned);
    return Launched{pid, program};
}

std::expected<void, UpdateError> Updater::install(const VerifiedPackage& package, const Handle& app) const {
    // The application is asked to exit only after the installer has started. If the launch fails,
    // the error is returned and the application keeps running.
    auto launched = launch(package);
    if (!launched) return std::unexpected(launched.error());
    app.exit(0);
    return {};
}

}  // namespace zuv::shell
