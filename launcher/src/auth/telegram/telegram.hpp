// The Telegram-bot back-end: a login service run by the instance server that
// identifies players through a Telegram bot.
//
//   GET  <base>/info           → {"bot_username": ..}
//   POST <base>/login/start    → {"intermediate_token": .., "code": ..}
//   open https://t.me/<bot>?start=<code> (also shown with its QR code)
//   POST <base>/login/poll {"intermediate_token": ..} → {"user": {"access_token": ..}}
//        (held open by the service until the player confirms; a poll that
//        times out before its reply head is sent again 1 s later)
//   GET  <base>/login/profile, "Authorization: Bearer <token>" → {"uuid": .., "username": ..}
//
// The base is used as given (a base ending in "/" gives a doubled "/"). One
// HTTP client serves every request of a provider, so the polls reuse their
// connection; it is made at the first request (the account list builds
// providers every frame only to ask for their names). The service hands out no refresh token: `refresh` asks for a
// new login.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/base.hpp"
#include "auth/request_limits.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "platform/desktop.hpp"

namespace launcher::auth::telegram {

enum class TelegramError { MissingAccessToken };
std::string_view error_text(TelegramError error);

struct BotInfo {
  std::string bot_username;
};

struct LoginStartResponse {
  std::string intermediate_token;
  std::string code;
};

struct TelegramSettings {
  std::string link_url;  // base of the bot deep links, with its "/"
  // A poll without a reply head within this time is sent again.
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(60)};
  // Of every other request; a poll's body has `limits.whole` after `poll_timeout`.
  RequestLimits limits;
  std::chrono::milliseconds poll_retry_wait{std::chrono::seconds(1)};
  // Opens the deep link; null: the link is only shown.
  std::shared_ptr<shared::platform::Opener> opener;
  // Deep links on a loopback http address may be opened (test builds); otherwise only https links are.
  bool allow_loopback_http = false;
  // The proxies every request of the back-end goes through (read at start-up).
  shared::http::ProxySettings proxies;

  static TelegramSettings from_build(std::shared_ptr<shared::platform::Opener> opener);
};

// The link base, the bot's user name and "?start=" with the code, both percent-encoded.
std::string deep_link(std::string_view link_url, std::string_view bot_username, std::string_view code);

class TGAuthProvider final : public AuthProvider {
 public:
  TGAuthProvider(std::string auth_base_url, TelegramSettings settings)
      : auth_base_url_(std::move(auth_base_url)), settings_(std::move(settings)) {}

  StepTask authenticate(std::shared_ptr<AuthMessageProvider> messages) override;
  StepTask refresh(std::string refresh_token) override;
  StepTask get_user_info(std::string access_token) override;
  std::optional<std::string> get_auth_url() const override { return auth_base_url_; }
  std::string get_name() const override { return "Telegram"; }

  // The bot's user name from "/info".
  asio::awaitable<shared::Result<std::string>> get_bot_name();

 private:
  asio::awaitable<shared::Result<std::string>> poll(std::shared_ptr<shared::http::Client> client,
                                                    std::string intermediate_token);
  // The provider's client, made at the first call. The login loop calls one
  // operation at a time, so no lock is needed.
  shared::Result<std::shared_ptr<shared::http::Client>> client();
  std::string auth_base_url_;
  TelegramSettings settings_;
  std::shared_ptr<shared::http::Client> client_;
};

}  // namespace launcher::auth::telegram

template <>
struct shared::json::Record<launcher::auth::telegram::BotInfo> {
  using T = launcher::auth::telegram::BotInfo;
  static constexpr std::string_view name = "BotInfo";
  static constexpr auto fields = std::tuple{required("bot_username", &T::bot_username)};
};

template <>
struct shared::json::Record<launcher::auth::telegram::LoginStartResponse> {
  using T = launcher::auth::telegram::LoginStartResponse;
  static constexpr std::string_view name = "LoginStartResponse";
  static constexpr auto fields = std::tuple{required("intermediate_token", &T::intermediate_token),
                                            required("code", &T::code)};
};
