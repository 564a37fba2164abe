// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/elyby/elyby.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "auth/auth_flow.hpp"
#include "auth/elyby/loopback_http.hpp"
#include "build_settings.hpp"
#include "http/client.hpp"
#include "json/value.hpp"

namespace launcher::auth::elyby {

namespace http = shared::http;
using asio::ip::tcp;
using loopback_http::HttpRequest;
using loopback_http::HttpResponse;
using shared::Error;
using shared::Result;

std::string_view error_text(AuthError error) {
  switch (error) {
    case AuthError::InvalidCode: return "Invalid code";
    case AuthError::InvalidTokenType: return "Invalid token type";
    case AuthError::MissingAccessToken: return "Missing access token";
    case AuthError::RequestError: return "Request error";
    case AuthError::AuthTimeout: return "Timeout during authentication";
    case AuthError::MissingQueryString: return "Missing query string";
  }
  return "Request error";
}

ElyBySettings ElyBySettings::from_build(std::shared_ptr<shared::platform::Opener> opener) {
  ElyBySettings s;
  s.account_url = std::string(build_config::elyby_account_url);
  s.site_url = std::string(build_config::elyby_site_url);
  s.app_name = std::string(build_config::display_name);
  s.opener = std::move(opener);
  return s;
}

namespace {

// RFC 3986 percent-encoding: everything but A-Z a-z 0-9 "-._~".
std::string encode(std::string_view text) { return http::percent_encode(text); }

Error module_error(AuthError error) { return Error::module(error); }

HttpResponse text_answer(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

HttpResponse success_redirect(const ElyBySettings& settings) {
  HttpResponse response;
  response.status = 302;
  http::Header location;
  location.name = "Location";
  location.value = settings.success_url() + "?appName=" + encode(settings.app_name);
  response.headers.push_back(std::move(location));
  return response;
}

// The one pair named `name`, when there is exactly one.
std::optional<std::string> single_value(const http::FormFields& pairs, std::string_view name, int& count) {
  std::optional<std::string> found;
  count = 0;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    ++count;
    found = value;
  }
  if (count != 1) return std::nullopt;
  return found;
}

void rethrow_if_cancelled(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

// What serving one connection came to.
enum class Served {
  Nothing,   // closed before sending a request
  NotOurs,   // a request for another path or method, answered 404
  Answered,  // a redirect, answered; its outcome is in the result slot
};

asio::awaitable<Result<Served>> serve_connection(tcp::socket& socket, const RedirectContext& context,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::optional<TokenResult>& result) {
  // The wait for the redirect also bounds a connection that sends nothing.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (loopback_http::read_request(socket) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return shared::fail(module_error(AuthError::AuthTimeout));
  auto request = std::move(std::get<0>(first));
  if (!request) co_return shared::fail(std::move(request.error()));
  if (!*request) co_return Served::Nothing;
  const HttpRequest& r = **request;
  if (r.method != "GET" || r.path() != "/") {
    // A browser's icon request or a port probe: answered, and the login goes on whatever the write does.
    auto written = co_await loopback_http::write_response(socket, text_answer(404, "Not found"));
    (void)written;
    co_return Served::NotOurs;
  }
  auto response = co_await handle_request(r, context, result);
  if (!response) co_return shared::fail(std::move(response.error()));
  auto written = co_await loopback_http::write_response(socket, *response);
  if (!written) co_return shared::fail(std::move(written.error()));
  co_return Served::Answered;
}

// The next connection, or `AuthTimeout` at `deadline`.
asio::awaitable<Result<tcp::socket>> accept_until(tcp::acceptor& acceptor, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return shared::fail(module_error(AuthError::AuthTimeout));
  auto& [ec, socket] = std::get<0>(first);
  rethrow_if_cancelled(ec);
  if (ec) co_return shared::fail(Error::system(ec));
  co_return std::move(socket);
}

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return shared::fail(Error::system(ec));
  return acceptor;
}

}  // namespace

std::string authorization_url(const ElyBySettings& settings, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state) {
  return settings.authorize_url() + "?client_id=" + encode(client_id) + "&redirect_uri=" + encode(redirect_uri) +
         "&response_type=code&scope=account_info%20minecraft_server_session&prompt=select_account&state=" +
         encode(state);
}

Result<std::string> random_state() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return shared::fail_text("Failed to get random bytes for the sign-in state");
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

asio::awaitable<Result<std::string>> exchange_code(std::string token_url, std::string client_id,
                                                   std::string client_secret, std::string redirect_uri,
                                                   std::string code, http::ProxySettings proxies) {
  auto client = http::Client::create({.proxies = std::move(proxies)});
  if (!client) co_return shared::fail(std::move(client.error()));
  const http::FormFields fields = {{"client_id", std::move(client_id)},
                                   {"client_secret", std::move(client_secret)},
                                   {"redirect_uri", std::move(redirect_uri)},
                                   {"grant_type", "authorization_code"},
                                   {"code", std::move(code)}};
  http::RequestOptions options;
  options.raw_status = true;
  auto reply = co_await (*client)->post_form(token_url, fields, std::move(options));
  if (!reply) co_return shared::fail(std::move(reply.error()));
  // A server failure is a failure even when its body looks like a token.
  if (reply->status >= 500) co_return shared::fail(Error::http_status(reply->status, token_url));
  auto value = shared::json::parse(reply->body);
  if (!value) co_return shared::fail(std::move(value.error()));
  if (reply->status != 200 && value->is_object()) {
    const auto* error = value->find("error");
    if (error && error->is_string() && error->as_string() == "invalid_request") {
      co_return shared::fail(module_error(AuthError::InvalidCode));
    }
  }
  const shared::json::Value* type = value->is_object() ? value->find("token_type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "Bearer") {
    co_return shared::fail(module_error(AuthError::InvalidTokenType));
  }
  const auto* token = value->find("access_token");
  if (!token || !token->is_string()) co_return shared::fail(module_error(AuthError::MissingAccessToken));
  co_return token->as_string();
}

asio::awaitable<Result<HttpResponse>> handle_request(const HttpRequest& request, RedirectContext context,
                                                     std::optional<TokenResult>& result) {
  const auto query = request.query();
  if (!query) co_return shared::fail(module_error(AuthError::MissingQueryString));
  const auto pairs = loopback_http::parse_query(*query);

  // Only the browser this login sent to the service carries its state.
  int states = 0;
  const auto state = single_value(pairs, "state", states);
  if (!state || *state != context.state) {
    TokenResult refused;
    refused.kind = TokenResult::Kind::InvalidCode;
    result = std::move(refused);
    co_return text_answer(400, "Invalid code");
  }

  int codes = 0;
  auto code = single_value(pairs, "code", codes);
  if (codes == 0) co_return shared::fail(Error::text("missing field `code` in the redirect query"));
  if (codes > 1) co_return shared::fail(Error::text("duplicate field `code` in the redirect query"));

  auto token = co_await exchange_code(context.settings->token_url(), context.client_id, context.client_secret,
                                      context.redirect_uri, std::move(*code), context.settings->proxies);
  TokenResult outcome;
  HttpResponse answer;
  if (token) {
    outcome.kind = TokenResult::Kind::Token;
    outcome.token = std::move(*token);
    answer = success_redirect(*context.settings);
  } else if (token.error().is(AuthError::InvalidCode)) {
    outcome.kind = TokenResult::Kind::InvalidCode;
    answer = text_answer(400, "Invalid code");
  } else {
    outcome.kind = TokenResult::Kind::Error;
    outcome.error = std::move(token.error());
    answer = text_answer(500, "Internal server error");
  }
  result = std::move(outcome);
  co_return answer;
}

StepTask ElyByAuthProvider::authenticate(std::shared_ptr<AuthMessageProvider> messages) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_loopback(executor);
  if (!acceptor) co_return shared::fail(std::move(acceptor.error()));
  std::error_code ec;
  const auto endpoint = acceptor->local_endpoint(ec);
  if (ec) co_return shared::fail(Error::system(ec));
  auto state = random_state();
  if (!state) co_return shared::fail(std::move(state.error()));

  RedirectContext context;
  context.client_id = client_id_;
  context.client_secret = client_secret_;
  context.redirect_uri = fmt::format("http://localhost:{}/", endpoint.port());
  context.state = std::move(*state);
  context.settings = &settings_;

  const std::string url = authorization_url(settings_, client_id_, context.redirect_uri, context.state);
  if (settings_.opener) settings_.opener->open(url);
  lang::LangMessage::AuthMessage auth_message(url);
  lang::LangMessage message(std::move(auth_message));
  co_await messages->set_message(std::move(message));

  auto deadline = std::chrono::steady_clock::now() + settings_.redirect_wait;
  for (;;) {
    auto socket = co_await accept_until(*acceptor, deadline);
    if (!socket) co_return shared::fail(std::move(socket.error()));
    std::optional<TokenResult> result;
    auto served = co_await serve_connection(*socket, context, deadline, result);
    if (!served) co_return shared::fail(std::move(served.error()));
    if (*served == Served::NotOurs) continue;
    if (*served == Served::Nothing || !result) co_return shared::fail(module_error(AuthError::RequestError));
    switch (result->kind) {
      case TokenResult::Kind::Token: {
        AuthResultData data(std::move(result->token), std::nullopt);
        co_return AuthStep::have_tokens(std::move(data));
      }
      case TokenResult::Kind::InvalidCode:
        deadline = std::chrono::steady_clock::now() + settings_.redirect_wait;
        break;
      case TokenResult::Kind::Error: co_return shared::fail(std::move(*result->error));
    }
  }
}

StepTask ElyByAuthProvider::refresh(std::string) { co_return AuthStep::need_authenticate(); }

StepTask ElyByAuthProvider::get_user_info(std::string access_token) {
  auto client = http::Client::create({.proxies = settings_.proxies});
  if (!client) co_return shared::fail(std::move(client.error()));
  co_return co_await user_info_step(**client, settings_.info_url(), std::move(access_token));
}

}  // namespace launcher::auth::elyby
