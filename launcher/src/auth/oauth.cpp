// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/oauth.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include "json/json.hpp"

namespace launcher::auth::oauth {

namespace http = shared::http;
using shared::Result;

namespace {

// Only `error` is required, so a body without it does not parse as this type and `read_reply`
// falls back to the HTTP status.
struct ErrorReply {
  std::string error;
  std::optional<std::string> error_description;
  std::optional<std::string> error_uri;
};

// Both spellings of the verification address are optional here because either one will do;
// `request_device_code` fails when neither is present.
struct DeviceReply {
  std::string device_code;
  std::string user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_url;
  std::optional<std::uint64_t> interval;
};

// `token_type` must be present for the reply to parse, but `token_of` does not pass it on.
struct TokenReply {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
};

}  // namespace
}  // namespace launcher::auth::oauth

// The specialisations stand outside the anonymous namespace, in a scope that encloses
// `shared::json`, and before the first `read` of these types, which needs them.
template <>
struct shared::json::Record<launcher::auth::oauth::ErrorReply> {
  using R = launcher::auth::oauth::ErrorReply;
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields = std::tuple{required("error", &R::error), optional("error_description", &R::error_description),
                                            optional("error_uri", &R::error_uri)};
};
template <>
struct shared::json::Record<launcher::auth::oauth::DeviceReply> {
  using R = launcher::auth::oauth::DeviceReply;
  static constexpr std::string_view name = "DeviceAuthorizationResponse";
  static constexpr auto fields =
      std::tuple{required("device_code", &R::device_code), required("user_code", &R::user_code),
                 optional("verification_uri", &R::verification_uri), optional("verification_url", &R::verification_url),
                 optional("interval", &R::interval)};
};
template <>
struct shared::json::Record<launcher::auth::oauth::TokenReply> {
  using R = launcher::auth::oauth::TokenReply;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields = std::tuple{required("access_token", &R::access_token),
                                            required("token_type", &R::token_type),
                                            optional("refresh_token", &R::refresh_token)};
};

namespace launcher::auth::oauth {

// These strings are the codes as the server sends them, and `error_from_code` searches them too,
// so changing one also changes which replies are recognised.
std::string_view error_text(OAuthError error) {
  switch (error) {
    case OAuthError::InvalidRequest: return "invalid_request";
    case OAuthError::InvalidClient: return "invalid_client";
    case OAuthError::InvalidGrant: return "invalid_grant";
    case OAuthError::UnauthorizedClient: return "unauthorized_client";
    case OAuthError::UnsupportedGrantType: return "unsupported_grant_type";
    case OAuthError::InvalidScope: return "invalid_scope";
    case OAuthError::AuthorizationPending: return "authorization_pending";
    case OAuthError::SlowDown: return "slow_down";
    case OAuthError::AccessDenied: return "access_denied";
    case OAuthError::ExpiredToken: return "expired_token";
    case OAuthError::Other: return "unknown error code";
  }
  return "unknown error code";
}

// Tries each enumerator from 0 up to, but not including, `Other`. This needs `Other` to stay last
// and the values to have no gaps; a new code goes before it, with its own case in `error_text`.
// "slow_down" matches at i = 7; a code in other letter case gives `Other`.
OAuthError error_from_code(std::string_view code) {
  for (int i = 0; i < static_cast<int>(OAuthError::Other); ++i) {
    auto e = static_cast<OAuthError>(i);
    if (error_text(e) == code) return e;
  }
  return OAuthError::Other;
}

namespace {

// The enumerator lets callers branch on the error, while the text keeps the server's own code even
// when it maps to `Other`. The code "access_denied" with the description "no" ends in
// "access_denied: no".
shared::Error error_of(const ErrorReply& reply) {
  std::string text = "Server returned error response: " + reply.error;
  if (reply.error_description) text += ": " + *reply.error_description;
  return shared::Error::module(error_from_code(reply.error), std::move(text));
}

// A reply of the token or device endpoint: success body, or the error it names.
template <class T>
Result<T> read_reply(const http::Response& reply) {
  // A 2xx body that does not parse is returned as the JSON error; it is not tried as an error
  // reply.
  if (reply.status >= 200 && reply.status < 300) return shared::json::read<T>(reply.body);
  auto error = shared::json::read<ErrorReply>(reply.body);
  if (error) return shared::fail(error_of(*error));
  // The body named no OAuth error, for example an HTML page from a gateway, so the status is all
  // there is to report.
  return shared::fail(shared::Error::http_status(reply.status, reply.url));
}

// Takes the whole `Result` so that callers can hand over what `read_reply` returned; a failure
// passes through unchanged.
Result<TokenResponse> token_of(Result<TokenReply> reply) {
  if (!reply) return shared::fail(std::move(reply.error()));
  TokenResponse r;
  r.access_token = std::move(reply->access_token);
  r.refresh_token = std::move(reply->refresh_token);
  return r;
}

// The views point into the string given to `split_url` and must not outlive it. While `ok` is
// false the other fields may be empty or half filled.
struct UrlParts {
  std::string_view scheme, host;
  bool ok = false;
};

UrlParts split_url(std::string_view url) {
  UrlParts p;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return p;
  p.scheme = url.substr(0, colon);
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // With user information allowed, "localhost:x@other" would be cut at the first colon and read as
  // host "localhost", although a browser would connect to "other".
  if (authority.find('@') != std::string_view::npos) return p;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 address holds colons itself, so it ends at its bracket and not at the first colon.
    // The brackets stay part of the host, which is why `is_openable_link` compares with "[::1]".
    auto close = authority.find(']');
    if (close == std::string_view::npos) return p;
    p.host = authority.substr(0, close + 1);
  } else {
    p.host = authority.substr(0, authority.find(':'));
  }
  // Looks at the whole address, not only the host. The cast keeps bytes from 0x80 up from turning
  // negative where `char` is signed, which would make them count as control characters.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return p;
  }
  p.ok = !p.host.empty();
  return p;
}

// Only `a` is folded, so `b` must already be lower case.
bool lower_equal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

// The polling interval for a device authorisation reply's "interval" of
// `units`: at least one unit (0 would poll without a pause), and no more
// units than the deadline holds (a huge value would overflow).
std::chrono::milliseconds reply_interval(std::uint64_t units, const PollingOptions& options) {
  // A unit of zero would divide by zero on the next step.
  const auto unit = std::max(options.interval_unit, std::chrono::milliseconds(1));
  // More units than the deadline holds wait until the deadline all the same.
  const std::uint64_t most = static_cast<std::uint64_t>(options.deadline / unit) + 1;
  // With a 300 s deadline and a 1 s unit, `most` is 301: an interval of 0 waits 1 s, 5 waits 5 s
  // and 1000000 waits 301 s. The added one also keeps `most` at 1 or more when the deadline is
  // shorter than a unit, as `std::clamp` needs its bounds in order.
  return unit * static_cast<std::chrono::milliseconds::rep>(std::clamp<std::uint64_t>(units, 1, most));
}

}  // namespace

std::chrono::milliseconds interval_after_lost_reply(std::chrono::milliseconds current, std::chrono::milliseconds max_lost) {
  // With a limit of 10 s, 5 s becomes 10 s, 10 s stays, and 15 s (reached through slow_down) stays
  // 15 s instead of dropping to the limit.
  return std::max(current, std::min(current * 2, max_lost));
}

Result<std::string> link_with_code(std::string_view uri, std::string_view user_code) {
  auto parts = split_url(uri);
  if (!parts.ok || !(lower_equal(parts.scheme, "https") || lower_equal(parts.scheme, "http"))) {
    return shared::fail_text("invalid verification address");
  }
  // The fragment is split off first: a '?' behind '#' does not start a query, and a parameter
  // added behind '#' would never be sent to the server.
  auto hash = uri.find('#');
  std::string_view base = uri.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : uri.substr(hash);
  std::string link(base);
  auto query = base.find('?');
  // A path "/link" gets "?", "/link?x=1" gets "&", and "/link?" or "/link?x=1&" needs no
  // separator.
  if (query == std::string_view::npos) {
    link += '?';
  } else if (query + 1 < base.size() && base.back() != '&') {
    link += '&';
  }
  // Encoding keeps a character such as '&' or '#' in the code from ending the parameter early.
  link += http::form_urlencode({{"otc", std::string(user_code)}});
  link += fragment;
  return link;
}

bool is_openable_link(std::string_view url, bool allow_loopback_http) {
  auto parts = split_url(url);
  if (!parts.ok) return false;
  // An https link passes with any host; the flag and the host comparison below matter for http
  // alone.
  if (lower_equal(parts.scheme, "https")) return true;
  if (!allow_loopback_http || !lower_equal(parts.scheme, "http")) return false;
  return parts.host == "localhost" || parts.host == "[::1]" || parts.host.starts_with("127.");
}

// The client, address and fields are taken by value so that the coroutine frame owns them while
// the request is suspended.
asio::awaitable<Result<http::Response>> OAuthClient::post(std::shared_ptr<http::Client> client, std::string url,
                                                          http::FormFields fields) {
  http::RequestOptions options;
  // OAuth servers send their error codes with a 4xx status, so the reply has to come back with its
  // body for `read_reply` to tell "authorization_pending" from a real failure.
  options.raw_status = true;
  http::Header accept;
  accept.name = "Accept";
  accept.value = "application/json";
  options.headers.push_back(std::move(accept));
  co_return co_await client->post_form(std::move(url), fields, limits_.applied(std::move(options)));
}

asio::awaitable<Result<DeviceAuthorization>> OAuthClient::request_device_code(std::shared_ptr<http::Client> client,
                                                                             std::string scope) {
  http::FormFields fields;
  fields.emplace_back("scope", std::move(scope));
  fields.emplace_back("client_id", client_id_);
  fields.emplace_back("response_type", "device_code");
  auto reply = co_await post(client, device_url_, std::move(fields));
  if (!reply) co_return shared::fail(std::move(reply.error()));
  auto device = read_reply<DeviceReply>(*reply);
  if (!device) co_return shared::fail(std::move(device.error()));
  DeviceAuthorization d;
  d.device_code = std::move(device->device_code);
  d.user_code = std::move(device->user_code);
  if (device->verification_uri) {
    d.verification_uri = std::move(*device->verification_uri);
  } else if (device->verification_url) {
    d.verification_uri = std::move(*device->verification_url);
  } else {
    // Reported as a JSON error, like the absence of a required field, since the record itself
    // cannot express "one of two".
    co_return shared::fail(shared::Error::json("missing field `verification_uri`"));
  }
  // Passed on in the server's units; `poll_device_token` converts and bounds it.
  d.interval = device->interval;
  co_return d;
}

// Sends the first request at once and waits only between requests. A token or a final error ends
// the loop; a pending, slow_down or lost reply leads to another round.
asio::awaitable<Result<TokenResponse>> OAuthClient::poll_device_token(std::shared_ptr<http::Client> client,
                                                                     DeviceAuthorization device, PollingOptions options) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps a change of the system time from shortening or stretching the deadline.
  const auto deadline = Clock::now() + options.deadline;
  std::chrono::milliseconds interval = device.interval ? reply_interval(*device.interval, options) : options.default_interval;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Checked only before a request, so one already under way when the deadline passes is still
    // awaited and its token accepted.
    if (Clock::now() > deadline) {
      // The same error and text that `error_of` builds for a bare "expired_token" reply, so
      // callers handle both cases alike.
      co_return shared::fail(shared::Error::module(OAuthError::ExpiredToken,
                                                   "Server returned error response: expired_token"));
    }
    http::FormFields fields;
    fields.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    fields.emplace_back("device_code", device.device_code);
    fields.emplace_back("client_id", client_id_);
    auto reply = co_await post(client, token_url_, std::move(fields));
    if (!reply) {
      // Only errors of kind `Http` count as a lost reply and are polled again; other kinds end the
      // login.
      if (reply.error().kind() != shared::ErrorKind::Http) co_return shared::fail(std::move(reply.error()));
      interval = interval_after_lost_reply(interval, options.max_lost_reply_interval);
    } else {
      auto tokens = read_reply<TokenReply>(*reply);
      if (tokens) co_return token_of(std::move(tokens));
      if (tokens.error().is(OAuthError::SlowDown)) {
        // The longer interval stays for all later rounds, as RFC 8628 asks: from 5 s, two such
        // replies lead to 15 s.
        interval += options.slow_down_step;
      } else if (!tokens.error().is(OAuthError::AuthorizationPending)) {
        // Ends the polling for every other answer, including a body that does not parse and a bare
        // HTTP error status.
        co_return shared::fail(std::move(tokens.error()));
      }
    }
    // Never past the deadline: the check above then ends the polling.
    timer.expires_at(std::min(Clock::now() + interval, deadline));
    // With `use_awaitable`, a cancelled wait throws instead of giving a `Result`.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<TokenResponse>> OAuthClient::refresh(std::shared_ptr<http::Client> client,
                                                            std::string refresh_token, std::string scope) {
  http::FormFields fields;
  fields.emplace_back("grant_type", "refresh_token");
  fields.emplace_back("refresh_token", std::move(refresh_token));
  fields.emplace_back("scope", std::move(scope));
  fields.emplace_back("client_id", client_id_);
  auto reply = co_await post(client, token_url_, std::move(fields));
  if (!reply) co_return shared::fail(std::move(reply.error()));
  // `refresh_token` stays empty when the server sends no new one; RFC 6749 makes issuing one
  // optional.
  co_return token_of(read_reply<TokenReply>(*reply));
}

}  // namespace launcher::auth::oauth
