// The Microsoft back-end: a device-code sign-in (RFC 8628) against the
// Microsoft identity platform, renewal with the refresh-token grant, the
// Xbox Live exchange (xbox.hpp) to a game-services token, and the game profile.
//
// The account keeps the game-services access token and the Microsoft refresh
// token. Every operation builds the HTTP clients it needs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/base.hpp"
#include "auth/microsoft/xbox.hpp"
#include "auth/oauth.hpp"
#include "http/client.hpp"
#include "platform/desktop.hpp"

namespace launcher::auth::microsoft {

enum class AuthError { AuthTimeout };
std::string_view error_text(AuthError error);

struct MinecraftProfileResponse {
  std::string id;
  std::string name;
};

// Where the back-end signs in, and how it polls.
struct MicrosoftSettings {
  std::string client_id;
  std::string login_url;  // base of "/oauth20_connect.srf" and "/oauth20_token.srf"
  XboxEndpoints xbox;
  oauth::PollingOptions polling;
  RequestLimits limits;  // of every request
  // Opens the sign-in link in the browser; null: the link is only shown.
  std::shared_ptr<shared::platform::Opener> opener;
  // Links on a loopback http address may be opened (test builds).
  bool allow_loopback_http = false;
  // The proxies every request of the back-end goes through (read at start-up).
  shared::http::ProxySettings proxies;

  static MicrosoftSettings from_build(std::shared_ptr<shared::platform::Opener> opener);
};

// "service::<user-authentication host>::MBI_SSL".
std::string scope(const MicrosoftSettings& settings);
oauth::OAuthClient get_oauth_client(const MicrosoftSettings& settings);

class MicrosoftAuthProvider final : public AuthProvider {
 public:
  explicit MicrosoftAuthProvider(MicrosoftSettings settings) : settings_(std::move(settings)) {}

  StepTask authenticate(std::shared_ptr<AuthMessageProvider> messages) override;
  StepTask refresh(std::string refresh_token) override;
  StepTask get_user_info(std::string access_token) override;
  std::optional<std::string> get_auth_url() const override { return std::nullopt; }
  std::string get_name() const override { return "Microsoft"; }
  // A game token lives a day and is taken until its end: a stored one gets
  // a fresh one first, whose life is then known.
  bool renews_stored_tokens() const override { return true; }

  // Steps 1 to 8 of the sign-in: the Microsoft access token and refresh token.
  asio::awaitable<shared::Result<oauth::TokenResponse>> get_ms_token(std::shared_ptr<AuthMessageProvider> messages);

 private:
  asio::awaitable<shared::Result<AuthStep>> exchange(oauth::TokenResponse tokens);
  MicrosoftSettings settings_;
};

}  // namespace launcher::auth::microsoft

template <>
struct shared::json::Record<launcher::auth::microsoft::MinecraftProfileResponse> {
  using R = launcher::auth::microsoft::MinecraftProfileResponse;
  static constexpr std::string_view name = "MinecraftProfileResponse";
  static constexpr auto fields = std::tuple{required("id", &R::id), required("name", &R::name)};
};
