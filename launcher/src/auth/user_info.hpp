// The two account records: a player's identity and one stored account.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "error.hpp"
#include "json/json.hpp"

namespace launcher::auth {

// The identity of a player account.
struct UserInfo {
  std::string uuid;      // as the back-end delivers it (offline: hyphenated lower case)
  std::string username;  // the player name

  UserInfo() = default;
  UserInfo(std::string uuid, std::string username) : uuid(std::move(uuid)), username(std::move(username)) {}
  bool operator==(const UserInfo&) const = default;

  // Reads any JSON object holding the string members "uuid" and "username"
  // (other members skipped): auth_data.json entries and the identity replies
  // of the Ely.by and Telegram-bot services.
  static shared::Result<UserInfo> deserialize(std::string_view json);
};

// One stored account. Copies are deep: every hand-out of the store is one.
struct AuthData {
  std::string access_token;                 // handed to the game
  std::optional<std::string> refresh_token;  // only for back-ends that can refresh
  UserInfo user_info;

  AuthData() = default;
  AuthData(std::string access_token, std::optional<std::string> refresh_token, UserInfo user_info)
      : access_token(std::move(access_token)), refresh_token(std::move(refresh_token)), user_info(std::move(user_info)) {}
  bool operator==(const AuthData&) const = default;

  AuthData clone() const { return *this; }
};

}  // namespace launcher::auth

template <>
struct shared::json::Record<launcher::auth::UserInfo> {
  using T = launcher::auth::UserInfo;
  static constexpr std::string_view name = "UserInfo";
  static constexpr auto fields = std::tuple{required("uuid", &T::uuid), required("username", &T::username)};
};

template <>
struct shared::json::Record<launcher::auth::AuthData> {
  using T = launcher::auth::AuthData;
  static constexpr std::string_view name = "AuthData";
  static constexpr auto fields = std::tuple{required("access_token", &T::access_token),
                                            optional("refresh_token", &T::refresh_token),
                                            required("user_info", &T::user_info)};
};
