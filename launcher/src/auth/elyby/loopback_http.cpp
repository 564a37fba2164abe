// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/elyby/loopback_http.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <charconv>

namespace launcher::auth::loopback_http {

namespace {

using shared::Error;
using shared::Result;

// Makes each co_await below yield a tuple that starts with the error code instead of throwing, so
// that end of stream and a full buffer can be handled as ordinary branches.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A cancellation of the awaiting coroutine is not a failure of the connection.
void rethrow_if_cancelled(const std::error_code& ec) {
  // Asio reports the same code when the socket is closed under a pending operation, so a caller of
  // the functions below must expect an exception here, not only a failed Result.
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

Error malformed() { return Error::module(HttpServerError::MalformedRequest); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decides whether text can serve as a method or a header name: non-empty, with no control
// character, space, separator or byte from 0x7f up. A header written "Host : a" is refused because
// of the space before its colon.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The request line and the header lines (without the blank line that ends them).
Result<HttpRequest> parse_head(std::string_view head) {
  HttpRequest request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  // Two different spaces are needed: "GET /" has one, so both searches find the same position and
  // the line is refused.
  if (first_space == std::string_view::npos || first_space == last_space) return shared::fail(malformed());
  request.method = std::string(line.substr(0, first_space));
  request.target = std::string(line.substr(first_space + 1, last_space - first_space - 1));
  const std::string_view version = line.substr(last_space + 1);
  // Since the target runs from the first space to the last, "GET /a b HTTP/1.1" gives "/a b"; the
  // search for a space inside it rejects such lines.
  if (!is_token(request.method) || request.target.empty() || request.target.find(' ') != std::string::npos ||
      !(version == "HTTP/1.1" || version == "HTTP/1.0")) {
    return shared::fail(malformed());
  }
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    // The caller leaves the last header's line break in `head`, so after that header the rest is
    // empty and the loop ends here.
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return shared::fail(malformed());
    shared::http::Header header;
    header.name = std::string(line.substr(0, colon));
    header.value = std::string(trim(line.substr(colon + 1)));
    request.headers.push_back(std::move(header));
  }
  return request;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns how many body bytes to expect, 0 when no length is given. Transfer-Encoding is refused
// because read_request finds the end of a body by its length alone.
Result<std::size_t> body_length(const HttpRequest& request) {
  if (shared::http::find_header(request.headers, "Transfer-Encoding")) return shared::fail(malformed());
  std::optional<std::size_t> length;
  for (const auto& header : request.headers) {
    if (!equals_ignoring_case(header.name, "Content-Length")) continue;
    std::size_t value = 0;
    const auto* end = header.value.data() + header.value.size();
    auto [ptr, ec] = std::from_chars(header.value.data(), end, value);
    // The whole value must be digits: "5, 5", "-1" and a number too big for size_t are all
    // malformed. A repeated header passes only when it agrees, so 5 and 5 give 5, while 5 and 6
    // fail.
    if (ec != std::errc() || ptr != end || header.value.empty() || (length && *length != value)) {
      return shared::fail(malformed());
    }
    length = value;
  }
  // Checked before read_request resizes the body to this length, so a huge announced size
  // allocates nothing.
  if (length.value_or(0) > kMaxBodyBytes) return shared::fail(Error::module(HttpServerError::RequestTooLarge));
  return length.value_or(0);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value: "+" becomes a space and "%41" becomes "A". A "%" without two
// hexadecimal digits after it, as in "%4" or "%zz", is kept as it stands rather than refused.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view error_text(HttpServerError error) {
  switch (error) {
    case HttpServerError::MalformedRequest: return "Malformed HTTP request";
    case HttpServerError::RequestTooLarge: return "HTTP request too large";
    case HttpServerError::ClosedMidRequest: return "Connection closed before the end of the HTTP request";
  }
  return "Malformed HTTP request";
}

// The view points into `target`, so it must not outlive the request. The path is not
// percent-decoded.
std::string_view HttpRequest::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

// Tells "/" (no query, nullopt) from "/?" (an empty query). Only the first "?" splits; later ones
// belong to the query.
std::optional<std::string_view> HttpRequest::query() const {
  const std::string_view t(target);
  const auto mark = t.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return t.substr(mark + 1);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// Keeps pairs in order and keeps duplicates, which lets the redirect handler notice a second
// `code`. Pieces are split before decoding, so an encoded "&" or "=" stays inside its value:
// "a=1&&b&c=x%3Dy" gives a="1", b="" and c="x=y".
shared::http::FormFields parse_query(std::string_view query) {
  shared::http::FormFields pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never finish.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

// Content-Length counts the body's bytes and is written here together with "Connection: close", so
// `headers` should hold neither.
std::string serialize(const HttpResponse& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const auto& header : response.headers) out += header.name + ": " + header.value + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  out += response.body;
  return out;
}

// Reads one request: the head up to the blank line, then as much body as its length announces. An
// empty optional means the peer closed without sending a byte, which is no error; closing later is
// ClosedMidRequest. It sets no time limit itself, so the caller has to race it against a timer.
asio::awaitable<Result<std::optional<HttpRequest>>> read_request(asio::ip::tcp::socket& socket) {
  std::string buffer;
  auto [ec, head_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n", kTuple);
  rethrow_if_cancelled(ec);
  if (ec == asio::error::eof) {
    if (buffer.empty()) co_return std::optional<HttpRequest>();
    co_return shared::fail(Error::module(HttpServerError::ClosedMidRequest));
  }
  // The buffer reached kMaxHeadBytes without containing a blank line.
  if (ec == asio::error::not_found) co_return shared::fail(Error::module(HttpServerError::RequestTooLarge));
  if (ec) co_return shared::fail(Error::system(ec));

  // `head_size` includes the final "\r\n\r\n"; taking off 2 drops the blank line but keeps the
  // line break of the last header.
  auto request = parse_head(std::string_view(buffer).substr(0, head_size - 2));
  if (!request) co_return shared::fail(std::move(request.error()));
  auto length = body_length(*request);
  if (!length) co_return shared::fail(std::move(length.error()));
  // The read may have gone past the blank line, so the buffer can already hold part of the body or
  // all of it.
  request->body = buffer.substr(head_size);
  if (request->body.size() < *length) {
    const std::size_t have = request->body.size();
    request->body.resize(*length);
    // Fetches only what is missing, straight into the resized string: with a length of 10 and 4
    // bytes present, it reads 6 at offset 4.
    auto [read_ec, read] = co_await asio::async_read(socket, asio::buffer(request->body.data() + have, *length - have), kTuple);
    rethrow_if_cancelled(read_ec);
    if (read_ec == asio::error::eof) co_return shared::fail(Error::module(HttpServerError::ClosedMidRequest));
    if (read_ec) co_return shared::fail(Error::system(read_ec));
  } else {
    request->body.resize(*length);  // bytes after the body belong to no request of ours
  }
  co_return std::optional<HttpRequest>(std::move(*request));
}

asio::awaitable<Result<void>> write_response(asio::ip::tcp::socket& socket, const HttpResponse& response) {
  // Asio's buffer does not own its bytes; this local stays in the coroutine frame until the write
  // has finished.
  const std::string bytes = serialize(response);
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return shared::fail(Error::system(ec));
  std::error_code ignored;
  // Tells the peer that the answer is complete. The bytes are already written, so an error here
  // does not turn the result into a failure.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return Result<void>();
}

}  // namespace launcher::auth::loopback_http
