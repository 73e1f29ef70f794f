/*
 * Carries out one HTTP request at a time on a pair of libcurl handles that are kept between
 * requests. An exchange checks the address, builds the headers, sets up the easy handle and then
 * drives it through the multi handle until it finishes, fails or runs out of time. The header and
 * body callbacks report through a shared Exchange record, which the driving loop reads to choose
 * the current deadline and the final result. Since both handles are shared state, exchanges on one
 * transport must not overlap.
 */
#include "zuv/client/transport.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace zuv::client {

namespace {

using transport::Answer;
using transport::BodyFault;
using transport::kBuilderError;
using transport::kSendError;
using transport::Method;
using transport::Request;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "zuv-desktop/0.1.0";

std::string for_url(std::string_view description, std::string_view url) {
    std::string out(description);
    out += " for url (";
    out += url;
    out += ")";
    return out;
}

// What the callbacks see of one transfer.
struct Exchange {
    std::chrono::milliseconds body_limit{};
    bool skip_success_body = false;
    // Status of the head being read, possibly an informational one; `status` is set only from the
    // final head.
    long pending_status = 0;
    bool head_done = false;
    bool too_large = false;
    std::uint16_t status = 0;
    // Meaningful only once head_done is set.
    Clock::time_point body_deadline{};
    crypto::SecretBytes body;
};

// The value of a "Content-Length:" header line, if the line is one and its
// value is a plain decimal number; nothing else is looked at.
std::optional<std::uint64_t> content_length_of(std::string_view line) {
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return std::nullopt;
    }
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        // A number too big for 64 bits becomes the maximum instead of "no length", so it still
        // counts as over the limit. For 18446744073709551616, the last step adds 6 to
        // 18446744073709551610 and overflows.
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))
            return std::numeric_limits<std::uint64_t>::max();
    }
    return n;
}

// libcurl hands over one complete header line per call, without a terminating NUL. Returning
// anything other than n makes it abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (x->head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": the three digits after the first blank.
        const auto blank = line.find(' ');
        // Stays 0 when no digits follow, and a head with a status below 200 is never taken as
        // final. For "HTTP/2 204" the blank is at index 6, so indexes 7 to 9 give 204.
        long code = 0;
        if (blank != std::string_view::npos) {
            for (std::size_t i = blank + 1; i < line.size() && i < blank + 4; ++i) {
                const char c = line[i];
                if (c < '0' || c > '9') break;
                code = code * 10 + (c - '0');
            }
        }
        x->pending_status = code;
    } else if (auto length = content_length_of(line); length && x->pending_status >= 200) {
        // Refused as soon as it is announced: nothing of it is read.
        if (*length > kMaxAnswerBody) {
            x->too_large = true;
            return 0;
        }
    } else if (line == "\r\n" || line == "\n") {
        // The end of a head; an informational (1xx) head is followed by another.
        if (x->pending_status >= 200) {
            x->head_done = true;
            x->status = static_cast<std::uint16_t>(std::min<long>(x->pending_status, 65535));
            // The body's time limit starts here, however long the head took.
            x->body_deadline = Clock::now() + x->body_limit;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Comparing with the room left avoids an overflowing sum. The subtraction cannot wrap, because
    // this check runs before each append and keeps the body within the limit; a body of exactly
    // the limit is accepted.
    if (n > kMaxAnswerBody - x->body.size()) {
        x->too_large = true;
        return 0;  // ends the transfer
    }
    x->body.append(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data), n));
    return n;
}

// Header lines handed to the HTTP layer, which copies them; the copies are
// wiped before they are given back (one of them may carry the token).
struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() {
        for (curl_slist* node = list; node != nullptr; node = node->next)
            if (node->data != nullptr) crypto::wipe(node->data, std::strlen(node->data));
        curl_slist_free_all(list);
    }
    bool add(const std::string& line) {
        // On failure libcurl returns null and leaves the old list intact, so `list` is replaced
        // only on success and the destructor can still wipe and free the earlier lines.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

struct CurlUrl {
    // May be null when memory runs out, which exchange checks before using it.
    CURLU* url = curl_url();
    ~CurlUrl() { curl_url_cleanup(url); }
};

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

bool is_http_scheme(std::string_view scheme) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const std::string s = lower(scheme);
    return s == "http" || s == "https";
}

}  // namespace

std::unique_ptr<BackendClient::Transport> BackendClient::Transport::open(Limits limits) {
    auto transport = std::make_unique<Transport>();
    transport->limits = limits;
    transport->easy = curl_easy_init();
    transport->multi = curl_multi_init();
    // Returning null destroys the half-built transport, and its destructor releases whichever
    // handle was made.
    if (transport->easy == nullptr || transport->multi == nullptr) return nullptr;
    return transport;
}

BackendClient::Transport::~Transport() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
}

std::string BackendClient::Transport::escape(std::string_view text) const {
    // Handled apart because libcurl takes a length of 0 as a request to call strlen, and a view
    // need not end in a NUL.
    if (text.empty()) return {};
    char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) return {};
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

// Failures before the answer's head come back as Unreachable; after it, they become a fault on the
// answer. A NUL in the address is refused first, since c_str() would silently cut the address
// there.
HttpResult<Answer> BackendClient::Transport::exchange(Request&& req) {
    // The address: parsed first, so that one that cannot be used for a request
    // never reaches the connection.
    if (req.url.find('\0') != std::string::npos)
        return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));
    CurlUrl url;
    if (url.url == nullptr) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));
    // The flag lets unfamiliar schemes through the parser, so that they are refused by the scheme
    // check below with the address named in the error.
    if (curl_url_set(url.url, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));
    // Used in error texts only: the parsed form of the address if libcurl can give it, else the
    // text as passed in.
    std::string shown = req.url;
    {
        CurlText full;
        if (curl_url_get(url.url, CURLUPART_URL, &full.text, 0) == CURLUE_OK && full.text != nullptr)
            shown = full.text;
    }
    {
        CurlText scheme;
        CurlText host;
        const bool scheme_ok = curl_url_get(url.url, CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK &&
                               scheme.text != nullptr && is_http_scheme(scheme.text);
        const bool host_ok = curl_url_get(url.url, CURLUPART_HOST, &host.text, 0) == CURLUE_OK &&
                             host.text != nullptr && host.text[0] != '\0';
        if (!scheme_ok || !host_ok)
            return std::unexpected(HttpError::unreachable(for_url(kBuilderError, shown)));
    }

    CurlList headers;
    bool headers_ok = true;
    if (req.authorization) {
        std::string line;
        // "Authorization: " has 15 characters, so 16 plus the value is enough. A reallocation
        // while appending would leave an unwiped copy of the value behind.
        line.reserve(16 + req.authorization->size());  // built in place, never moved
        line += "Authorization: ";
        line += *req.authorization;
        headers_ok = headers.add(line);
        crypto::wipe(line);
    }
    if (req.method == Method::Post) {
        // A header name with nothing after the colon tells libcurl to leave that header out;
        // otherwise it would label a POST without a body as form data.
        headers_ok = headers_ok && headers.add(req.body ? "Content-Type: application/json" : "Content-Type:");
        // Keeps libcurl from announcing a large body with "Expect: 100-continue" and then waiting
        // for the server's go-ahead.
        headers_ok = headers_ok && headers.add("Expect:");
    }
    if (!headers_ok) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    Exchange x;
    x.body_limit = limits.body;
    x.skip_success_body = req.skip_success_body;

    // Clears what the previous request set, such as the DELETE method word or pointers to its
    // locals, while open connections remain reusable.
    curl_easy_reset(easy);
    const std::string agent(kUserAgent);
    // libcurl keeps pointers to `url`, `headers` and `x`, so they must live until the handle is
    // removed from the multi handle; the agent string is copied. Redirects are not followed, so a
    // 3xx comes back as the answer. CONNECT heads are suppressed because on_header would otherwise
    // take a proxy's 200 for the server's answer.
    bool set_ok = curl_easy_setopt(easy, CURLOPT_CURLU, url.url) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
    switch (req.method) {
        case Method::Get:
            set_ok = set_ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
            break;
        case Method::Post: {
            // The body is not copied by libcurl, so req must keep it unchanged until the transfer
            // ends. The explicit size allows NUL bytes, and a missing body is sent as zero bytes.
            const auto size = static_cast<curl_off_t>(req.body ? req.body->size() : 0);
            set_ok = set_ok && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size) == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "") == CURLE_OK;
            break;
        }
        case Method::Delete:
            // Set up as a GET so that no body is sent; only the method word is replaced.
            set_ok = set_ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK;
            break;
    }
    if (!set_ok) return std::unexpected(HttpError::unreachable(std::string(kBuilderError)));

    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return std::unexpected(HttpError::unreachable(for_url(kSendError, shown)));

    enum class End { Done, HeadOnly, SendTimeout, BodyTimeout, Failed };
    End end = End::Failed;
    CURLcode result = CURLE_OK;
    const Clock::time_point send_deadline = Clock::now() + limits.send;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            end = End::Failed;
            result = CURLE_FAILED_INIT;
            break;
        }
        bool finished = false;
        int queued = 0;
        // The result of a finished transfer arrives only as a message, so the queue is drained
        // after every perform.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                finished = true;
                result = msg->data.result;
            }
        }
        // Tested before the deadlines, so an answer that completes just as time runs out still
        // counts as complete.
        if (finished) {
            end = result == CURLE_OK ? End::Done : End::Failed;
            break;
        }
        // Stops without waiting for the rest of the body, though bytes that arrived with the head
        // may already be in x.body. Other statuses are read to the end.
        if (x.head_done && x.skip_success_body && x.status >= 200 && x.status <= 299) {
            end = End::HeadOnly;
            break;
        }
        const auto now = Clock::now();
        const auto deadline = x.head_done ? x.body_deadline : send_deadline;
        if (now >= deadline) {
            end = x.head_done ? End::BodyTimeout : End::SendTimeout;
            break;
        }
        // Sleep until something arrives or the deadline passes (rounded up to
        // whole milliseconds so that the loop never spins).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // With 0.3 ms left it waits 1 ms; with 30 s left it waits at most 1000 ms and then goes
        // round again.
        const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 1000));
        if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            end = End::Failed;
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Also cancels a transfer stopped early. It must happen before the locals libcurl points to go
    // away, and before the next exchange adds the handle again.
    curl_multi_remove_handle(multi, easy);

    // Comes first because a refusal by a callback looks like a failed transfer. If the length was
    // refused in the header, head_done is still false and the case below would report a send
    // error. For the same reason the status is taken from pending_status.
    if (x.too_large) {
        Answer answer;
        answer.status = static_cast<std::uint16_t>(std::clamp<long>(x.pending_status, 0, 65535));
        answer.fault = BodyFault::TooLarge;
        return answer;
    }
    if (!x.head_done) {
        // The scheme was checked above, so an unsupported protocol here is the
        // server's answer (no HTTP head), not the address.
        if (end == End::Failed && result == CURLE_URL_MALFORMAT)
            return std::unexpected(HttpError::unreachable(for_url(kBuilderError, shown)));
        return std::unexpected(HttpError::unreachable(for_url(kSendError, shown)));
    }
    // The body is handed over even when a fault is set, and then holds only what arrived. A
    // complete answer and one ended after its head both keep the fault None.
    Answer answer;
    answer.status = x.status;
    answer.body = std::move(x.body);
    if (end == End::BodyTimeout) answer.fault = BodyFault::TimedOut;
    if (end == End::Failed) answer.fault = BodyFault::Broken;
    return answer;
}

}  // namespace zuv::client
