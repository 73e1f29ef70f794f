// One HTTP exchange on libcurl, as BackendClient makes it; used only inside
// the client.
//
// A request goes out on one easy handle, driven through a multi handle of its
// own so that the two time limits can be kept separately: the first from the
// start of the call to the end of the answer's head, the second from there to
// the end of the body. An answer body over kMaxAnswerBody, or announced as
// longer, is refused as soon as that is known.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "zuv/client/http.hpp"
#include "zuv/crypto/secret.hpp"

namespace zuv::client {

namespace transport {

// The transport's own texts, carried by Unreachable and Unreadable.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kDecodeError = "error decoding response body";
inline constexpr std::string_view kBodyError = "error reading response body";

enum class Method { Get, Post, Delete };

enum class BodyFault {
    None,
    TimedOut,  // the body did not arrive within its time limit
    Broken,    // the transfer failed while the body arrived
    TooLarge,  // the body was, or was announced as, longer than kMaxAnswerBody
};

struct Answer {
    std::uint16_t status = 0;
    // Bytes as received. An answer may carry a token: the buffer wipes every
    // copy it leaves behind when it grows.
    crypto::SecretBytes body;
    BodyFault fault = BodyFault::None;
};

// A request. The body and the header value may hold a secret (an auth hash,
// a token); both are wiped once the request has been sent.
struct Request {
    Method method = Method::Get;
    std::string url;
    std::optional<std::string> body;           // sent as application/json
    std::optional<std::string> authorization;  // the header's value
    bool skip_success_body = false;            // a 2xx answer ends with its head

    Request(Method method, std::string url, std::optional<std::string> body,
            std::optional<std::string> authorization, bool skip_success_body = false)
        : method(method),
          url(std::move(url)),
          body(std::move(body)),
          authorization(std::move(authorization)),
          skip_success_body(skip_success_body) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() {
        if (body) crypto::wipe(*body);
        if (authorization) crypto::wipe(*authorization);
    }
};

}  // namespace transport

struct BackendClient::Transport {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Limits limits;

    // Both handles, or nothing when either cannot be built.
    static std::unique_ptr<Transport> open(Limits limits);

    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    ~Transport();

    // The text percent-encoded for a URL's query; empty when that fails.
    std::string escape(std::string_view text) const;

    // Sends the request and takes the answer: Unreachable when no answer's
    // head arrived (or the request could not be built), else the answer with
    // whatever fault its body met.
    HttpResult<transport::Answer> exchange(transport::Request&& req);
};

}  // namespace zuv::client
