#include "zuv/shell/protocol.hpp"

#include <string.h>

#include <cstdint>

#include "zuv/json/reader.hpp"
#include "zuv/json/utf8.hpp"

namespace zuv::shell {

namespace {

bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::uint64_t> listener_id(const nlohmann::json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    auto id = v.get<std::uint64_t>();
    if (id == 0) return std::nullopt;
    return id;
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                            : 16;
        if (d == 16) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

// `text` with each escape of a lone surrogate replaced by \ufffd; nothing
// when it has none. A backslash in JSON text only ever starts an escape
// inside a string, so the escapes can be read without following strings.
// The result is exactly as long as `text` and is made in a buffer of that
// size, so no partial copy of it is left behind.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool replaced = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        std::optional<unsigned> unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (*unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
            std::optional<unsigned> low = hex4(text, i + 8);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        out += "\\ufffd";
        replaced = true;
        i += 6;
    }
    if (!replaced) {
        explicit_bzero(out.data(), out.capacity());
        return std::nullopt;
    }
    return out;
}

// One JSON value of `text` and nothing after it, read in one pass and without
// recursion. Each string is made once, in a buffer of its final size, and
// moved into the value: no copy of its text is given back on the way.
// Containers nested deeper than arguments may go (the outermost value is no
// level) are passed over and left out, and `too_deep` is set. Nothing when
// the text is no JSON; what was read by then is wiped.
std::optional<nlohmann::json> read_value(std::string_view text, bool& too_deep) {
    json::Reader r(text);
    nlohmann::json root;
    std::vector<nlohmann::json*> open;  // innermost last
    std::string key;                    // in the innermost object, the key of the next member
    const auto fail = [&root] {
        wipe_strings(root);
        return std::nullopt;
    };
    for (;;) {
        auto kind = r.peek_kind();
        if (!kind) return fail();
        const bool container = *kind == json::Kind::Array || *kind == json::Kind::Object;
        if (container && open.size() > kMaxArgumentDepth) {
            too_deep = true;
            if (!r.skip_value()) return fail();
        } else {
            nlohmann::json* slot = &root;
            if (!open.empty() && open.back()->is_object()) {
                // A key given twice: the last value counts.
                slot = &open.back()->get_ref<nlohmann::json::object_t&>()[std::move(key)];
                wipe_strings(*slot);
                *slot = nullptr;
            } else if (!open.empty()) {
                auto& array = open.back()->get_ref<nlohmann::json::array_t&>();
                slot = &array.emplace_back();
            }
            switch (*kind) {
                case json::Kind::Null:
                    if (!r.read_null_if_present()) return fail();
                    break;
                case json::Kind::Bool: {
                    auto b = r.read_bool();
                    if (!b) return fail();
                    *slot = *b;
                    break;
                }
                case json::Kind::Number: {
                    auto n = r.read_number();
                    if (!n) return fail();
                    switch (n->type) {
                        case json::Reader::Number::Type::Unsigned:
                            *slot = n->u;
                            break;
                        case json::Reader::Number::Type::Signed:
                            *slot = n->i;
                            break;
                        case json::Reader::Number::Type::Float:
                            *slot = n->f;
                            break;
                    }
                    break;
                }
                case json::Kind::String: {
                    auto s = r.read_string();
                    if (!s) return fail();
                    *slot = std::move(*s);
                    break;
                }
                case json::Kind::Array:
                    if (!r.begin_array(json::expect::sequence)) return fail();
                    *slot = nlohmann::json::array();
                    open.push_back(slot);
                    break;
                case json::Kind::Object:
                    if (!r.begin_object("a map")) return fail();
                    *slot = nlohmann::json::object();
                    open.push_back(slot);
                    break;
            }
        }
        // Close what ends here, up to the place of the next value.
        for (;;) {
            if (open.empty()) {
                if (!r.finish()) return fail();
                return std::optional<nlohmann::json>(std::move(root));
            }
            if (open.back()->is_array()) {
                auto more = r.next_element();
                if (!more) return fail();
                if (*more) break;
                if (!r.end_array()) return fail();
            } else {
                auto next = r.next_key();
                if (!next) return fail();
                if (*next) {
                    if (!r.colon()) return fail();
                    key = std::move(**next);
                    break;
                }
                if (!r.end_object()) return fail();
            }
            open.pop_back();
        }
    }
}

// Wipes the strings of a parsed message, whichever way it is left.
struct WipedOnExit {
    nlohmann::json& value;
    ~WipedOnExit() { wipe_strings(value); }
};

}  // namespace

std::optional<Message> parse_message(std::string_view text, std::string_view token) {
    bool too_deep = false;
    std::optional<nlohmann::json> read = read_value(text, too_deep);
    bool unreadable = false;
    if (!read) {
        std::optional<std::string> mended = without_lone_surrogates(text);
        if (!mended) return std::nullopt;
        too_deep = false;
        read = read_value(*mended, too_deep);
        explicit_bzero(mended->data(), mended->capacity());
        unreadable = true;
    }
    if (!read) return std::nullopt;
    nlohmann::json& j = *read;
    WipedOnExit wiped{j};
    if (!j.is_object()) return std::nullopt;
    auto t = j.find("t");
    auto k = j.find("k");
    if (t == j.end() || !t->is_string() || !same_token(t->get_ref<const std::string&>(), token))
        return std::nullopt;
    if (k == j.end() || !k->is_string()) return std::nullopt;
    auto d = j.find("d");
    if (d == j.end() || !d->is_string() || d->get_ref<const std::string&>().empty()) return std::nullopt;
    const std::string& kind = k->get_ref<const std::string&>();
    Message m;
    m.unreadable = unreadable;
    m.document = d->get<std::string>();
    if (kind == "invoke") {
        auto cmd = j.find("cmd");
        if (cmd == j.end() || !cmd->is_string()) return std::nullopt;
        m.kind = Message::Kind::Invoke;
        m.command = cmd->get<std::string>();
        m.too_deep = too_deep;
        if (auto args = j.find("args"); args != j.end() && !too_deep) m.args = std::move(*args);
    } else if (kind == "listen" || kind == "unlisten") {
        auto ev = j.find("event");
        auto id = j.find("id");
        if (ev == j.end() || !ev->is_string() || id == j.end()) return std::nullopt;
        auto n = listener_id(*id);
        if (!n) return std::nullopt;
        m.kind = kind == "listen" ? Message::Kind::Listen : Message::Kind::Unlisten;
        m.event = ev->get<std::string>();
        m.id = *n;
    } else if (kind == "pump") {
        m.kind = Message::Kind::Pump;
    } else if (kind == "window") {
        auto op = j.find("op");
        if (op == j.end() || !op->is_string()) return std::nullopt;
        m.kind = Message::Kind::Window;
        m.op = op->get<std::string>();
    } else if (kind == "key") {
        m.kind = Message::Kind::Key;
    } else {
        return std::nullopt;
    }
    return m;
}

bool is_json(std::string_view text) {
    // Outside strings, whose text the reader checks, only ASCII is JSON.
    json::Reader r(text);
    return r.skip_value() && r.finish();
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The length of UTF-8 sequence that starts with `lead` (1 for ASCII).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The size of `json` with every character beyond ASCII written as \uXXXX
// escapes (two for a character beyond U+FFFF).
std::size_t ascii_size(std::string_view json) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < json.size();) {
        std::size_t run = zuv::json::ascii_run(json, i);
        size += run;
        i += run;
        if (i == json.size()) break;
        std::size_t n = sequence_length(static_cast<unsigned char>(json[i]));
        size += n == 4 ? 12 : 6;
        i += n;
    }
    return size;
}

// Appends `json` with every character beyond ASCII escaped. Such characters
// lie only inside strings of well-formed JSON, where an escape means the
// same character, so the text keeps its value.
void append_ascii(std::string& out, std::string_view json) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&out](std::uint32_t unit) {
        const char text[6] = {
            '\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
            kHex[unit & 15]};
        out.append(text, sizeof text);
    };
    for (std::size_t i = 0; i < json.size();) {
        std::size_t run = zuv::json::ascii_run(json, i);
        out.append(json.substr(i, run));
        i += run;
        if (i == json.size()) break;
        auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(json[i + k]) & 0x3F; };
        const auto lead = static_cast<unsigned char>(json[i]);
        const std::size_t n = sequence_length(lead);
        if (i + n > json.size()) break;  // cut short: not from well-formed JSON
        std::uint32_t c = n == 2   ? (lead & 0x1Fu) << 6 | byte(1)
                          : n == 3 ? (lead & 0x0Fu) << 12 | byte(1) << 6 | byte(2)
                                   : (lead & 0x07u) << 18 | byte(1) << 12 | byte(2) << 6 | byte(3);
        if (c >= 0x10000) {
            c -= 0x10000;
            escape(0xD800 + (c >> 10));
            escape(0xDC00 + (c & 0x3FF));
        } else {
            escape(c);
        }
        i += n;
    }
}

// `head`, `json` and "}" in a buffer of exactly their size: the JSON may
// carry a secret, and no copy of it is made on the way. The envelope is
// ASCII: the engine hands such a text to the page as one byte a character,
// where text with other characters travels as two bytes a character, which
// makes a long reply (the vault's list) take far longer to reach the page.
std::string envelope(std::string_view head, std::string_view json) {
    std::string out;
    out.reserve(head.size() + ascii_size(json) + 1);
    out.append(head);
    append_ascii(out, json);
    out.push_back('}');
    return out;
}

}  // namespace

std::string resolved(std::string_view json) { return envelope("{\"ok\":", json); }

std::string rejected(std::string_view json) { return envelope("{\"err\":", json); }

std::string refused(const Refusal& refusal) { return rejected(json_string(refusal.text)); }

std::string delivery_batch(const std::vector<Delivery>& batch) {
    std::string out = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) out += ',';
        out += "{\"event\":" + json_string(batch[i].event) + ",\"id\":" + std::to_string(batch[i].id) +
               ",\"payload\":" + batch[i].payload + "}";
    }
    return out + "]";
}

void wipe_strings(nlohmann::json& value) {
    std::vector<nlohmann::json*> stack{&value};
    while (!stack.empty()) {
        nlohmann::json* v = stack.back();
        stack.pop_back();
        if (v->is_string()) {
            auto& s = v->get_ref<std::string&>();
            explicit_bzero(s.data(), s.size());
        } else if (v->is_structured()) {
            for (auto& child : *v) stack.push_back(&child);
        }
    }
}

}  // namespace zuv::shell
