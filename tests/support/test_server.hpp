// A loopback HTTP/1.1 server for tests, able to misbehave on purpose.
//
//   test_support::TestServer server;                     // 127.0.0.1, port chosen by the system
//   server.on_get("/a", "hello");
//   server.on("/slow", test_support::Behaviour::StallAfterHeaders);
//   server.on("/gone", test_support::Reply::status_code(404, "no such file"));
//   server.on("/login", [](const test_support::RecordedRequest& r) { return test_support::Reply::json(r.body); });
//   client->get_text(server.url("/a"));
//   server.requests();                                   // every request, in arrival order
//   server.max_in_flight();                              // most requests being answered at once
//   server.wait_until([](const auto& s) { return s.connections_open == 0; });
//
// It runs on its own thread and stops in its destructor, which also ends
// every stall. Routes match the request path (without the query), the newest
// registration first; a request no route matches gets `otherwise`'s reply
// (404 by default), which is how a fake proxy answers absolute-URI requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace test_support {

using shared::http::Header;
using shared::http::Headers;

enum class Behaviour {
  Normal,             // the head, then the body
  CloseWithoutReply,  // reads the request, then closes the connection
  DelayHead,          // waits `wait` (0: until the server stops), then answers normally
  StallAfterHeaders,  // sends the head, waits `wait` (0: until the server stops), then the body
  StallMidBody,       // sends the head and `body_prefix` bytes, waits `wait` (0: until stopped), then the rest
  CloseMidBody,       // sends the head (with the full length) and `body_prefix` bytes, then closes
  ResetMidBody,       // sends the head and `body_prefix` bytes, then resets the connection
  Trickle,            // sends the head, then the body in pieces of `body_prefix` bytes with `wait` before each
  Interim,            // sends "102 Processing" heads `wait` apart, `body_prefix` of them, then answers normally
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;  // as sent on the wire (already compressed for `gzip`)
  Behaviour behaviour = Behaviour::Normal;
  std::chrono::milliseconds wait{0};
  std::size_t body_prefix = 0;
  std::size_t chunk_size = 0;  // > 0: "Transfer-Encoding: chunked" in pieces of this size
  bool close = false;          // "Connection: close" and close after the reply

  static Reply bytes(std::string body, std::string content_type = "application/octet-stream");
  static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply json(std::string body);
  static Reply status_code(int status, std::string body = {});
  static Reply redirect(std::string location, int status = 302);
  // The body gzip-compressed, with "Content-Encoding: gzip".
  static Reply gzip(std::string_view body, std::string content_type = "text/plain; charset=utf-8");
  static Reply chunked(std::string body, std::size_t chunk_size);
  // A default reply showing a behaviour: a 1 KiB body, cut or stalled after 100 bytes.
  static Reply misbehave(Behaviour behaviour, std::chrono::milliseconds wait = {});

  Reply&& with_header(std::string name, std::string value) &&;
  Reply&& with(Behaviour behaviour, std::chrono::milliseconds wait = {}, std::size_t body_prefix = 0) &&;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/a?x=1", or "http://host:port/a" to a proxy, or "host:port" for CONNECT
  std::string path;    // the target without its query, percent-decoded (what routes match)
  Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point time;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  std::optional<std::string_view> header(std::string_view name) const {
    return shared::http::find_header(headers, name);
  }
};

struct ServerStats {
  std::size_t connections_accepted = 0;
  std::size_t connections_open = 0;
  std::size_t requests = 0;
  std::size_t in_flight = 0;  // requests read and not yet answered completely
  std::size_t max_in_flight = 0;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const;

  // Any method.
  void on(std::string path, Reply reply);
  void on(std::string path, Behaviour behaviour);
  void on(std::string path, Handler handler);
  // One method only.
  void on_get(std::string path, std::string body, std::string content_type = "application/octet-stream");
  void on_get(std::string path, Reply reply);
  void on_post(std::string path, Handler handler);
  // The file's bytes, read when a request arrives (404 when it is missing).
  void on_file(std::string path, std::filesystem::path file);
  void on_status(std::string path, int status, std::string body = {});
  // Requests that no route matches.
  void otherwise(Reply reply);
  void otherwise(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  ServerStats stats() const;
  std::size_t max_in_flight() const { return stats().max_in_flight; }
  std::size_t connections_accepted() const { return stats().connections_accepted; }

  // Waits until `condition` holds for the server's figures (checked at each
  // change); false when `limit` passes first.
  bool wait_until(const std::function<bool(const ServerStats&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops serving: every connection is closed and every stall ends. Also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An address on 127.0.0.1 where nothing listens (connections are refused).
std::string refused_url(std::string_view path = "/");

// A listener on 127.0.0.1 whose accept queue is full, so that a connect to it
// never completes (for connect time-outs).
class UnresponsiveListener {
 public:
  UnresponsiveListener();
  ~UnresponsiveListener();
  UnresponsiveListener(const UnresponsiveListener&) = delete;
  UnresponsiveListener& operator=(const UnresponsiveListener&) = delete;
  std::string url(std::string_view path = "/") const;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// gzip-compresses `data` (a whole gzip member).
std::string gzip_compress(std::string_view data);

}  // namespace test_support
