// The commands on the account, the session and the settings, and the two
// that serve the test modes. They orchestrate the client's flows: make a
// fresh server client, run one flow under the store lock, then install or
// change the session with the store lock released. The session lock and the
// store lock are never held together here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuv/client/app.hpp"
#include "zuv/client/flow.hpp"
#include "zuv/desktop/replies.hpp"

namespace zuv::desktop::commands {

template <class T>
using Result = std::expected<T, client::CommandError>;

inline constexpr std::string_view kNothingRemembered = "这台机器上没有记住密码 —— 请直接输密码登录";
inline constexpr std::string_view kRememberedReadBackFailed = "记下来了，但紧接着读不回来 —— 这不该发生";
// The flow's error text.
std::string remembered_login_failed(std::string_view reason);
// The store's error text.
std::string cannot_remember(std::string_view reason);

// The status record: the poll interval, whether unlocked (before the store
// lock), then under the store lock the metadata, the counts and the address.
Result<client::StatusDto> build_status(client::AppState& state);

Result<client::StatusDto> status(client::AppState& state);
Result<client::StatusDto> lock(client::AppState& state);
Result<client::StatusDto> set_server_url(client::AppState& state, std::string_view url);
Result<client::StatusDto> set_poll_interval(client::AppState& state, std::uint64_t seconds);
Result<client::StatusDto> register_(client::AppState& state, std::string_view login_name,
                                    std::string_view password, std::string_view recovery_code);
Result<client::StatusDto> login(client::AppState& state, std::string_view login_name,
                                std::string_view password);
Result<RememberedDto> remember_password(std::string_view login_name, std::string_view password);
Result<client::StatusDto> login_with_remembered(client::AppState& state);
bool forget_password();
std::optional<RememberedDto> remembered_login();
Result<client::PasswordChangeResult> change_password(client::AppState& state, std::string_view old_password,
                                                     std::string_view new_password);
Result<client::StatusDto> open_vault_with_recovery(client::AppState& state, std::string_view login_name,
                                                   std::string_view recovery_code);
Result<client::PasswordChangeResult> complete_recovery(client::AppState& state,
                                                       std::string_view new_password);
Result<std::string> regenerate_recovery(client::AppState& state);
std::string generate_recovery_code();
Result<std::vector<DeviceDto>> devices(client::AppState& state);
Result<void> revoke_device(client::AppState& state, std::int64_t device_id);

// "[selftest] " and the report as compact JSON, members sorted by key in
// byte order, non-ASCII as it is.
std::string self_test_line(const nlohmann::json& report);
// Writes that line to standard error.
void report_self_test(const nlohmann::json& report);

Result<std::optional<client::FlowPlan>> flow_test_plan();

}  // namespace zuv::desktop::commands
