// A minimal HTTP/1 server side on Asio, for the one loopback connection a
// browser sign-in redirect opens: read one request, write one answer, close.
//
//   auto request = co_await read_request(socket);   // none: closed before sending anything
//   if (!request) ...                               // malformed, too large, cut short, I/O failure
//   co_await write_response(socket, HttpResponse::redirect(url));   // a failed write is an error
//
// Every answer carries "Connection: close" (no keep-alive) and its
// Content-Length. Request bodies are read (Content-Length only) and kept.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http/client.hpp"

namespace launcher::auth::loopback_http {

enum class HttpServerError { MalformedRequest, RequestTooLarge, ClosedMidRequest };
std::string_view error_text(HttpServerError error);

// Limits of what a request may hold.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/?code=x"
  shared::http::Headers headers;
  std::string body;

  // The target without its query, and the query (none without a "?").
  std::string_view path() const;
  std::optional<std::string_view> query() const;
};

struct HttpResponse {
  int status = 200;
  shared::http::Headers headers;  // besides Content-Length and Connection, which the writer adds
  std::string body;
};

// The standard reason phrase of a status ("Found", "Bad Request"...).
std::string_view reason_phrase(int status);

// One request from `socket`; none when the peer closed the connection before
// sending a byte. A cancellation of the awaiting coroutine surfaces as
// `asio::system_error(operation_aborted)`.
asio::awaitable<shared::Result<std::optional<HttpRequest>>> read_request(asio::ip::tcp::socket& socket);

// Writes `response` whole, then shuts the sending side down. A failed write
// (the peer closed or reset the connection) is an error.
asio::awaitable<shared::Result<void>> write_response(asio::ip::tcp::socket& socket, const HttpResponse& response);

// The head and body exactly as `write_response` sends them.
std::string serialize(const HttpResponse& response);

// Form-encoded pairs of a query string: split at "&", each pair at its first
// "=", names and values percent-decoded with "+" read as a blank (an invalid
// escape stays as it is). Empty pieces are skipped.
shared::http::FormFields parse_query(std::string_view query);

}  // namespace launcher::auth::loopback_http
