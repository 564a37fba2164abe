// The program's one error value.
//
// An `Error` holds the underlying cause (a system error, an HTTP-client
// failure, an HTTP status, a JSON reading error, a module's own error
// enumeration or a plain text) and a chain of context texts added on the way
// up. `Result<T>` is `std::expected<T, Error>`.
//
//   Result<Config> load() {
//     auto text = read_file(path);
//     if (!text) return std::unexpected(std::move(text.error()).context("Failed to read config file"));
//     ...
//   }
//
// Texts:
//   - `to_string()` is the top-level text: the newest context, or the cause's
//     text when there is no context;
//   - `chain()` lists every text from the newest context down to the cause;
//   - `detailed()` is the debug form: the top-level text, then
//     "\n\nCaused by:\n    0: ...\n    1: ..." for the rest of the chain;
//   - `joined()` is every text of the chain joined by ": " (for fatal stops).
#pragma once

#include <cerrno>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeindex>
#include <utility>
#include <vector>

namespace shared {

enum class ErrorKind {
  Text,        // a plain text
  System,      // an operating-system error with its errno
  Http,        // the HTTP client failed (no status): connect failure, time-out, reset...
  HttpStatus,  // the server answered with a status of 400 to 599
  Json,        // a document could not be read as the expected record
  Module,      // a module's own error enumeration
};

// How the HTTP client classifies one of its failures. Both may hold: a
// connect attempt that ran out of time is a connect failure and a time-out.
struct HttpFailure {
  bool connect = false;  // establishing the connection failed (name resolution, TCP connect, TLS handshake)
  bool timeout = false;  // a time limit ran out (connect, response head, stalled body)
  // The connection was up (the request was about to be sent, or sent) when
  // the failure happened. A silent server (no response head in time) counts
  // as `connect` for callers that fall back to what they have on disk; this
  // tells it apart from a server that never took the connection.
  bool established = false;
};

// A module's error enumeration becomes an `Error` through `Error::module`; the
// enumeration provides its fixed English text with a free function
// `std::string_view error_text(E)` found by argument-dependent lookup.
template <class E>
concept ModuleError = std::is_enum_v<E> && requires(E e) {
  { error_text(e) } -> std::convertible_to<std::string_view>;
};

class Error {
 public:
  static Error text(std::string message);
  // `errno_value` with the operating system's text, e.g.
  // "No such file or directory (os error 2)"; `path`, when given, comes first:
  // "/x/y: No such file or directory (os error 2)".
  static Error system(int errno_value, std::string_view path = {});
  static Error system(const std::error_code& code, std::string_view path = {});
  // The HTTP client's own failure: its code (libcurl's), its message and the address.
  static Error http(HttpFailure failure, int client_code, std::string message, std::string url);
  // A reply status of 400 to 599.
  static Error http_status(int status, std::string url);
  static Error json(std::string message);

  template <ModuleError E>
  static Error module(E value) {
    return module(value, std::string(error_text(value)));
  }
  // A variant that carries a value (a path, a name): its text names that value.
  template <ModuleError E>
  static Error module(E value, std::string message) {
    Error e(ErrorKind::Module, std::move(message));
    e.module_type_ = std::type_index(typeid(E));
    e.module_value_ = static_cast<long long>(value);
    return e;
  }

  // Adds a context text on top of the chain.
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;

  ErrorKind kind() const { return kind_; }
  // The cause's own text (without context).
  const std::string& cause_text() const { return message_; }
  // errno for System errors, 0 otherwise.
  int errno_value() const { return errno_; }
  // libcurl's code for Http errors, 0 otherwise.
  int client_code() const { return client_code_; }
  std::optional<HttpFailure> http_failure() const;
  // The reply status of HttpStatus errors.
  std::optional<int> http_status() const;
  // The address of Http and HttpStatus errors (empty otherwise).
  const std::string& url() const { return url_; }
  bool is_connect_failure() const { return kind_ == ErrorKind::Http && failure_.connect; }
  bool is_timeout() const { return kind_ == ErrorKind::Http && failure_.timeout; }

  // The module error of enumeration type E, when the cause is one.
  template <ModuleError E>
  std::optional<E> module_error() const {
    if (kind_ != ErrorKind::Module || module_type_ != std::type_index(typeid(E))) return std::nullopt;
    return static_cast<E>(module_value_);
  }
  template <ModuleError E>
  bool is(E value) const {
    auto v = module_error<E>();
    return v && *v == value;
  }

  std::string to_string() const;
  std::vector<std::string> chain() const;
  std::string detailed() const;
  std::string joined() const;
  const std::vector<std::string>& contexts() const { return contexts_; }

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
  std::vector<std::string> contexts_;  // oldest first
  int errno_ = 0;
  int client_code_ = 0;
  int status_ = 0;
  HttpFailure failure_;
  std::string url_;
  std::type_index module_type_ = std::type_index(typeid(void));
  long long module_value_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_text(std::string text) { return fail(Error::text(std::move(text))); }

// Adds a context text to the error of a failed result, passing a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string text) {
  if (!r) r.error().context(std::move(text));
  return r;
}

// Result of an errno-setting call: the current errno as a System error.
inline Error last_system_error(std::string_view path = {}) { return Error::system(errno, path); }

}  // namespace shared
