// The program's one HTTP client: libcurl's multi interface on one thread per
// client, awaited from coroutines on any executor.
//
//   auto client = shared::http::Client::create({.connect_timeout = 4s, .proxies = proxies});
//   if (!client) return fail(client.error());
//   auto text = co_await (*client)->get_text(url);               // Result<std::string>
//   auto stream = co_await (*client)->get_stream(url);           // Result<Stream>
//   while (auto chunk = co_await stream->next()) {               // Result<std::optional<Bytes>>
//     if (!*chunk) break;                                        // end of the body
//     write(**chunk);
//   }
//   auto reply = co_await (*client)->post_form(url, {{"code", code}}, {.raw_status = true});
//   auto placed = co_await (*client)->get_into(url, sink);      // Result<void>: the body went into `sink`
//
// One client keeps one connection cache: share it (it is cheap to share
// through its shared_ptr) across the requests that go to the same servers.
// A request holds what it needs of the client from the moment its awaitable
// is made, so the caller's handle may go before the request has run.
//
// Failures are `shared::Error` values: `Error::http` (libcurl's code and
// message, the address, and whether establishing the connection failed
// and/or a time limit ran out) or `Error::http_status` for a reply status of
// 400 to 599 (unless `raw_status` is asked for). Request bodies and header
// values never appear in an error.
//
// Cancellation: when the awaiting coroutine is cancelled (Asio per-operation
// cancellation), the transfer is removed where it stands and its connection
// closed; the cancellation then surfaces as
// `asio::system_error(asio::error::operation_aborted)`. Dropping a `Stream`
// before its end abandons its transfer the same way.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "error.hpp"

namespace shared::http {

using Bytes = std::vector<unsigned char>;

struct Header {
  std::string name{};
  std::string value{};
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of header `name` (compared without regard to case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Proxies for the client, normally taken from the environment at start-up:
// http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and
// no_proxy/NO_PROXY (the lower-case name wins when both are set). The client
// never reads the environment itself.
struct ProxySettings {
  std::string http{};      // proxy for http:// addresses
  std::string https{};     // proxy for https:// addresses
  std::string all{};       // proxy for either scheme when the one above is empty
  std::string no_proxy{};  // comma-separated hosts, domains or "*" that go direct

  // `getenv` is a getenv-like function: the value of a variable, or null.
  static ProxySettings from_environment(const std::function<const char*(const char*)>& getenv);
  // The proxy for `url`'s scheme, or "" for a direct connection (before
  // `no_proxy` and the loopback hosts, which go direct whatever the settings:
  // libcurl applies both to every hop of a request).
  std::string proxy_for(std::string_view url) const;
};

// Whether `host` is a loopback host: 127.x.x.x written as four decimal
// numbers, "localhost" (any case), "::1" or "[::1]". Requests to such a host
// never go through a proxy, whatever the settings say.
bool is_loopback_host(std::string_view host);
// Whether the host of `url` (scheme://[user@]host[:port]/...) is a loopback host.
bool is_loopback_url(std::string_view url);

// The address as the client hands it to libcurl: in the part after the
// host, a space, control characters, bytes outside ASCII and the other
// characters an address may not hold (" < > \ ^ ` { | }) are
// percent-encoded, and so is a "%" that does not start a %XX escape;
// existing %XX escapes and everything else stay as they are.
std::string encode_url(std::string_view url);

// Which redirects a client follows (when it follows any).
enum class RedirectPolicy {
  Any,  // to http and https addresses
  // To https addresses; to plain http only while every address of the chain,
  // the request's own included, is on a loopback host. Every hop is checked
  // before it is followed (and the request's own address before it is sent);
  // a refused one fails the request with libcurl's code 1
  // (CURLE_UNSUPPORTED_PROTOCOL) and "Refusing redirect" in the text, not a
  // connect failure.
  HttpsOrLoopback,
};

struct ClientOptions {
  // Limit for establishing a connection (TCP and TLS); none: libcurl's own (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout{};
  bool follow_redirects = true;  // at most 10 in a row
  RedirectPolicy redirects = RedirectPolicy::Any;
  std::string user_agent = "brelvix-launcher";
  ProxySettings proxies{};
  // Bytes a `Stream` holds before the transfer is paused until the consumer catches up.
  std::size_t stream_buffer_limit = std::size_t{1} << 20;
};

// Bytes a transfer with a stall limit must receive within each stretch of
// that limit.
inline constexpr std::size_t STALL_MIN_BYTES = 1024;

struct RequestOptions {
  Headers headers{};  // e.g. Accept, Authorization
  // No final response head within this time after the request started, or
  // after the last redirect it followed (interim 1xx heads do not put it
  // off): the request fails as a connect failure AND a time-out (a silent
  // server counts as unreachable).
  std::optional<std::chrono::milliseconds> head_timeout{};
  // Limit for the whole request, body included: a time-out, and also a
  // connect failure when `timeout_is_connect_failure` is set (for small
  // requests, where a server that cannot finish a short reply in time counts
  // as unreachable, so that the caller goes on with what it has on disk).
  std::optional<std::chrono::milliseconds> timeout{};
  bool timeout_is_connect_failure = false;
  // Limit for a stall of the body (for large downloads, which get no limit
  // for the whole): fewer than STALL_MIN_BYTES of the body within this long
  // fails the request as a time-out. The time counts from the end of the
  // response head and afresh each time that many bytes have come, so a
  // server that trickles a few bytes now and then is a stall too. Time a
  // `Stream` spends paused because its consumer is behind does not count.
  // The wait for the head is `head_timeout`'s (and the connect limit's), so a
  // server slow to answer is not taken for a stalled one.
  std::optional<std::chrono::milliseconds> stall_timeout{};
  // Give replies with status 400 to 599 as responses instead of errors.
  bool raw_status = false;

  // Options carrying "Authorization: Bearer <token>".
  static RequestOptions bearer(std::string_view token);
};

// The limits of the program's two kinds of request. Small requests (lists,
// catalogs, metadata records, checksum files) get a limit for the whole
// request that counts as unreachable, so that the caller reports "offline"
// or goes on with what it has; large downloads (archives, installers) get
// the stall limit, a head limit of the same length and no limit for the whole.
struct RequestLimits {
  std::chrono::milliseconds small_whole{30000};
  std::chrono::milliseconds stall{30000};

  RequestOptions small() const {
    RequestOptions options;
    options.timeout = small_whole;
    options.timeout_is_connect_failure = true;
    return options;
  }
  RequestOptions large() const {
    RequestOptions options;
    options.head_timeout = stall;  // the stall limit starts with the body
    options.stall_timeout = stall;
    return options;
  }
};

enum class Method { Get, Post, Put, Delete };

struct Body {
  std::string content_type{};
  std::string data{};
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};  // the decoded body's bytes
  std::string url{};   // the address that answered (after redirects)

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// A text percent-encoded as one path segment or query value: only RFC 3986's
// unreserved characters (alphanumerics and "-._~") are kept.
std::string percent_encode(std::string_view text);
// A relative path the program puts into an address: each "/"-separated
// segment percent-encoded as above, the slashes kept.
std::string percent_encode_path(std::string_view path);

// application/x-www-form-urlencoded: each name and value percent-encoded
// (alphanumerics and "*-._" kept, space as "+"), pairs joined by "&".
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::string form_urlencode(const FormFields& fields);

namespace detail {
class Engine;
struct Transfer;
struct StreamAccess;
}  // namespace detail

// A response whose body arrives chunk by chunk. Memory stays bounded by the
// client's `stream_buffer_limit`: the transfer pauses while the consumer is
// behind.
class Stream {
 public:
  Stream();  // an empty stream, as left by a move: only assignment and destruction are valid
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();  // abandons the transfer (closing its connection) when the body was not read to its end

  int status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
  const std::string& url() const;
  // Content-Length of the body on the wire, when the server sent one.
  std::optional<std::uint64_t> content_length() const;

  // The next chunk of the body, or none at the end. A failure of the transfer
  // (reset, body cut short, time-out) is returned once, at the point it
  // happened. Cancelling this wait abandons the transfer.
  //
  // With `at_least`, the wait lasts until that many bytes have come (or the
  // body ended, or the client's `stream_buffer_limit` is reached), and the
  // chunk holds at least that many (but at the end or a paused transfer):
  // the body is gathered into pieces of that size as it arrives, so a
  // consumer that writes it out in large pieces is woken once per piece
  // rather than once per read of libcurl.
  asio::awaitable<Result<std::optional<Bytes>>> next(std::size_t at_least = 1);

  // Bytes received and not yet taken by `next`, now and at most so far.
  std::size_t buffered_bytes() const;
  std::size_t peak_buffered_bytes() const;

 private:
  friend struct detail::StreamAccess;
  Stream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
};

// Where `Client::get_into` puts a body: its pieces go from the client's
// thread straight to jobs on `executor` (a pool for blocking work), without
// waking the awaiting coroutine, which resumes once, when the whole body has
// gone in (or the request failed).
struct Sink {
  asio::any_io_executor executor{};
  // Bytes gathered into each piece; only the last one may be shorter.
  std::size_t piece = std::size_t{128} << 10;
  // Each piece of the body, in order, one call at a time (never two at once).
  // A failure ends the request with it at once; nothing more comes.
  std::function<Result<void>(std::span<const unsigned char>)> write{};
  // Once, after the last piece, when the body came whole (an empty body:
  // without a `write` before). Its failure is the request's.
  std::function<Result<void>()> finish{};
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  // The whole response, body buffered.
  asio::awaitable<Result<Response>> send(Method method, std::string url, std::optional<Body> body = std::nullopt,
                                         RequestOptions options = {});
  asio::awaitable<Result<Response>> get(std::string url, RequestOptions options = {});
  // The body as bytes, as text (the bytes unchanged), or as JSON text
  // (with "Accept: application/json" unless the caller gives an Accept).
  asio::awaitable<Result<Bytes>> get_bytes(std::string url, RequestOptions options = {});
  asio::awaitable<Result<std::string>> get_text(std::string url, RequestOptions options = {});
  asio::awaitable<Result<std::string>> get_json(std::string url, RequestOptions options = {});
  // Completes when the response head has arrived; the body follows through `Stream::next`.
  asio::awaitable<Result<Stream>> get_stream(std::string url, RequestOptions options = {});
  // The body into `sink`, with the limits, statuses and cancellation of
  // `get_stream` (a cancelled wait stops the sink before its next piece; a
  // piece being written when it comes is written whole). `write` and
  // `finish` may run after a cancelled request's awaiting coroutine has
  // gone, so they own what they use.
  asio::awaitable<Result<void>> get_into(std::string url, Sink sink, RequestOptions options = {});
  asio::awaitable<Result<Response>> post_form(std::string url, const FormFields& fields, RequestOptions options = {});
  asio::awaitable<Result<Response>> post_json(std::string url, std::string json, RequestOptions options = {});

 private:
  explicit Client(std::shared_ptr<detail::Engine> engine);
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace shared::http
