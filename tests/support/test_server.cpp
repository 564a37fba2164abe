/*
 * Runs an HTTP/1.1 server for tests on one background thread and builds the replies it sends. The
 * constructor binds a loopback port and spawns accept_loop, which starts a serve coroutine per
 * connection; serve parses a request, records it, gets its handler from find_handler and lets
 * respond write the reply, misbehaving as the reply demands. Routes, log and figures are shared
 * with the test's threads under one mutex, and changes to the figures wake wait_until. The free
 * functions at the end supply addresses that refuse or hang, and gzip data.
 */
#include "support/test_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

using asio::ip::tcp;
// Errors arrive as the first element of the awaited tuple instead of as exceptions, so a dropped
// connection is an ordinary branch in the coroutines.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 523: return "Origin Is Unreachable";
    default: return "Status";
  }
}

// The result is a view into the argument's storage and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// %XX escapes decoded; anything else kept.
std::string percent_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hex: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" and "%zz"
    // stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && value(text[i + 1]) >= 0 && value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Route {
  // Empty matches any method.
  std::optional<std::string> method;
  std::string path;
  TestServer::Handler handler;
};

}  // namespace

// ---- Reply ----

Reply Reply::bytes(std::string body, std::string content_type) {
  Reply r;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, std::string content_type) { return bytes(std::move(body), std::move(content_type)); }

Reply Reply::json(std::string body) { return bytes(std::move(body), "application/json"); }

Reply Reply::status_code(int status, std::string body) {
  Reply r = text(std::move(body));
  r.status = status;
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

Reply Reply::gzip(std::string_view body, std::string content_type) {
  // The body is compressed here, so the Content-Length that respond derives from it counts
  // compressed bytes.
  Reply r = bytes(gzip_compress(body), std::move(content_type));
  r.headers.push_back({"Content-Encoding", "gzip"});
  return r;
}

Reply Reply::chunked(std::string body, std::size_t chunk_size) {
  Reply r = bytes(std::move(body));
  // A size of 0 leaves the reply unchunked, sent with a Content-Length.
  r.chunk_size = chunk_size;
  return r;
}

Reply Reply::misbehave(Behaviour behaviour, std::chrono::milliseconds wait) {
  // The 100 is read differently by each behaviour: Trickle sends ten pieces of 100 bytes and one
  // of 24, Interim sends 100 interim heads.
  return bytes(std::string(1024, 'x')).with(behaviour, wait, 100);
}

// Returns a reference to the temporary it was called on, so the result must be moved into a Reply
// within the same expression.
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.push_back({std::move(name), std::move(value)});
  return std::move(*this);
}

Reply&& Reply::with(Behaviour b, std::chrono::milliseconds w, std::size_t prefix) && {
  behaviour = b;
  wait = w;
  body_prefix = prefix;
  return std::move(*this);
}

// ---- the server ----

struct TestServer::Impl {
  // Guards routes, fallback, log, stats and stopped. It is not recursive, so nothing called with
  // it held may lock it again.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  Handler fallback = [](const RecordedRequest&) { return Reply::status_code(404, "not found"); };
  std::vector<RecordedRequest> log;
  ServerStats stats;

  // Optional so that stop can destroy the acceptor and the context while the log and figures stay
  // readable.
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;

  void add_route(std::optional<std::string> method, std::string path, Handler handler) {
    std::lock_guard lock(mutex);
    routes.push_back({std::move(method), std::move(path), std::move(handler)});
  }

  // Returns a copy, so the handler runs without the lock and may itself add routes or read the
  // log. Searching backwards lets a newer route win; with a GET route added after an any-method
  // route for the same path, a POST still reaches the older one.
  Handler find_handler(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->path == request.path && (!it->method || *it->method == request.method)) return it->handler;
    }
    return fallback;
  }

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f(stats);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      std::error_code ignored;
      // Small writes go out immediately instead of being held back to be merged, which keeps
      // trickled pieces and chunks apart in time.
      socket.set_option(tcp::no_delay(true), ignored);
      std::size_t id = 0;
      update([&](ServerStats& s) {
        // Numbered from 1 under the lock; serve stamps this id on the connection's requests.
        id = ++s.connections_accepted;
        ++s.connections_open;
      });
      asio::co_spawn(*io, serve(std::move(socket), id), asio::detached);
    }
  }

  // Waits `wait` (0: until the server stops); false when the peer closed
  // the connection meanwhile.
  asio::awaitable<bool> pause(tcp::socket& socket, std::chrono::milliseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(*io);
    if (wait.count() == 0) {
      timer.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer.expires_after(wait);
    }
    // Whichever finishes first cancels the other. Readability means either new bytes or the end of
    // the stream, which the peek below tells apart.
    auto which = co_await (timer.async_wait(use_tuple) || socket.async_wait(tcp::socket::wait_read, use_tuple));
    if (which.index() == 0) co_return true;
    char byte = 0;
    std::error_code ec;
    // Peeking leaves the byte in the socket for serve's next read. A peer that only shuts down its
    // sending side also counts as closed.
    const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec || n == 0) co_return false;
    // Bytes of a next request: leave them for later and wait for the timer alone.
    auto [timer_ec] = co_await timer.async_wait(use_tuple);
    co_return !timer_ec || timer_ec == asio::error::operation_aborted;
  }

  // Writes part of the body, in chunks when the reply is chunked.
  asio::awaitable<bool> write_body(tcp::socket& socket, const Reply& reply, std::string_view part) {
    // An empty part writes nothing in chunked mode: a chunk of size 0 would end the body early,
    // and that marker is left to respond.
    if (reply.chunk_size == 0) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(part), use_tuple);
      co_return !ec;
    }
    while (!part.empty()) {
      auto piece = part.substr(0, reply.chunk_size);
      part.remove_prefix(piece.size());
      // Sizes are in hex. Ten bytes with a chunk_size of 4 become chunks of 4, 4 and 2; a 26-byte
      // chunk starts with "1a".
      std::string frame = fmt::format("{:x}\r\n", piece.size());
      frame.append(piece);
      frame.append("\r\n");
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), use_tuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  // Answers one request; false when the connection is to be closed.
  asio::awaitable<bool> respond(tcp::socket& socket, const Reply& reply, bool client_closes) {
    if (reply.behaviour == Behaviour::CloseWithoutReply) co_return false;
    if (reply.behaviour == Behaviour::DelayHead && !co_await pause(socket, reply.wait)) co_return false;
    if (reply.behaviour == Behaviour::Interim) {
      static constexpr std::string_view processing = "HTTP/1.1 102 Processing\r\n\r\n";
      // Here body_prefix is a count of heads, not of bytes, and the pause comes before each one.
      for (std::size_t i = 0; i < reply.body_prefix; ++i) {
        if (!co_await pause(socket, reply.wait)) co_return false;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(processing), use_tuple);
        if (ec) co_return false;
      }
    }

    const bool close = reply.close || client_closes;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    // A Content-Length set by the handler is sent unchanged and suppresses the computed one, so a
    // reply can announce a length that differs from its body.
    bool has_length = false;
    for (const auto& h : reply.headers) {
      if (shared::http::find_header({h}, "Content-Length")) has_length = true;
      head += fmt::format("{}: {}\r\n", h.name, h.value);
    }
    if (reply.chunk_size > 0) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      // The full size is announced even when the body will be cut: a default CloseMidBody reply
      // promises 1024 bytes and delivers 100.
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    {
      // The head is written on its own, so a client has it before any stall in the body begins.
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
      if (ec) co_return false;
    }

    std::string_view body = reply.body;
    switch (reply.behaviour) {
      case Behaviour::StallAfterHeaders:
        if (!co_await pause(socket, reply.wait)) co_return false;
        break;
      case Behaviour::Trickle:
        while (!body.empty()) {
          // A prefix of 0 is raised to 1, since empty pieces would never use up the body. When the
          // loop ends nothing is left for the write after the switch.
          auto piece = body.substr(0, std::max<std::size_t>(reply.body_prefix, 1));
          body.remove_prefix(piece.size());
          if (!co_await pause(socket, reply.wait)) co_return false;
          if (!co_await write_body(socket, reply, piece)) co_return false;
        }
        break;
      case Behaviour::StallMidBody:
      case Behaviour::CloseMidBody:
      case Behaviour::ResetMidBody: {
        auto prefix = body.substr(0, std::min(reply.body_prefix, body.size()));
        // What remains in body is sent after the switch once StallMidBody's pause is over; the two
        // closing behaviours return before that.
        body.remove_prefix(prefix.size());
        if (!co_await write_body(socket, reply, prefix)) co_return false;
        if (reply.behaviour == Behaviour::StallMidBody) {
          if (!co_await pause(socket, reply.wait)) co_return false;
          break;
        }
        std::error_code ignored;
        if (reply.behaviour == Behaviour::ResetMidBody) {
          // Lingering for zero seconds makes close drop the connection with a reset, where
          // shutdown ends the stream in an orderly way.
          socket.set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
          socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        socket.close(ignored);
        co_return false;
      }
      default:
        break;
    }
    if (!co_await write_body(socket, reply, body)) co_return false;
    if (reply.chunk_size > 0) {
      // The final empty chunk follows only a complete body, so a client can recognise a chunked
      // reply that was cut short.
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
      if (ec) co_return false;
    }
    co_return !close;
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
    // Its destructor lowers the count on every way out of serve, including when the coroutine is
    // destroyed while suspended because the io_context goes away.
    struct Closed {
      Impl* self;
      ~Closed() {
        self->update([](ServerStats& s) { --s.connections_open; });
      }
    } closed{this};

    // Kept across requests because async_read_until may read beyond the blank line, into the body
    // or a following request. n covers only the head, blank line included.
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
      if (ec) co_return;
      std::string head = buffer.substr(0, n);
      buffer.erase(0, n);

      RecordedRequest request;
      request.time = std::chrono::steady_clock::now();
      request.connection = id;
      std::string_view rest = head;
      auto line_end = rest.find("\r\n");
      std::string_view line = rest.substr(0, line_end);
      rest.remove_prefix(line_end + 2);
      auto sp1 = line.find(' ');
      // The first and last spaces delimit the target, so "GET /a b HTTP/1.1" has the target "/a
      // b". With fewer than two spaces the connection ends without a reply.
      auto sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
      request.method = std::string(line.substr(0, sp1));
      request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      // The query is cut before decoding, so an escaped question mark stays in the path:
      // "/a%3Fb?x=1" gives "/a?b".
      request.path = percent_decode(request.target.substr(0, request.target.find('?')));
      while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view header = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        auto colon = header.find(':');
        // Also skips the empty line that ends the head. Splitting at the first colon keeps the
        // port in a value such as "localhost:80".
        if (colon == std::string_view::npos) continue;
        request.headers.push_back({std::string(trim(header.substr(0, colon))), std::string(trim(header.substr(colon + 1)))});
      }
      // Stays 0, meaning no body, when the header is absent or does not start with a number.
      std::size_t length = 0;
      if (auto text = request.header("Content-Length")) {
        std::from_chars(text->data(), text->data() + text->size(), length);
      }
      if (buffer.size() < length) {
        // Reads just the missing bytes: with a length of 10 and 4 already buffered, 6 more.
        auto [read_ec, read] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                         asio::transfer_exactly(length - buffer.size()), use_tuple);
        if (read_ec) co_return;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      const bool client_closes = request.header("Connection") == "close";

      {
        // Logged and counted in one step before the handler runs, so a handler finds its own
        // request in the log, and a waiter woken by the count finds it there too.
        std::lock_guard lock(mutex);
        log.push_back(request);
        ++stats.requests;
        ++stats.in_flight;
        stats.max_in_flight = std::max(stats.max_in_flight, stats.in_flight);
      }
      changed.notify_all();

      // The handler runs on the server's only thread; while it blocks, no other connection makes
      // progress.
      Reply reply = find_handler(request)(request);
      const bool keep = co_await respond(socket, reply, client_closes);
      // Counted down whether or not the reply could be written in full.
      update([](ServerStats& s) { --s.in_flight; });
      if (!keep) {
        std::error_code ignored;
        socket.close(ignored);
        co_return;
      }
    }
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.io.emplace();
  // Port 0 lets the system choose; the actual port is read back before the thread starts, so
  // port() needs no lock.
  s.acceptor.emplace(*s.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.port = s.acceptor->local_endpoint().port();
  // Spawned before run, which would return at once if the context had no work.
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io->run(); });
}

TestServer::~TestServer() { stop(); }

// Later calls return early. It must not be called from a handler, because the server thread would
// then join itself.
void TestServer::stop() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
  }
  // The thread has to be joined before the context is destroyed, as run is still using it. The
  // mutex is free by now because running coroutines may need it to finish.
  s.io->stop();
  s.thread.join();
  // Destroying the io_context destroys every connection's coroutine, closing its socket.
  s.acceptor.reset();
  // Comes after the acceptor, which refers to the context. Destroying the coroutines updates the
  // open-connection count, which takes the mutex, so it must not be held here.
  s.io.reset();
  s.changed.notify_all();
}

std::uint16_t TestServer::port() const { return impl_->port; }
std::string TestServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string TestServer::url(std::string_view path) const { return base_url() + std::string(path); }

void TestServer::on(std::string path, Reply reply) {
  // Each request gets a fresh copy, so the registered reply can be served repeatedly.
  impl_->add_route(std::nullopt, std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestServer::on(std::string path, Behaviour behaviour) { on(std::move(path), Reply::misbehave(behaviour)); }

void TestServer::on(std::string path, Handler handler) {
  impl_->add_route(std::nullopt, std::move(path), std::move(handler));
}

void TestServer::on_get(std::string path, std::string body, std::string content_type) {
  on_get(std::move(path), Reply::bytes(std::move(body), std::move(content_type)));
}

void TestServer::on_get(std::string path, Reply reply) {
  // The method is compared exactly, so a HEAD request does not match this route.
  impl_->add_route("GET", std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestServer::on_post(std::string path, Handler handler) {
  impl_->add_route("POST", std::move(path), std::move(handler));
}

void TestServer::on_file(std::string path, std::filesystem::path file) {
  on(std::move(path), [file = std::move(file)](const RecordedRequest&) {
    // Opened anew per request, so a test may replace the file between requests.
    std::ifstream in(file, std::ios::binary);
    if (!in) return Reply::status_code(404, "missing file");
    return Reply::bytes(std::string(std::istreambuf_iterator<char>(in), {}));
  });
}

void TestServer::on_status(std::string path, int status, std::string body) {
  on(std::move(path), Reply::status_code(status, std::move(body)));
}

void TestServer::otherwise(Reply reply) {
  otherwise([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestServer::otherwise(Handler handler) {
  // Requests may be copying the fallback on the server thread at this moment.
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> TestServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    // Compares decoded paths: "/a b" finds a request for "/a%20b?x=1".
    if (r.path == path) out.push_back(r);
  }
  return out;
}

ServerStats TestServer::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

bool TestServer::wait_until(const std::function<bool(const ServerStats&)>& condition,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The condition runs with the mutex held, so it must use the figures passed to it; calling
  // stats() or requests() from it would deadlock. It is checked before waiting, so one that
  // already holds returns at once.
  return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->stats); });
}

// ---- helpers ----

namespace {

// Returns a bound socket that is not yet listening; the caller owns and closes it.
int loopback_socket(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  // The address was bound with port 0, so the port the kernel picked has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string refused_url(std::string_view path) {
  // The socket never listens, and closing it releases the port, so a connect finds no listener.
  std::uint16_t port = 0;
  ::close(loopback_socket(&port));
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

UnresponsiveListener::UnresponsiveListener() {
  listener_ = loopback_socket(&port_);
  ::listen(listener_, 0);
  // With a backlog of 0 the queue holds one connection; once it is there,
  // the kernel drops further SYNs and connects hang.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because the second connect is meant to hang and would otherwise block the
    // constructor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
    if (i == 0) {
      // Waits up to five seconds for the first connection to be established, so that it fills the
      // queue before the second attempt.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 5000);
    }
  }
}

UnresponsiveListener::~UnresponsiveListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string UnresponsiveListener::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string gzip_compress(std::string_view data) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format adds no archive structure, leaving just the gzip stream of the single entry's
  // data.
  archive_write_set_format_raw(a);
  archive_write_set_bytes_per_block(a, 0);
  // The memory writer cannot grow its buffer, so room is left for input that does not compress:
  // 1000 bytes get 1000 + 10 + 4096 = 5106.
  std::string out(data.size() + data.size() / 100 + 4096, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "body");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, entry);
  archive_write_data(a, data.data(), data.size());
  // Closing flushes the compressor and the gzip trailer, so used is final only after it; out must
  // not be resized earlier.
  archive_write_close(a);
  archive_entry_free(entry);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace test_support
