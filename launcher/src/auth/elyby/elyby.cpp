// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/elyby/elyby.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <deque>
#include <functional>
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

// Connections served at once. A newcomer beyond them takes the place of the
// oldest one that has sent no complete request, or is closed at once when
// every one is being answered.
constexpr std::size_t kMaxConnections = 16;

// The redirect's port, held on 127.0.0.1 and, where the system has IPv6
// loopback, on ::1 too: "localhost" may resolve to either, and a program
// holding the other address could take the browser's redirect.
struct Acceptors {
  tcp::acceptor v4;
  std::optional<tcp::acceptor> v6;
};

// Whether a failed open or bind of ::1 means that this system has no IPv6
// loopback (IPv6 off, or off on the loopback), rather than that something
// holds the port. Asio reports socket errors in a category of its own, where
// comparing with std::errc never holds: the value itself is compared.
bool no_ipv6_loopback(const std::error_code& ec) {
  const bool system_error = ec.category() == asio::error::get_system_category() ||
                            ec.category() == std::system_category() || ec.category() == std::generic_category();
  return system_error && (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL);
}

Result<Acceptors> bind_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor v4(executor);
  std::error_code ec;
  v4.open(tcp::v4(), ec);
  if (!ec) v4.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) v4.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return shared::fail(Error::system(ec));
  const auto bound = v4.local_endpoint(ec);
  if (ec) return shared::fail(Error::system(ec));

  tcp::acceptor v6(executor);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
  if (!ec) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), bound.port()), ec);
  if (no_ipv6_loopback(ec)) {
    return Acceptors{std::move(v4), std::nullopt};  // no IPv6 loopback here
  }
  if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return shared::fail(Error::system(ec).context(
        fmt::format("Failed to hold the sign-in redirect port {} on ::1 as well as on 127.0.0.1", bound.port())));
  }
  return Acceptors{std::move(v4), std::move(v6)};
}


// What the connections of one login share with it, on the login's strand.
// Each connection holds it, so it lasts until the last of them has seen
// the end of the login.
struct Listening {
  Listening(Acceptors acceptors, const asio::any_io_executor& strand)
      : acceptors(std::move(acceptors)), wake(strand), stop(strand) {
    wake.expires_at(asio::steady_timer::time_point::max());
    stop.expires_at(asio::steady_timer::time_point::max());
  }

  // One connection being served.
  struct Connection {
    std::shared_ptr<tcp::socket> socket;
    bool has_request = false;  // its request has arrived whole
    bool closing = false;      // closed to make room; its coroutine has yet to see it
  };

  Acceptors acceptors;
  ElyBySettings settings;
  RedirectContext context;  // `context.settings` points at `settings`
  // Outcomes of redirects that carried the login's state, oldest first.
  std::deque<TokenResult> outcomes;
  // Signals: set to a time long past, which ends the waits already started
  // and every wait started later (a wait may start after the signal, as the
  // operators that combine waits start them in handlers of their own).
  asio::steady_timer wake;  // an outcome arrived
  asio::steady_timer stop;  // the login ended
  std::list<Connection> open;  // connections being served, newest first
  // Redirects with the login's state whose token request runs: while there
  // is one, the wait for the browser does not end the login.
  std::size_t exchanging = 0;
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
    acceptors.v4.close(ignored);
    if (acceptors.v6) acceptors.v6->close(ignored);
    for (const auto& connection : open) connection.socket->close(ignored);
  }

  // Makes room for one more connection when the limit is reached: the
  // oldest one that has sent no complete request is closed. False when every
  // connection is being answered.
  bool make_room() {
    std::size_t live = 0;
    for (const auto& connection : open) live += connection.closing ? 0 : 1;
    if (live < kMaxConnections) return true;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (it->has_request || it->closing) continue;
      it->closing = true;
      std::error_code ignored;
      it->socket->close(ignored);
      return true;
    }
    return false;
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
  l->open.push_front(Listening::Connection{.socket = socket});
  struct Forget {
    Listening& l;
    std::list<Listening::Connection>::iterator at;
    ~Forget() { l.open.erase(at); }
  } forget{*l, l->open.begin()};
  // A token request of this connection holds the wait open until it is answered.
  struct Exchange {
    Listening& l;
    bool running = false;
    ~Exchange() {
      if (!running) return;
      --l.exchanging;
      Listening::raise(l.wake);
    }
  } exchange{*l};

  // An idle connection (a browser's spare one, a probe) is closed after a while; others are served meanwhile.
  asio::steady_timer limit(socket->get_executor(), l->settings.request_wait);
  auto read = co_await (loopback_http::read_request(*socket) || l->stop.async_wait(kTuple) ||
                        limit.async_wait(kTuple));
  if (read.index() != 0 || l->ended || forget.at->closing) co_return;
  auto request = std::move(std::get<0>(read));
  if (request && *request) forget.at->has_request = true;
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
  auto on_exchange = [&exchange] {
    exchange.running = true;
    ++exchange.l.exchanging;
  };
  std::function<void()> exchanging = on_exchange;
  auto handled = co_await (handle_request(r, l->context, result, exchanging) || l->stop.async_wait(kTuple));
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

// Accepts connections on one of the login's acceptors until it is closed and
// serves each in a coroutine of its own, side by side.
asio::awaitable<void> accept_connections(std::shared_ptr<Listening> l, tcp::acceptor& acceptor) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (l->ended) co_return;
    if (ec) {
      l->add(failed(Error::system(ec)));
      co_return;
    }
    if (!l->make_room()) continue;  // closed at once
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
  asio::co_spawn(executor, accept_connections(l, l->acceptors.v4), asio::detached);
  if (l->acceptors.v6) asio::co_spawn(executor, accept_connections(l, *l->acceptors.v6), asio::detached);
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
    if (l->exchanging > 0) {
      // The browser came back in time and its code is being exchanged: only
      // that outcome ends the wait now (the token request has its own limits).
      (void)co_await l->wake.async_wait(kTuple);
      continue;
    }
    asio::steady_timer timer(executor, deadline);
    auto event = co_await (timer.async_wait(kTuple) || l->wake.async_wait(kTuple));
    if (event.index() == 0 && l->outcomes.empty()) {
      rethrow_if_cancelled(std::get<0>(std::get<0>(event)));
      if (l->exchanging == 0) co_return shared::fail(module_error(AuthError::AuthTimeout));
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
                                                     std::optional<TokenResult>& result,
                                                     std::function<void()> on_exchange) {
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
  if (on_exchange) on_exchange();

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
  auto acceptors = bind_loopback(strand, settings_.port);
  if (!acceptors) co_return shared::fail(std::move(acceptors.error()));
  std::error_code ec;
  const auto endpoint = acceptors->v4.local_endpoint(ec);
  if (ec) co_return shared::fail(Error::system(ec));
  auto state = random_state();
  if (!state) co_return shared::fail(std::move(state.error()));

  auto listening = std::make_shared<Listening>(std::move(*acceptors), strand);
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
