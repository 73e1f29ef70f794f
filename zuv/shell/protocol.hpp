// The messages between the page's script interface and the shell.
//
// The page posts each message as JSON text (the value conversion of the web
// view does not keep the key order of objects): {"t": token, "d": document,
// "k": kind, ...}
// with the kinds "invoke" (cmd, args), "listen" and "unlisten" (event, id),
// "pump" (a standing request for event deliveries), "window" (op) and "key"
// (the page has seen one more key press: it runs nothing). The
// token is a secret of the script the shell injects into its own top frame;
// a message without it did not come from there and is dropped.
//
// A lone UTF-16 surrogate is no Unicode text, and the shell's strings are
// UTF-8, which cannot hold one: JSON that escapes one (\uD800 and the like)
// is held to be ill-formed wherever it goes, in messages, answers and event
// payloads alike. Reading U+FFFD in its place would act on a text other than
// the one the page holds: a password holding one (an emoji pair cut in half)
// would be saved, or checked, as another password. The page's JSON writer
// escapes a lone surrogate, so such a message arrives whole; one that is
// well-formed but for that is taken as unreadable: read with U+FFFD in its
// place only so far as to answer it, and refused, so that the page learns
// why.
//
// A message nesting deeper than arguments may (kMaxArgumentDepth, the
// message's own object not counted) is read without what lies below the
// bound; an invocation among them is taken as too deep and refused, any
// other kind never reads the parts left out. What lies below is held to the
// rules of the rest all the same (UTF-8, paired surrogates, numbers within a
// double's range): a message that breaks them there is dropped, or refused
// as unreadable, as it would be anywhere else.
//
// Every message that is taken is answered once with an envelope, JSON text
// {"ok": value} or {"err": value}, which the injected script turns into
// resolve or reject with the value unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/shell/args.hpp"

namespace zuv::shell {

struct Message {
    enum class Kind { Invoke, Listen, Unlisten, Pump, Window, Key };
    Kind kind = Kind::Pump;
    std::string document;     // the page's document, numbered afresh by each load
    std::string command;      // Invoke
    nlohmann::json args;      // Invoke
    std::string event;        // Listen, Unlisten
    std::uint64_t id = 0;     // Listen, Unlisten: the listener, numbered by the page
    std::string op;           // Window
    bool unreadable = false;  // held a lone surrogate: refused, never acted on
    bool too_deep = false;    // Invoke: nested deeper than the bound; no args, refused
};

// The message in `text`, or nothing when it is not a well-formed message
// carrying `token`.
std::optional<Message> parse_message(std::string_view text, std::string_view token);

// Whether `text` is one well-formed JSON value and nothing else, by the
// rules messages are read by: strings of UTF-8 with no lone surrogate
// escape, numbers within a double's range. Read in place: no part of the
// text is copied, for an answer may carry a secret.
bool is_json(std::string_view text);

// `text` as a JSON string.
std::string json_string(std::string_view text);

// Envelopes around well-formed JSON text: ASCII text of the same value
// (every other character written as an escape).
std::string resolved(std::string_view json);
std::string rejected(std::string_view json);
std::string refused(const Refusal& refusal);  // rejected with the text as a JSON string

struct Delivery {
    std::string event;
    std::uint64_t id = 0;
    std::string payload;  // JSON text
};

// The JSON array of deliveries that answers a pump. Unlike answers, event
// batches and their envelopes are not wiped: the program's one event carries
// its sync report (counts, times, a cursor and a sentence for the user, which
// may name an entry by its title), never a password, key or field value.
std::string delivery_batch(const std::vector<Delivery>& batch);

// Wipes the text of every string in `value` (arguments may carry passwords).
void wipe_strings(nlohmann::json& value);

}  // namespace zuv::shell
