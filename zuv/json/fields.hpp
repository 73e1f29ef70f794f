// Reading a record straight into its members.
//
// `read_fields(r, "struct Name", fields, a, b, c)` reads a record whose
// fields, in declaration order, are the members `a`, `b`, `c`, each typed by
// its C++ type: text, signed 64-bit integer, flag, a list of records, or an
// optional record (null or absent gives nothing). Records are any type with
// a `static Result<T> read(Reader&)`. A member keeps its initial value when
// its optional field is absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/json/reader.hpp"
#include "zuv/json/try.hpp"

namespace zuv::json {

Result<void> read_into(Reader& r, std::string& slot);
Result<void> read_into(Reader& r, std::int64_t& slot);
Result<void> read_into(Reader& r, bool& slot);

template <class T>
Result<void> read_into(Reader& r, std::vector<T>& slot) {
    ZUV_TRY_ASSIGN(slot, read_list<T>(r, [](Reader& rr) { return T::read(rr); }));
    return {};
}

template <class T>
Result<void> read_into(Reader& r, std::optional<T>& slot) {
    ZUV_TRY_ASSIGN(const bool null, r.read_null_if_present());
    if (null) {
        slot.reset();
        return {};
    }
    ZUV_TRY_ASSIGN(slot, T::read(r));
    return {};
}

// How many values the array form of a record must hold.
enum class ArrayForm {
    // Every field, optional ones included (a null stands for "absent").
    AllFields,
    // The values may stop before the first optional field; the rest keep
    // their defaults.
    UpToOptional,
};

template <ArrayForm form = ArrayForm::AllFields, std::size_t N, class... Slots>
Result<void> read_fields(Reader& r, std::string_view name, const std::array<Field, N>& fields,
                         Slots&... slots) {
    static_assert(sizeof...(Slots) == N);
    auto read_field = [&](std::size_t index) -> Result<void> {
        Result<void> out;
        std::size_t i = 0;
        // Reads the member whose position is `index`.
        ((i++ == index ? (out = read_into(r, slots), 0) : 0), ...);
        return out;
    };

    if constexpr (form == ArrayForm::UpToOptional) {
        ZUV_TRY_ASSIGN(const Kind kind, r.peek_kind());
        if (kind == Kind::Array) {
            ZUV_TRY(r.begin_array(name));
            for (std::size_t i = 0; i < N; ++i) {
                ZUV_TRY_ASSIGN(const bool more, r.next_element());
                if (!more) {
                    ZUV_TRY(r.end_array());
                    if (fields[i].required) return std::unexpected(detail::invalid_length(r, i, name, N));
                    return {};
                }
                ZUV_TRY(read_field(i));
            }
            ZUV_TRY(r.end_array());
            return {};
        }
    }

    ZUV_TRY(read_record(r, name, fields, read_field));
    return {};
}

// Reads a whole document holding one record of type T.
template <class T>
Result<T> read_whole(std::string_view body) {
    return read_document<T>(body, [](Reader& r) { return T::read(r); });
}

}  // namespace zuv::json
