/*
 * Builds error values and renders their texts. Each factory settles the kind and the cause's text
 * in message_, and context() then appends to contexts_, oldest first, leaving the cause untouched.
 * chain() reverses that order and puts the cause last; detailed() and joined() format its result,
 * while to_string() picks the top text directly.
 */
#include "error.hpp"

#include <asio/error.hpp>

#include <cstring>

namespace shared {

Error Error::text(std::string message) { return Error(ErrorKind::Text, std::move(message)); }

Error Error::system(int errno_value, std::string_view path) {
  std::string message;
  if (!path.empty()) {
    message.append(path);
    message.append(": ");
  }
  message.append(std::strerror(errno_value));
  message.append(" (os error ").append(std::to_string(errno_value)).append(")");
  Error e(ErrorKind::System, std::move(message));
  e.errno_ = errno_value;
  return e;
}

Error Error::system(const std::error_code& code, std::string_view path) {
  // Asio reports the system's errors in a category of its own: the same errno values.
  if (code.category() == std::generic_category() || code.category() == std::system_category() ||
      code.category() == asio::error::get_system_category()) {
    return system(code.value(), path);
  }
  // A code of another category need not be an errno, so errno_ stays 0 and the text gets no "(os
  // error N)", though the kind is still System.
  std::string message(path);
  if (!message.empty()) message.append(": ");
  message.append(code.message());
  return Error(ErrorKind::System, std::move(message));
}

Error Error::http(HttpFailure failure, int client_code, std::string message, std::string url) {
  Error e(ErrorKind::Http, std::move(message));
  e.failure_ = failure;
  e.client_code_ = client_code;
  e.url_ = std::move(url);
  return e;
}

Error Error::http_status(int status, std::string url) {
  std::string message = "HTTP status " + std::to_string(status);
  if (!url.empty()) message += " for url (" + url + ")";
  Error e(ErrorKind::HttpStatus, std::move(message));
  e.status_ = status;
  e.url_ = std::move(url);
  return e;
}

Error Error::json(std::string message) { return Error(ErrorKind::Json, std::move(message)); }

Error& Error::context(std::string text) & {
  contexts_.push_back(std::move(text));
  return *this;
}

// The result refers to the same object, so a temporary's must be moved into a value before the
// full expression ends.
Error&& Error::context(std::string text) && {
  contexts_.push_back(std::move(text));
  return std::move(*this);
}

std::optional<HttpFailure> Error::http_failure() const {
  // The kind decides, not the flags: an Http error with every flag false still returns a value.
  if (kind_ != ErrorKind::Http) return std::nullopt;
  return failure_;
}

std::optional<int> Error::http_status() const {
  if (kind_ != ErrorKind::HttpStatus) return std::nullopt;
  return status_;
}

std::string Error::to_string() const { return contexts_.empty() ? message_ : contexts_.back(); }

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  out.push_back(message_);
  return out;
}

std::string Error::detailed() const {
  auto texts = chain();
  // chain() holds at least message_, so front() has an element even without contexts.
  std::string out = texts.front();
  if (texts.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < texts.size(); ++i) {
      // The chain "b", "a", "m" prints b on top, then "0: a" and "1: m".
      out += "\n    " + std::to_string(i - 1) + ": " + texts[i];
    }
  }
  return out;
}

std::string Error::joined() const {
  std::string out;
  for (const auto& t : chain()) {
    if (!out.empty()) out += ": ";
    out += t;
  }
  return out;
}

}  // namespace shared
