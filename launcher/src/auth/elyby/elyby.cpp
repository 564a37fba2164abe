// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/elyby/elyby.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <deque>
#include <list>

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

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Connections served at once; more are closed as they come.
constexpr std::size_t kMaxConnections = 16;

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return shared::fail(Error::system(ec));
  return acceptor;
}


// What the connections of one login share with it, on the login's strand.
// Each connection holds it, so it lasts until the last of them has seen
// the end of the login.
struct Listening {
  Listening(tcp::acceptor acceptor, const asio::any_io_executor& strand)
      : acceptor(std::move(acceptor)), wake(strand), stop(strand) {
    wake.expires_at(asio::steady_timer::time_point::max());
    stop.expires_at(asio::steady_timer::time_point::max());
  }

  tcp::acceptor acceptor;
  ElyBySettings settings;
  RedirectContext context;  // `context.settings` points at `settings`
  // Outcomes of redirects that carried the login's state, oldest first.
  std::deque<TokenResult> outcomes;
  // Signals: set to a time long past, which ends the waits already started
  // and every wait started later (a wait may start after the signal, as the
  // operators that combine waits start them in handlers of their own).
  asio::steady_timer wake;  // an outcome arrived
  asio::steady_timer stop;  // the login ended
  std::list<std::shared_ptr<tcp::socket>> open;  // connections being served
  bool ended = false;

  static void raise(asio::steady_timer& signal) { signal.expires_at(asio::steady_timer::time_point()); }

  void add(TokenResult outcome) {
    outcomes.push_back(std::move(outcome));
    raise(wake);
  }
  // Closes the listener and every connection; runs once, when the login ends.
  void end() {
    ended = true;
    raise(stop);
    std::error_code ignored;
    acceptor.close(ignored);
    for (const auto& socket : open) socket->close(ignored);
  }
};

TokenResult failed(Error error) {
  TokenResult outcome;
  outcome.kind = TokenResult::Kind::Error;
  outcome.error = std::move(error);
  return outcome;
}

// Answers one connection. Only a redirect with the login's state adds an
// outcome; anything else is answered and forgotten.
asio::awaitable<void> serve_connection(std::shared_ptr<Listening> l, std::shared_ptr<tcp::socket> socket) {
  using namespace asio::experimental::awaitable_operators;
  l->open.push_front(socket);
  struct Forget {
    Listening& l;
    std::list<std::shared_ptr<tcp::socket>>::iterator at;
    ~Forget() { l.open.erase(at); }
  } forget{*l, l->open.begin()};

  // An idle connection (a browser's spare one, a probe) is closed after a while; others are served meanwhile.
  asio::steady_timer limit(socket->get_executor(), l->settings.request_wait);
  auto read = co_await (loopback_http::read_request(*socket) || l->stop.async_wait(kTuple) ||
                        limit.async_wait(kTuple));
  if (read.index() != 0 || l->ended) co_return;
  auto request = std::move(std::get<0>(read));
  if (!request) {
    // Malformed or too large; an I/O failure gets the same answer, which may not arrive.
    (void)co_await loopback_http::write_response(*socket, text_answer(400, "Bad request"));
    co_return;
  }
  if (!*request) co_return;  // closed before sending a request
  const HttpRequest& r = **request;
  if (r.method != "GET" || r.path() != "/") {
    // A browser's icon request or a port probe.
    (void)co_await loopback_http::write_response(*socket, text_answer(404, "Not found"));
    co_return;
  }
  std::optional<TokenResult> result;
  auto handled = co_await (handle_request(r, l->context, result) || l->stop.async_wait(kTuple));
  if (handled.index() != 0 || l->ended) co_return;
  auto response = std::move(std::get<0>(handled));
  if (!response) {
    // Our state without a usable code (the player refused access): the login ends, the browser gets no answer.
    l->add(failed(std::move(response.error())));
    co_return;
  }
  auto written = co_await (loopback_http::write_response(*socket, *response) || l->stop.async_wait(kTuple));
  if (written.index() != 0 || l->ended || !result) co_return;
  auto& write = std::get<0>(written);
  // The token counts only once the browser has been told.
  if (!write) {
    l->add(failed(std::move(write.error())));
    co_return;
  }
  l->add(std::move(*result));
}

// Accepts connections until the listener is closed and serves each in a
// coroutine of its own, side by side.
asio::awaitable<void> accept_connections(std::shared_ptr<Listening> l) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await l->acceptor.async_accept(kTuple);
    if (l->ended) co_return;
    if (ec) {
      l->add(failed(Error::system(ec)));
      co_return;
    }
    if (l->open.size() >= kMaxConnections) continue;  // closed at once
    asio::co_spawn(executor, serve_connection(l, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

// Waits until a redirect with the login's state settles the login or the
// wait for one runs out.
asio::awaitable<Result<std::string>> listen(std::shared_ptr<Listening> l) {
  using namespace asio::experimental::awaitable_operators;
  struct End {
    Listening& l;
    ~End() { l.end(); }
  } end{*l};
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, accept_connections(l), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + l->settings.redirect_wait;
  for (;;) {
    l->wake.expires_at(asio::steady_timer::time_point::max());
    while (!l->outcomes.empty()) {
      TokenResult outcome = std::move(l->outcomes.front());
      l->outcomes.pop_front();
      switch (outcome.kind) {
        case TokenResult::Kind::Token: co_return std::move(outcome.token);
        case TokenResult::Kind::Error: co_return shared::fail(std::move(*outcome.error));
        case TokenResult::Kind::InvalidCode:
          // The service refused the code: the player may authorise again with the same link.
          deadline = std::chrono::steady_clock::now() + l->settings.redirect_wait;
          break;
      }
    }
    asio::steady_timer timer(executor, deadline);
    auto event = co_await (timer.async_wait(kTuple) || l->wake.async_wait(kTuple));
    if (event.index() == 0 && l->outcomes.empty()) {
      rethrow_if_cancelled(std::get<0>(std::get<0>(event)));
      co_return shared::fail(module_error(AuthError::AuthTimeout));
    }
    // An outcome arrived (or the login is cancelled: the next wait throws).
  }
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
                                                   std::string code, RequestLimits limits,
                                                   http::ProxySettings proxies) {
  auto client = http::Client::create({.proxies = std::move(proxies)});
  if (!client) co_return shared::fail(std::move(client.error()));
  const http::FormFields fields = {{"client_id", std::move(client_id)},
                                   {"client_secret", std::move(client_secret)},
                                   {"redirect_uri", std::move(redirect_uri)},
                                   {"grant_type", "authorization_code"},
                                   {"code", std::move(code)}};
  http::RequestOptions options;
  options.raw_status = true;
  auto reply = co_await (*client)->post_form(token_url, fields, limits.applied(std::move(options)));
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
  // Only the browser this login sent to the service carries its state:
  // anything else is answered and leaves the login as it is.
  const auto query = request.query();
  if (!query) co_return text_answer(400, "Invalid code");
  const auto pairs = loopback_http::parse_query(*query);
  int states = 0;
  const auto state = single_value(pairs, "state", states);
  if (!state || *state != context.state) co_return text_answer(400, "Invalid code");

  int codes = 0;
  auto code = single_value(pairs, "code", codes);
  if (codes == 0) co_return shared::fail(Error::text("missing field `code` in the redirect query"));
  if (codes > 1) co_return shared::fail(Error::text("duplicate field `code` in the redirect query"));

  auto token = co_await exchange_code(context.settings->token_url(), context.client_id, context.client_secret,
                                      context.redirect_uri, std::move(*code), context.settings->limits,
                                      context.settings->proxies);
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
  // The listener and its connections live on a strand of their own.
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto acceptor = bind_loopback(strand);
  if (!acceptor) co_return shared::fail(std::move(acceptor.error()));
  std::error_code ec;
  const auto endpoint = acceptor->local_endpoint(ec);
  if (ec) co_return shared::fail(Error::system(ec));
  auto state = random_state();
  if (!state) co_return shared::fail(std::move(state.error()));

  auto listening = std::make_shared<Listening>(std::move(*acceptor), strand);
  listening->settings = settings_;
  RedirectContext& context = listening->context;
  context.client_id = client_id_;
  context.client_secret = client_secret_;
  context.redirect_uri = fmt::format("http://localhost:{}/", endpoint.port());
  context.state = std::move(*state);
  context.settings = &listening->settings;

  const std::string url = authorization_url(settings_, client_id_, context.redirect_uri, context.state);
  if (settings_.opener) settings_.opener->open(url);
  lang::LangMessage::AuthMessage auth_message(url);
  lang::LangMessage message(std::move(auth_message));
  co_await messages->set_message(std::move(message));

  auto token = co_await asio::co_spawn(strand, listen(listening), asio::use_awaitable);
  if (!token) co_return shared::fail(std::move(token.error()));
  AuthResultData data(std::move(*token), std::nullopt);
  co_return AuthStep::have_tokens(std::move(data));
}

StepTask ElyByAuthProvider::refresh(std::string) { co_return AuthStep::need_authenticate(); }

StepTask ElyByAuthProvider::get_user_info(std::string access_token) {
  auto client = http::Client::create({.proxies = settings_.proxies});
  if (!client) co_return shared::fail(std::move(client.error()));
  co_return co_await user_info_step(**client, settings_.info_url(), std::move(access_token), settings_.limits);
}

}  // namespace launcher::auth::elyby
