// The Ely.by back-end: the OAuth 2.0 authorisation-code grant (RFC 6749
// section 4.1) with a loopback redirect.
//
// `authenticate` opens the service's authorisation page in the browser and,
// for the time of the login, listens on 127.0.0.1 on a port the system
// chooses. The browser comes back to "http://localhost:<port>/?code=..&state=..".
// It holds the same port on ::1 as well where the system has IPv6 loopback
// (the login fails when it cannot). The login serves its connections side by
// side on a strand of its own (a browser's idle spare connection holds
// nothing back; one that brings no request within `request_wait` is closed,
// and when 16 are open a newcomer takes the place of the oldest that has sent
// no complete request), one request each, no keep-alive. Only a redirect with
// the login's state counts; once one has arrived, the wait for the browser no
// longer ends the login:
//
//   token                 → 302 to the success page, the login has its token
//   code refused          → 400 "Invalid code", the wait for a redirect starts again
//   other failure         → 500 "Internal server error", the login ends with it
//   no code, or two       → no answer, the login ends with it (access refused)
//
// Anything else is answered and changes nothing (the wait is not renewed):
// no query, a wrong or missing state → 400 "Invalid code"; a malformed
// request → 400; another path or method → 404; a connection closed without
// a request → nothing.
//
// The service hands out no refresh token: `refresh` asks for a new login.
// Every request builds its own HTTP client. The client secret travels only
// in the token request; no code, token or secret goes into an error or the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/base.hpp"
#include "auth/request_limits.hpp"
#include "http/client.hpp"
#include "platform/desktop.hpp"

namespace launcher::auth::loopback_http {
struct HttpRequest;
struct HttpResponse;
}  // namespace launcher::auth::loopback_http

namespace launcher::auth::elyby {

enum class AuthError { InvalidCode, InvalidTokenType, MissingAccessToken, RequestError, AuthTimeout, MissingQueryString };
std::string_view error_text(AuthError error);

// Where the back-end signs in. Times are parameters so tests run quickly.
struct ElyBySettings {
  std::string account_url;  // scheme and host, no trailing "/"
  std::string site_url;     // the site root with its "/": the authentication server of the game
  std::string app_name;     // the launcher's display name, shown by the success page
  // How long the login waits for the browser to come back; each code the
  // service refuses starts a new wait.
  std::chrono::milliseconds redirect_wait{std::chrono::seconds(120)};
  // How long one connection to the listener may take to bring its request.
  std::chrono::milliseconds request_wait{std::chrono::seconds(10)};
  // The listener's port; 0: a free one the system chooses.
  std::uint16_t port = 0;
  RequestLimits limits;  // of the token and account-information requests
  // Opens the authorisation page in the browser; null: the link is only shown.
  std::shared_ptr<shared::platform::Opener> opener;
  // The proxies every request of the back-end goes through (read at start-up).
  shared::http::ProxySettings proxies;

  static ElyBySettings from_build(std::shared_ptr<shared::platform::Opener> opener);

  std::string authorize_url() const { return account_url + "/oauth2/v1"; }
  std::string token_url() const { return account_url + "/api/oauth2/v1/token"; }
  std::string info_url() const { return account_url + "/api/account/v1/info"; }
  std::string success_url() const { return account_url + "/oauth2/code/success"; }
};

// What one login needs to answer a redirect.
struct RedirectContext {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;  // "http://localhost:<port>/"
  std::string state;         // the random value sent in the authorisation address
  const ElyBySettings* settings = nullptr;
};

// The outcome of one handled redirect, for the waiting login.
struct TokenResult {
  enum class Kind { Token, InvalidCode, Error };
  Kind kind = Kind::InvalidCode;
  std::string token;                   // Token
  std::optional<shared::Error> error;  // Error
};

// The authorisation address: the page with client_id, redirect_uri,
// response_type=code, scope "account_info minecraft_server_session",
// prompt=select_account and state, every value percent-encoded.
std::string authorization_url(const ElyBySettings& settings, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state);

// 32 random hexadecimal digits.
shared::Result<std::string> random_state();

// The token for an authorisation code. A refused code (a status other than
// 200 with "error": "invalid_request") is `AuthError::InvalidCode`; a status
// of 500 or more is the HTTP client's status error.
asio::awaitable<shared::Result<std::string>> exchange_code(std::string token_url, std::string client_id,
                                                           std::string client_secret, std::string redirect_uri,
                                                           std::string code, RequestLimits limits = {},
                                                           shared::http::ProxySettings proxies = {});

// Answers one redirect to the listener's root ("GET /?..."). Without a query
// or the login's state: 400 "Invalid code" and `result` left empty. Fails,
// leaving `result` empty, when the query with the login's state holds no or
// two codes: the connection is then closed without an answer. `on_exchange`
// (if any) is called when the code of a redirect with the login's state goes
// to the token endpoint.
asio::awaitable<shared::Result<loopback_http::HttpResponse>> handle_request(const loopback_http::HttpRequest& request,
                                                                            RedirectContext context,
                                                                            std::optional<TokenResult>& result,
                                                                            std::function<void()> on_exchange = {});

class ElyByAuthProvider final : public AuthProvider {
 public:
  ElyByAuthProvider(std::string client_id, std::string client_secret, ElyBySettings settings)
      : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)), settings_(std::move(settings)) {}

  StepTask authenticate(std::shared_ptr<AuthMessageProvider> messages) override;
  StepTask refresh(std::string refresh_token) override;
  StepTask get_user_info(std::string access_token) override;
  std::optional<std::string> get_auth_url() const override { return settings_.site_url; }
  std::string get_name() const override { return "Ely.by"; }

 private:
  std::string client_id_;
  std::string client_secret_;
  ElyBySettings settings_;
};

}  // namespace launcher::auth::elyby
