#include "http/client.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/curl_failure.hpp"

namespace shared::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_decimal(std::string_view text) {
  return !text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the authority of `url` ("scheme://authority/...") starts and ends,
// read as libcurl reads it: the scheme ends at the first ":" (letters, then
// letters, digits, "+", "-" or "."), up to three slashes follow, and the
// authority ends at the next "/", "?" or "#". {0, 0} without a scheme.
std::pair<std::size_t, std::size_t> authority_span(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {0, 0};
  auto scheme_char = [](char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return {0, 0};
  }
  std::size_t begin = colon + 1;
  for (int slashes = 0; slashes < 3 && begin < url.size() && url[begin] == '/'; ++slashes) ++begin;
  if (begin == colon + 1) return {begin, begin};  // no slash: no authority
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return {begin, end};
}

// The host of `url` as written (IPv6 addresses in brackets), or "".
std::string_view url_host(std::string_view url) {
  auto [begin, end] = authority_span(url);
  std::string_view authority = url.substr(begin, end - begin);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// libcurl's no-proxy list: the settings' own, then every loopback host
// (a lone "*" already covers them, and must stay alone to mean "all").
std::string no_proxy_list(std::string_view own) {
  if (trim(own) == "*") return "*";
  std::string list(own);
  if (!trim(own).empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "::1" || host == "[::1]") return true;
  int parts = 0;
  bool first_is_127 = false;
  for (;;) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    if (!is_decimal(part)) return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    if (parts == 0) first_is_127 = value == 127;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first_is_127;
}

bool is_loopback_url(std::string_view url) {
  auto host = url_host(url);
  return !host.empty() && is_loopback_host(host);
}

namespace {
// `c` as it is when `keep`, else as a %XX escape.
void append_byte(std::string& out, unsigned char c, bool keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (keep) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
}
}  // namespace

std::string encode_url(std::string_view url) {
  const std::size_t rest = authority_span(url).second;
  std::string out(url.substr(0, rest));
  out.reserve(url.size());
  for (std::size_t i = rest; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    bool keep = c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
    if (c == '%') keep = i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]);
    append_byte(out, c, keep);
  }
  return out;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

RequestOptions RequestOptions::bearer(std::string_view token) {
  RequestOptions options;
  Header authorization;
  authorization.name = "Authorization";
  authorization.value = "Bearer ";
  authorization.value += token;
  options.headers.push_back(std::move(authorization));
  return options;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    append_byte(out, c, unreserved);
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (;;) {
    const auto slash = path.find('/');
    out += percent_encode(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string form_urlencode(const FormFields& fields) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (unsigned char c : text) {
      if (c == ' ') {
        out.push_back('+');
      } else {
        append_byte(out, c, std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_');
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

ProxySettings ProxySettings::from_environment(const std::function<const char*(const char*)>& getenv) {
  auto read = [&getenv](const char* lower, const char* upper) {
    const char* v = getenv(lower);
    if (v == nullptr || *v == '\0') v = getenv(upper);
    return std::string(v ? v : "");
  };
  ProxySettings s;
  s.http = read("http_proxy", "HTTP_PROXY");
  s.https = read("https_proxy", "HTTPS_PROXY");
  s.all = read("all_proxy", "ALL_PROXY");
  s.no_proxy = read("no_proxy", "NO_PROXY");
  return s;
}

std::string ProxySettings::proxy_for(std::string_view url) const {
  auto end = url.find(':');
  std::string_view scheme = end == std::string_view::npos ? std::string_view{} : url.substr(0, end);
  if (iequals(scheme, "http") && !http.empty()) return http;
  if (iequals(scheme, "https") && !https.empty()) return https;
  return all;
}

namespace detail {

using Clock = std::chrono::steady_clock;

// The largest read buffer of libcurl for a streamed body (its default is 16 KiB).
constexpr long STREAM_READ_BYTES = 128L << 10;
using Waiter = std::move_only_function<void(std::error_code)>;

// What a consumer of a transfer waits for.
enum class Until { Head, Chunk, Finished, Drained };

// One request. The curl thread fills it through libcurl's callbacks; the
// awaiting coroutine reads it under `mutex`.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Set before the transfer starts, constant afterwards.
  std::string url;
  bool stream = false;
  bool raw_status = false;
  bool follow_redirects = true;
  RedirectPolicy redirects = RedirectPolicy::Any;
  std::size_t buffer_limit = 0;
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;
  bool timeout_is_connect_failure = false;
  // Where the body goes (get_into); its calls run in the sink's jobs, one at a time.
  std::unique_ptr<Sink> sink;

  // Used by the curl thread only (and by the preparing thread before the start).
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool connected = false;  // the request was about to be sent on an established connection
  bool in_multi = false;
  bool head_done = false;
  bool wake_due = false;  // the waiter may be ready: looked at once libcurl's pass is over
  std::uint64_t body_bytes = 0;
  std::optional<Clock::time_point> head_deadline;
  std::optional<Clock::time_point> stall_deadline;  // none while paused
  std::size_t stall_bytes = 0;                      // received since the stall limit last started
  bool chain_on_loopback = false;  // every address of the redirect chain so far is on a loopback host
  std::string refused_redirect;     // the reason a redirect was not followed
  int parsing_status = 0;
  Headers parsing_headers;
  int refused_status = 0;  // an error status that ended the transfer on purpose

  // Shared, under `mutex`. The head fields do not change once `head_ready` is set.
  mutable std::mutex mutex;
  bool head_ready = false;
  int status = 0;
  Headers headers;
  std::string effective_url;
  std::optional<std::uint64_t> content_length;
  std::string body;         // buffered requests
  std::deque<Bytes> chunks;  // streamed requests
  std::size_t queued = 0;
  std::size_t want = 1;    // bytes the consumer's chunk wait asks for (at most buffer_limit)
  std::size_t gather = 0;  // bytes each chunk is filled up to as data comes (0: one chunk per write)
  std::size_t peak = 0;
  bool paused = false;
  bool resume_requested = false;
  bool finished = false;
  bool abandoned = false;
  std::optional<Error> error;
  bool sink_busy = false;  // a job of the sink is posted or running
  bool drained = false;    // the sink took the whole body, or the request failed: `outcome` holds which
  std::optional<Error> outcome;
  Waiter waiter;
  std::uint64_t waiter_key = 0;
  Until waiting_for = Until::Finished;  // what the waiter waits for
};

bool ready(const Transfer& t, Until until) {
  switch (until) {
    case Until::Head:
      return t.head_ready || t.finished;
    case Until::Chunk:
      return (!t.chunks.empty() && (t.queued >= t.want || t.paused)) || t.finished;
    case Until::Finished:
      return t.finished;
    case Until::Drained:
      return t.drained;
  }
  return true;
}

Waiter take_waiter(Transfer& t) {
  Waiter w = std::move(t.waiter);
  t.waiter = nullptr;
  return w;
}

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static Result<std::shared_ptr<Engine>> create(ClientOptions options);
  explicit Engine(ClientOptions options, CURLM* multi);
  ~Engine();
  bool on_own_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  const ClientOptions options;

  Result<std::shared_ptr<Transfer>> prepare(Method method, std::string url, std::optional<Body> body,
                                            const RequestOptions& request, bool stream);
  void start(std::shared_ptr<Transfer> t) { post({Command::Start, std::move(t)}); }
  void abandon(std::shared_ptr<Transfer> t) { post({Command::Abandon, std::move(t)}); }
  void resume(std::shared_ptr<Transfer> t) { post({Command::Resume, std::move(t)}); }

 private:
  struct Command {
    enum Kind { Start, Abandon, Resume } kind;
    std::shared_ptr<Transfer> transfer;
  };

  void post(Command c);
  void run();
  void apply(Command& c);
  void on_done(Transfer* t, CURLcode code);
  int expire_heads();
  void wake_ready();
  void finish(Transfer* t, std::optional<Error> error);
  void detach(Transfer* t);
  void feed_sink(const std::shared_ptr<Transfer>& t);

  CURLM* multi_;
  std::mutex commands_mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // curl thread only
  std::vector<Waiter> wakes_;                                         // curl thread only
  std::thread thread_;
};

namespace {

// The stall limit starts afresh: STALL_MIN_BYTES of the body are due within
// it. It first starts at the end of the response head.
void restart_stall_limit(Transfer& t) {
  if (!t.stall_timeout) return;
  t.stall_bytes = 0;
  t.stall_deadline = Clock::now() + *t.stall_timeout;
}

// `bytes` of the body came: once the due bytes are in, the limit starts
// afresh. (No limit runs before the head or while the consumer is behind.)
void data_arrived(Transfer& t, std::size_t bytes) {
  if (!t.stall_deadline) return;
  t.stall_bytes += bytes;
  if (t.stall_bytes >= STALL_MIN_BYTES) restart_stall_limit(t);
}

// Under the transfer's mutex: `length` bytes of the body onto the queue,
// filling the last chunk up to `gather` first. A new chunk is sized for what
// the rest of the body needs of it, when its length is known.
void append_gathered(Transfer& t, const unsigned char* data, std::size_t length) {
  if (t.gather == 0) {
    t.chunks.emplace_back(data, data + length);
    t.body_bytes += length;
    return;
  }
  while (length > 0) {
    if (t.chunks.empty() || t.chunks.back().size() >= t.gather) {
      std::size_t size = std::min(length, t.gather);
      if (t.content_length && *t.content_length > t.body_bytes) {
        size = std::max(size, static_cast<std::size_t>(std::min<std::uint64_t>(*t.content_length - t.body_bytes, t.gather)));
      }
      t.chunks.emplace_back().reserve(size);
    }
    Bytes& last = t.chunks.back();
    const std::size_t take = std::min(length, t.gather - last.size());
    last.insert(last.end(), data, data + take);
    t.body_bytes += take;
    data += take;
    length -= take;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  {
    std::lock_guard lock(t->mutex);
    if (t->abandoned) return 0;
    if (!t->stream) {
      data_arrived(*t, length);
      t->body.append(data, length);
      return length;
    }
    if (t->queued > 0 && t->queued >= t->buffer_limit) {
      t->paused = true;
      t->stall_deadline.reset();  // waiting for the consumer, not for the server
      t->wake_due = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    data_arrived(*t, length);
    append_gathered(*t, reinterpret_cast<const unsigned char*>(data), length);
    t->queued += length;
    t->peak = std::max(t->peak, t->queued);
  }
  t->wake_due = true;
  return length;
}

// Redirects libcurl follows when asked to: a 3xx other than 304 with a Location.
bool followed_redirect(const Transfer& t, int status) {
  return t.follow_redirects && status >= 300 && status < 400 && status != 304 &&
         find_header(t.parsing_headers, "Location").has_value();
}

// Whether the redirect policy lets the chain go on to `url`; updates the
// chain's loopback state. Fills `reason` when not.
bool redirect_allowed(Transfer& t, std::string_view scheme, std::string_view host, std::string_view url,
                      std::string& reason) {
  if (t.redirects == RedirectPolicy::Any) return true;
  t.chain_on_loopback = t.chain_on_loopback && is_loopback_host(host);
  if (iequals(scheme, "https")) return true;
  if (iequals(scheme, "http") && t.chain_on_loopback) return true;
  reason = fmt::format("Refusing redirect to {}: only https addresses, or plain http while every address is on "
                       "a loopback host, may be followed",
                       url);
  return false;
}

// Checks the hop the redirect in the head just read would take, before
// libcurl follows it: the Location resolved against the current address as
// libcurl resolves it.
bool check_redirect_hop(Transfer& t) {
  if (t.redirects == RedirectPolicy::Any) return true;
  auto location = find_header(t.parsing_headers, "Location");
  char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  CURLU* u = curl_url();
  bool allowed = false;
  std::string target(location ? *location : std::string_view{});
  if (u != nullptr && current != nullptr && curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, target.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      allowed = redirect_allowed(t, scheme, host, full, t.refused_redirect);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(full);
  }
  if (u != nullptr) curl_url_cleanup(u);
  if (!allowed && t.refused_redirect.empty()) t.refused_redirect = fmt::format("Refusing redirect to {:?}", target);
  return allowed;
}

void publish_head(Transfer* t) {
  char* effective = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::optional<std::uint64_t> length;
  if (auto text = find_header(t->parsing_headers, "Content-Length")) {
    std::uint64_t n = 0;
    auto v = trim(*text);
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc{}) length = n;
  }
  {
    std::lock_guard lock(t->mutex);
    t->head_ready = true;
    t->status = t->parsing_status;
    t->headers = std::move(t->parsing_headers);
    t->effective_url = effective ? effective : t->url;
    t->content_length = length;
  }
  t->wake_due = true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->head_done) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t->parsing_headers.clear();
    t->parsing_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1);
      std::from_chars(code.data(), code.data() + std::min<std::size_t>(code.size(), 3), t->parsing_status);
    }
    return length;
  }
  line = trim(line);
  if (!line.empty()) {
    if ((data[0] == ' ' || data[0] == '\t') && !t->parsing_headers.empty()) {
      t->parsing_headers.back().value += ' ';
      t->parsing_headers.back().value += line;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->parsing_headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return length;
  }
  // The blank line ending a head. After an interim reply the final head is
  // still due by the deadline it had, so a server that keeps sending them
  // cannot hold the request; a redirect about to be followed starts the
  // limit again for the next hop.
  const int status = t->parsing_status;
  if (status >= 100 && status < 200) return length;
  if (followed_redirect(*t, status)) {
    if (!check_redirect_hop(*t)) return 0;  // ends the transfer before the next hop
    if (t->head_timeout) t->head_deadline = Clock::now() + *t->head_timeout;
    t->connected = false;  // the next hop connects anew
    return length;
  }
  t->head_done = true;
  t->head_deadline.reset();
  restart_stall_limit(*t);  // the body's bytes are due from here
  if (status >= 400 && status < 600 && !t->raw_status) {
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    t->effective_url = effective ? effective : t->url;
    t->refused_status = status;
    return 0;  // ends the transfer (and its connection): the body is of no use
  }
  publish_head(t);
  return length;
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

Result<std::shared_ptr<Engine>> Engine::create(ClientOptions options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return fail(Error::http({}, init, fmt::format("Failed to initialise libcurl: {}", curl_easy_strerror(init)), ""));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return fail(Error::http({}, CURLE_FAILED_INIT, "Failed to create the HTTP client", ""));
  // libcurl's default sizes the idle-connection cache by the transfers added
  // at the moment, closing idle connections whenever few transfers run.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
  // The last owner may let go on the engine's own thread (a completion it
  // hands over destroys the abandoned coroutine that held the client, as
  // when the runtime has stopped): that thread cannot join itself, so
  // another one ends the engine once the engine's thread has left it.
  return std::shared_ptr<Engine>(new Engine(std::move(options), multi), [](Engine* engine) {
    if (engine->on_own_thread()) {
      std::thread([engine] { delete engine; }).detach();
    } else {
      delete engine;
    }
  });
}

Engine::Engine(ClientOptions opts, CURLM* multi) : options(std::move(opts)), multi_(multi) {
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(commands_mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  // Nothing awaits a transfer any more (an awaiting coroutine keeps the engine alive).
  for (auto& [raw, t] : active_) detach(raw);
  active_.clear();
  commands_.clear();
  curl_multi_cleanup(multi_);
}

void Engine::post(Command c) {
  bool first = false;
  {
    std::lock_guard lock(commands_mutex_);
    first = commands_.empty();
    commands_.push_back(std::move(c));
  }
  // Commands posted before the thread has taken the first are taken with it.
  if (first) curl_multi_wakeup(multi_);
}

Result<std::shared_ptr<Transfer>> Engine::prepare(Method method, std::string url, std::optional<Body> body,
                                                  const RequestOptions& request, bool stream) {
  auto t = std::make_shared<Transfer>();
  t->url = std::move(url);
  t->stream = stream;
  t->raw_status = request.raw_status;
  t->follow_redirects = options.follow_redirects;
  t->redirects = options.redirects;
  t->buffer_limit = options.stream_buffer_limit;
  t->head_timeout = request.head_timeout;
  t->stall_timeout = request.stall_timeout;
  t->timeout_is_connect_failure = request.timeout_is_connect_failure;
  const std::string address = encode_url(t->url);
  t->chain_on_loopback = is_loopback_url(address);
  if (std::string reason; !redirect_allowed(*t, address.substr(0, address.find(':')), url_host(address), address, reason)) {
    reason.replace(0, std::string_view("Refusing redirect to").size(), "Refusing address");
    return fail(Error::http({}, CURLE_UNSUPPORTED_PROTOCOL, std::move(reason), t->url));
  }
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail(Error::http({}, CURLE_FAILED_INIT, "Failed to create a transfer", t->url));
  CURL* e = t->easy;

  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // The proxy is chosen here for every request, so that libcurl never reads
  // the environment; loopback hosts (also as redirect targets) go direct.
  const std::string proxy = options.proxies.proxy_for(t->url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list(options.proxies.no_proxy).c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  // A stream's body is handed on in large pieces: libcurl reads it in large
  // ones too, yet small beside the stream's buffer, which one read may
  // overshoot.
  if (stream) {
    const auto read_bytes = std::clamp<long>(static_cast<long>(t->buffer_limit / 8), 16L << 10, STREAM_READ_BYTES);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, read_bytes);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (iequals(h.name, "Content-Type")) has_content_type = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (body) {
    if (!has_content_type && !body->content_type.empty()) {
      t->header_list = curl_slist_append(t->header_list, ("Content-Type: " + body->content_type).c_str());
    }
    t->request_body = std::move(body->data);
  }
  // No "Expect: 100-continue" round trip for large bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  const bool sends_body = body.has_value() || method == Method::Post || method == Method::Put;
  if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
  }
  switch (method) {
    case Method::Get:
      if (sends_body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::Post:
      break;
    case Method::Put:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  return t;
}

void Engine::run() {
  std::vector<Command> batch;
  for (;;) {
    {
      std::lock_guard lock(commands_mutex_);
      if (stopping_) break;
      batch.swap(commands_);
    }
    for (auto& c : batch) apply(c);
    batch.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      on_done(t, code);
    }
    const int wait_ms = expire_heads();
    wake_ready();
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
}

void Engine::apply(Command& c) {
  Transfer* t = c.transfer.get();
  switch (c.kind) {
    case Command::Start: {
      {
        std::lock_guard lock(t->mutex);
        if (t->abandoned) return;
      }
      // The head has its own limit (and the connection libcurl's connect
      // limit); the stall limit starts with the body.
      if (t->head_timeout) t->head_deadline = Clock::now() + *t->head_timeout;
      active_.emplace(t, c.transfer);
      const CURLMcode added = curl_multi_add_handle(multi_, t->easy);
      if (added != CURLM_OK) {
        finish(t, Error::http({}, CURLE_FAILED_INIT,
                              fmt::format("Failed to start the request: {} for url ({})", curl_multi_strerror(added), t->url),
                              t->url));
        return;
      }
      t->in_multi = true;
      return;
    }
    case Command::Abandon:
      if (!t->in_multi) return;
      detach(t);
      finish(t, std::nullopt);
      return;
    case Command::Resume:
      if (!t->in_multi) return;
      {
        std::lock_guard lock(t->mutex);
        t->paused = false;
        t->resume_requested = false;
      }
      restart_stall_limit(*t);
      curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver buffered data at once
      return;
  }
}

void Engine::on_done(Transfer* t, CURLcode code) {
  std::optional<Error> error;
  if (t->refused_status != 0) {
    error = Error::http_status(t->refused_status, t->effective_url);
  } else if (!t->refused_redirect.empty()) {
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string url = effective ? effective : t->url;
    error = Error::http({}, CURLE_UNSUPPORTED_PROTOCOL, fmt::format("{} (from url ({}))", t->refused_redirect, url), url);
  } else if (code != CURLE_OK) {
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string url = effective ? effective : t->url;
    std::string text = t->errbuf[0] != '\0' ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
    HttpFailure failure = classify_curl_failure(code, t->connected);
    // Only the whole-request limit can run out here for a request that has
    // one (the head and stall limits are the engine's own).
    if (code == CURLE_OPERATION_TIMEDOUT && t->timeout_is_connect_failure) failure.connect = true;
    error = Error::http(failure, code, fmt::format("{} for url ({})", text, url), url);
  } else if (!t->head_done) {
    // A reply that ended without a head libcurl went on from (a redirect not taken).
    t->head_done = true;
    publish_head(t);
  }
  detach(t);
  finish(t, std::move(error));
}

int Engine::expire_heads() {
  const auto now = Clock::now();
  auto wait = std::chrono::milliseconds(60'000);
  struct Expired {
    Transfer* transfer;
    bool head;  // the head limit ran out (else the stall limit)
  };
  std::vector<Expired> expired;
  auto consider = [&](Transfer* t, const std::optional<Clock::time_point>& deadline, bool head) {
    if (!deadline) return false;
    if (*deadline <= now) {
      expired.push_back({t, head});
      return true;
    }
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    return false;
  };
  for (auto& [raw, t] : active_) {
    if (!consider(raw, raw->head_deadline, true)) consider(raw, raw->stall_deadline, false);
  }
  for (const Expired& x : expired) {
    Transfer* t = x.transfer;
    std::optional<Error> error;
    if (x.head) {
      std::string message = fmt::format("Operation timed out after {} ms waiting for the response head for url ({})",
                                        t->head_timeout->count(), t->url);
      error = Error::http({.connect = true, .timeout = true, .established = t->connected}, CURLE_OPERATION_TIMEDOUT,
                          std::move(message), t->url);
    } else {
      std::string message =
          fmt::format("Operation timed out: fewer than {} bytes in {} ms from url ({})", STALL_MIN_BYTES,
                      t->stall_timeout->count(), t->url);
      error = Error::http(classify_curl_failure(CURLE_OPERATION_TIMEDOUT, t->connected), CURLE_OPERATION_TIMEDOUT,
                          std::move(message), t->url);
    }
    detach(t);
    finish(t, std::move(error));
  }
  return static_cast<int>(wait.count());
}

// Wakes the consumers whose wait the data of this pass has satisfied: once
// per pass, so that a head and the body right behind it, or many reads of
// one body, cost the consumer a single wake-up. (An ending transfer wakes its
// consumer at once.)
void Engine::wake_ready() {
  for (auto& [raw, t] : active_) {
    if (!raw->wake_due) continue;
    raw->wake_due = false;
    if (raw->sink) {
      feed_sink(t);
      continue;
    }
    std::lock_guard lock(raw->mutex);
    if (raw->waiter && ready(*raw, raw->waiting_for)) wakes_.push_back(take_waiter(*raw));
  }
  for (Waiter& w : wakes_) w({});
  wakes_.clear();
}

// Takes the transfer out of the multi handle; a transfer that did not end
// cleanly has its connection closed by libcurl.
void Engine::detach(Transfer* t) {
  if (t->in_multi) {
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
  }
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  t->head_deadline.reset();
  t->stall_deadline.reset();
}

void Engine::finish(Transfer* t, std::optional<Error> error) {
  std::shared_ptr<Transfer> keep;
  if (auto it = active_.find(t); it != active_.end()) {
    keep = std::move(it->second);
    active_.erase(it);
  }
  Waiter waiter;
  {
    std::lock_guard lock(t->mutex);
    t->finished = true;
    t->error = std::move(error);
    // A sink's consumer is woken by the sink's job, once the body is in.
    if (!t->sink) waiter = take_waiter(*t);
  }
  if (waiter) waiter({});
  if (t->sink && keep) feed_sink(keep);
}

// ---- awaiting a transfer ----

struct WaitInitiation {
  WaitInitiation(std::shared_ptr<Transfer> t, std::weak_ptr<Engine> e, Until u)
      : transfer(std::move(t)), engine(std::move(e)), until(u) {}

  std::shared_ptr<Transfer> transfer;
  std::weak_ptr<Engine> engine;
  Until until;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::unique_lock lock(transfer->mutex);
    if (ready(*transfer, until)) {
      lock.unlock();
      asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
      return;
    }
    const std::uint64_t key = ++transfer->waiter_key;
    transfer->waiting_for = until;
    transfer->waiter = [h = std::move(handler), executor](std::error_code ec) mutable {
      asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    if (slot.is_connected()) {
      // A handler left behind in the slot after this wait completed finds no
      // waiter of its key and does nothing.
      slot.assign([weak = std::weak_ptr<Transfer>(transfer), engine = engine, key](asio::cancellation_type) {
        auto t = weak.lock();
        if (!t) return;
        Waiter waiter;
        {
          std::lock_guard guard(t->mutex);
          if (!t->waiter || t->waiter_key != key) return;
          waiter = take_waiter(*t);
          t->abandoned = true;
        }
        if (auto e = engine.lock()) e->abandon(t);
        waiter(asio::error::operation_aborted);
      });
    }
  }
};

asio::awaitable<void> wait(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer, Until until) {
  for (;;) {
    {
      std::lock_guard lock(transfer->mutex);
      if (ready(*transfer, until)) break;
    }
    WaitInitiation initiation(transfer, engine, until);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(std::move(initiation),
                                                                                        asio::use_awaitable);
  }
}

void abandon_if_running(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->finished || transfer->abandoned) return;
    transfer->abandoned = true;
  }
  engine->abandon(transfer);
}

// Abandons a transfer that is still running when its awaiting coroutine
// leaves early (an exception, a destroyed frame).
// (A class with a constructor: g++ 12 mishandles brace-initialised aggregates
// living in a coroutine frame.)
class AbandonUnfinished {
 public:
  AbandonUnfinished(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
      : engine_(std::move(engine)), transfer_(std::move(transfer)) {}
  AbandonUnfinished(const AbandonUnfinished&) = delete;
  AbandonUnfinished& operator=(const AbandonUnfinished&) = delete;
  ~AbandonUnfinished() { abandon_if_running(engine_, transfer_); }
  void release() { transfer_.reset(); }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> transfer_;
};

// ---- requests ----

struct StreamAccess {
  static Stream make(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer) {
    return Stream(std::move(engine), std::move(transfer));
  }
};

asio::awaitable<Result<Response>> send(std::shared_ptr<Engine> engine, Method method, std::string url,
                                       std::optional<Body> body, RequestOptions options) {
  auto prepared = engine->prepare(method, std::move(url), std::move(body), options, false);
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto t = *prepared;
  AbandonUnfinished guard(engine, t);
  engine->start(t);
  co_await wait(engine, t, Until::Finished);
  if (t->error) co_return fail(std::move(*t->error));
  Response response;
  response.status = t->status;
  response.headers = std::move(t->headers);
  response.body = std::move(t->body);
  response.url = std::move(t->effective_url);
  co_return response;
}

asio::awaitable<Result<Bytes>> get_bytes(std::shared_ptr<Engine> engine, std::string url, RequestOptions options) {
  auto response = co_await send(std::move(engine), Method::Get, std::move(url), std::nullopt, std::move(options));
  if (!response) co_return fail(std::move(response.error()));
  const auto* data = reinterpret_cast<const unsigned char*>(response->body.data());
  co_return Bytes(data, data + response->body.size());
}

asio::awaitable<Result<std::string>> get_body(std::shared_ptr<Engine> engine, std::string url, RequestOptions options) {
  auto response = co_await send(std::move(engine), Method::Get, std::move(url), std::nullopt, std::move(options));
  if (!response) co_return fail(std::move(response.error()));
  co_return std::move(response->body);
}

asio::awaitable<Result<Stream>> get_stream(std::shared_ptr<Engine> engine, std::string url, RequestOptions options) {
  auto prepared = engine->prepare(Method::Get, std::move(url), std::nullopt, options, true);
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto t = *prepared;
  AbandonUnfinished guard(engine, t);
  engine->start(t);
  co_await wait(engine, t, Until::Head);
  {
    std::lock_guard lock(t->mutex);
    if (!t->head_ready) {
      // Finished without a head: only a failure gets here.
      Error error = t->error ? std::move(*t->error) : Error::http({}, 0, "No response for url (" + t->url + ")", t->url);
      co_return fail(std::move(error));
    }
  }
  guard.release();  // the stream owns the transfer now
  co_return StreamAccess::make(std::move(engine), std::move(t));
}

// Under the transfer's mutex: the first queued chunk, joined with the ones
// after it while it is shorter than the consumer asks for (chunks that came
// before the consumer's first wait were not gathered).
Bytes take_chunk(Transfer& t) {
  Bytes chunk = std::move(t.chunks.front());
  t.chunks.pop_front();
  if (chunk.size() >= t.want || t.chunks.empty()) return chunk;
  std::size_t total = chunk.size();
  std::size_t joined = 0;
  while (joined < t.chunks.size() && total < t.want) total += t.chunks[joined++].size();
  chunk.reserve(total);
  for (; joined > 0; --joined) {
    chunk.insert(chunk.end(), t.chunks.front().begin(), t.chunks.front().end());
    t.chunks.pop_front();
  }
  return chunk;
}

// A job of a transfer's sink, on the sink's executor (at most one at a time
// per transfer): hands the sink the pieces that are ready, then, once the
// transfer has ended, its end, and wakes the consumer with the outcome. It
// returns when nothing more is ready; the client's thread posts the next job
// when more has come.
void drain_sink(const std::weak_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t) {
  Sink& sink = *t->sink;
  for (;;) {
    std::optional<Bytes> piece;
    std::optional<Error> failed;
    bool resume = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->abandoned) {
        t->sink_busy = false;
        return;
      }
      if (t->finished && t->error) {
        failed = std::move(t->error);
        t->error.reset();
      } else if (!t->chunks.empty() && ready(*t, Until::Chunk)) {
        piece = take_chunk(*t);
        t->queued -= piece->size();
        resume = t->paused && !t->resume_requested && t->queued <= t->buffer_limit / 2;
        if (resume) t->resume_requested = true;
      } else if (!t->finished) {
        t->sink_busy = false;
        return;
      }
    }
    if (resume) {
      if (auto e = engine.lock()) e->resume(t);
    }
    if (piece) {
      auto written = sink.write(*piece);
      if (written) continue;
      failed = std::move(written.error());
      // Nothing more goes in: the transfer ends here, its connection closed.
      {
        std::lock_guard lock(t->mutex);
        t->abandoned = !t->finished;
      }
      if (auto e = engine.lock()) e->abandon(t);
    } else if (!failed) {
      auto finished = sink.finish();
      if (!finished) failed = std::move(finished.error());
    }
    Waiter waiter;
    {
      std::lock_guard lock(t->mutex);
      t->sink_busy = false;
      t->drained = true;
      t->outcome = std::move(failed);
      waiter = take_waiter(*t);
    }
    if (waiter) waiter({});
    return;
  }
}

// On the client's thread: a job for the sink when it has something to take
// and none runs.
void Engine::feed_sink(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mutex);
    if (t->sink_busy || t->abandoned || t->drained || !ready(*t, Until::Chunk)) return;
    t->sink_busy = true;
  }
  auto job = [engine = weak_from_this(), t] { drain_sink(engine, t); };
  asio::post(t->sink->executor, std::move(job));
}

asio::awaitable<Result<void>> get_into(std::shared_ptr<Engine> engine, std::string url, Sink sink,
                                       RequestOptions options) {
  auto prepared = engine->prepare(Method::Get, std::move(url), std::nullopt, options, true);
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto t = *prepared;
  t->want = std::clamp<std::size_t>(sink.piece, 1, std::max<std::size_t>(t->buffer_limit, 1));
  t->gather = t->want > 1 ? t->want : 0;
  t->sink = std::make_unique<Sink>(std::move(sink));
  AbandonUnfinished guard(engine, t);
  engine->start(t);
  co_await wait(engine, t, Until::Drained);
  std::optional<Error> outcome;
  {
    // Once drained no job of the sink runs again: its calls go here, so that
    // what they hold (a download's temporary file) is let go before the
    // caller hears the outcome, not later on whichever thread drops the
    // transfer. (The client's thread still reads the sink itself.)
    std::function<Result<void>(std::span<const unsigned char>)> write;
    std::function<Result<void>()> finish;
    {
      std::lock_guard lock(t->mutex);
      outcome = std::move(t->outcome);
      write = std::exchange(t->sink->write, nullptr);
      finish = std::exchange(t->sink->finish, nullptr);
    }
  }
  if (outcome) co_return fail(std::move(*outcome));
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<Bytes>>> next_chunk(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t,
                                                         std::size_t at_least) {
  {
    std::lock_guard lock(t->mutex);
    t->want = std::clamp<std::size_t>(at_least, 1, std::max<std::size_t>(t->buffer_limit, 1));
    t->gather = t->want > 1 ? t->want : 0;
  }
  for (;;) {
    std::optional<Bytes> chunk;
    std::optional<Error> error;
    bool end = false;
    bool resume = false;
    {
      std::lock_guard lock(t->mutex);
      if (!t->chunks.empty() && ready(*t, Until::Chunk)) {
        chunk = take_chunk(*t);
        t->queued -= chunk->size();
        resume = t->paused && !t->resume_requested && t->queued <= t->buffer_limit / 2;
      } else if (t->finished) {
        if (t->error) {
          error = std::move(t->error);
          t->error.reset();  // reported once; the stream is at its end afterwards
        } else {
          end = true;
        }
      } else {
        resume = t->paused && !t->resume_requested;
      }
      if (resume) t->resume_requested = true;
    }
    if (resume) engine->resume(t);
    if (chunk) co_return std::move(chunk);
    if (error) co_return fail(std::move(*error));
    if (end) co_return std::optional<Bytes>{};
    co_await wait(engine, t, Until::Chunk);
  }
}

}  // namespace detail

// ---- Stream ----

Stream::Stream() = default;
Stream::Stream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    detail::abandon_if_running(engine_, transfer_);
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
Stream::~Stream() { detail::abandon_if_running(engine_, transfer_); }

int Stream::status() const { return transfer_->status; }
const Headers& Stream::headers() const { return transfer_->headers; }
const std::string& Stream::url() const { return transfer_->effective_url; }
std::optional<std::uint64_t> Stream::content_length() const { return transfer_->content_length; }

std::size_t Stream::buffered_bytes() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->queued;
}

std::size_t Stream::peak_buffered_bytes() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->peak;
}

asio::awaitable<Result<std::optional<Bytes>>> Stream::next(std::size_t at_least) {
  return detail::next_chunk(engine_, transfer_, at_least);
}

// ---- Client ----

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  auto engine = detail::Engine::create(std::move(options));
  if (!engine) return fail(std::move(engine.error()));
  return std::shared_ptr<Client>(new Client(std::move(*engine)));
}

Client::Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return engine_->options; }

asio::awaitable<Result<Response>> Client::send(Method method, std::string url, std::optional<Body> body,
                                               RequestOptions options) {
  return detail::send(engine_, method, std::move(url), std::move(body), std::move(options));
}

asio::awaitable<Result<Response>> Client::get(std::string url, RequestOptions options) {
  return detail::send(engine_, Method::Get, std::move(url), std::nullopt, std::move(options));
}

asio::awaitable<Result<Bytes>> Client::get_bytes(std::string url, RequestOptions options) {
  return detail::get_bytes(engine_, std::move(url), std::move(options));
}

asio::awaitable<Result<std::string>> Client::get_text(std::string url, RequestOptions options) {
  return detail::get_body(engine_, std::move(url), std::move(options));
}

asio::awaitable<Result<std::string>> Client::get_json(std::string url, RequestOptions options) {
  if (!find_header(options.headers, "Accept")) options.headers.push_back({"Accept", "application/json"});
  return detail::get_body(engine_, std::move(url), std::move(options));
}

asio::awaitable<Result<Stream>> Client::get_stream(std::string url, RequestOptions options) {
  return detail::get_stream(engine_, std::move(url), std::move(options));
}

asio::awaitable<Result<void>> Client::get_into(std::string url, Sink sink, RequestOptions options) {
  return detail::get_into(engine_, std::move(url), std::move(sink), std::move(options));
}

asio::awaitable<Result<Response>> Client::post_form(std::string url, const FormFields& fields, RequestOptions options) {
  Body body{"application/x-www-form-urlencoded", form_urlencode(fields)};
  return detail::send(engine_, Method::Post, std::move(url), std::move(body), std::move(options));
}

asio::awaitable<Result<Response>> Client::post_json(std::string url, std::string json, RequestOptions options) {
  Body body{"application/json", std::move(json)};
  return detail::send(engine_, Method::Post, std::move(url), std::move(body), std::move(options));
}

}  // namespace shared::http
