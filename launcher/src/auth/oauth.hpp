// A small OAuth 2.0 client for public clients over the program's HTTP client:
// the device authorisation grant (RFC 8628) and the refresh-token grant
// (RFC 6749 section 6). The client id travels as the form field "client_id";
// there is no secret.
//
//   OAuthClient oauth(client_id, device_url, token_url);
//   auto device = co_await oauth.request_device_code(http, scope);
//   auto tokens = co_await oauth.poll_device_token(http, *device, polling);
//
// Error replies ("error", "error_description", "error_uri") become
// `OAuthError` module errors whose text is the code and the description;
// other failures are the HTTP client's errors. No token or code ever goes
// into an error text.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "auth/request_limits.hpp"
#include "http/client.hpp"

namespace launcher::auth::oauth {

// The standard error codes of RFC 6749 section 5.2 and RFC 8628 section 3.5.
enum class OAuthError {
  InvalidRequest,
  InvalidClient,
  InvalidGrant,
  UnauthorizedClient,
  UnsupportedGrantType,
  InvalidScope,
  AuthorizationPending,
  SlowDown,
  AccessDenied,
  ExpiredToken,
  Other,  // a code outside the standard's list
};
std::string_view error_text(OAuthError error);
OAuthError error_from_code(std::string_view code);

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::uint64_t> interval;  // seconds
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// How polling waits (RFC 8628 section 3.5). Times are parameters so tests run quickly.
struct PollingOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};  // after polling starts
  std::chrono::milliseconds interval_unit{std::chrono::seconds(1)};  // one unit of the reply's "interval"
  std::chrono::milliseconds default_interval{std::chrono::seconds(5)};
  std::chrono::milliseconds slow_down_step{std::chrono::seconds(5)};
  std::chrono::milliseconds max_lost_reply_interval{std::chrono::seconds(10)};
};

// The wait after a reply that never arrived: twice the current interval but
// at most `max_lost`; never shorter than the current interval (a server that
// asked to slow down keeps its interval).
std::chrono::milliseconds interval_after_lost_reply(std::chrono::milliseconds current, std::chrono::milliseconds max_lost);

// "otc=<code>" appended to the query of `verification_uri` (before a fragment).
// Fails when the address is not an http(s) URL with a host.
shared::Result<std::string> link_with_code(std::string_view verification_uri, std::string_view user_code);

// Whether a link from a server reply may be opened: an https address, or
// (only when `allow_loopback_http`) an http address on a loopback host.
bool is_openable_link(std::string_view url, bool allow_loopback_http);

class OAuthClient {
 public:
  OAuthClient(std::string client_id, std::string device_authorization_url, std::string token_url,
              RequestLimits limits = {})
      : client_id_(std::move(client_id)),
        device_url_(std::move(device_authorization_url)),
        token_url_(std::move(token_url)),
        limits_(limits) {}

  const std::string& client_id() const { return client_id_; }

  asio::awaitable<shared::Result<DeviceAuthorization>> request_device_code(std::shared_ptr<shared::http::Client> http,
                                                                          std::string scope);
  // Polls until the user confirmed; the deadline gives `ExpiredToken`.
  asio::awaitable<shared::Result<TokenResponse>> poll_device_token(std::shared_ptr<shared::http::Client> http,
                                                                  DeviceAuthorization device, PollingOptions options);
  asio::awaitable<shared::Result<TokenResponse>> refresh(std::shared_ptr<shared::http::Client> http,
                                                         std::string refresh_token, std::string scope);

 private:
  asio::awaitable<shared::Result<shared::http::Response>> post(std::shared_ptr<shared::http::Client> http,
                                                               std::string url, shared::http::FormFields fields);
  std::string client_id_;
  std::string device_url_;
  std::string token_url_;
  RequestLimits limits_;  // of every request
};

}  // namespace launcher::auth::oauth
