#pragma once

// Passing a failed std::expected on: the one form every component uses.
//
//   ZUV_TRY(expr);              returns expr's error from the enclosing function
//   ZUV_TRY_ASSIGN(lhs, expr);  `lhs = *expr`, or returns expr's error
//
// Either takes a last argument that turns the error into the enclosing
// function's error type before it is returned: ZUV_TRY(expr, to_error) returns
// std::unexpected(to_error(error)). `expr` is evaluated once. ZUV_TRY_ASSIGN
// declares a variable named after its line, so one line holds one of it.
//
// It lives in zuv/json because that is the lowest component, the one every
// other component that passes errors on already builds on; it needs nothing
// of JSON.

#include <expected>
#include <utility>

#define ZUV_TRY(expr, ...)                                                                      \
    do {                                                                                        \
        if (auto zuv_try_result = (expr); !zuv_try_result)                                      \
            return std::unexpected(__VA_OPT__(__VA_ARGS__)(std::move(zuv_try_result).error())); \
    } while (0)

#define ZUV_TRY_ASSIGN(lhs, expr, ...) \
    ZUV_TRY_ASSIGN_IMPL(ZUV_TRY_CONCAT(zuv_try_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define ZUV_TRY_ASSIGN_IMPL(tmp, lhs, expr, ...)                                       \
    auto tmp = (expr);                                                                 \
    if (!tmp) return std::unexpected(__VA_OPT__(__VA_ARGS__)(std::move(tmp).error())); \
    lhs = std::move(*tmp)
#define ZUV_TRY_CONCAT(a, b) ZUV_TRY_CONCAT_INNER(a, b)
#define ZUV_TRY_CONCAT_INNER(a, b) a##b
