// A fake Ely.by account server on loopback, and a test "browser": a plain
// HTTP client that sends the redirect to the port it reads from the
// published authorisation address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/auth_flow.hpp"
#include "auth/elyby/elyby.hpp"
#include "microsoft_fixture.hpp"
#include "support/desktop_stubs.hpp"
#include "runtime/runtime.hpp"
#include "support/test_server.hpp"

namespace elyby_test {

using test_support::RecordedRequest;
using test_support::RecordingOpener;
using test_support::Reply;

inline constexpr const char* kTokenPath = "/api/oauth2/v1/token";
inline constexpr const char* kInfoPath = "/api/account/v1/info";
inline constexpr const char* kBearer = R"({"access_token":"ely-token","refresh_token":"r","token_type":"Bearer","expires_in":3600})";
inline constexpr const char* kInfo =
    R"({"id":1,"uuid":"ffc8fdc9-5824-509e-8a57-c99b940fb996","username":"ErickSkrauch","registeredAt":1470566470})";

// What the redirect listener published: its port and the login's state.
struct Published {
  std::string url;
  std::uint16_t port = 0;
  std::string state;
};

inline std::optional<Published> parse_published(const std::string& url) {
  const std::string marker = "redirect_uri=http%3A%2F%2Flocalhost%3A";
  const auto at = url.find(marker);
  const auto state_at = url.find("&state=");
  if (at == std::string::npos || state_at == std::string::npos) return std::nullopt;
  Published p;
  p.url = url;
  p.port = static_cast<std::uint16_t>(std::stoi(url.substr(at + marker.size())));
  p.state = url.substr(state_at + 7);
  return p;
}

// One connection to 127.0.0.1:port, or to [::1]:port.
class BrowserConnection {
 public:
  explicit BrowserConnection(std::uint16_t port, bool ipv6 = false) {
    if (ipv6) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~BrowserConnection() { close(); }
  BrowserConnection(const BrowserConnection&) = delete;
  BrowserConnection& operator=(const BrowserConnection&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset, so the server's next write fails.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A browser request for `target` and the whole answer ("" when the server closed without one).
inline std::string browse(std::uint16_t port, const std::string& target, const std::string& method = "GET",
                          bool ipv6 = false) {
  BrowserConnection connection(port, ipv6);
  if (!connection.connected()) return "<refused>";
  connection.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test-browser\r\n\r\n");
  return connection.read_all();
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Runs `authenticate` in the background; the test plays the browser meanwhile.
class ElyByLogin : public ::testing::Test {
 protected:
  using StepResult = shared::Result<launcher::auth::AuthStep>;

  ElyByLogin() : ElyByLogin(nullptr) {}
  // `prepare` runs on the thread that starts the runtime's threads, before
  // it starts them (a system-call filter installed there binds them all);
  // its answer is kept in `prepared`.
  explicit ElyByLogin(const std::function<bool()>& prepare)
      : owned_runtime(runtime_prepared_by(prepare, prepared)), runtime(*owned_runtime) {
    fake.on(kInfoPath, Reply::json(kInfo));
    messages = launcher::auth::AuthMessageProvider::create(runtime, [] {});
  }
  // A login still running after a failed check must not outlive its provider.
  ~ElyByLogin() override { runtime.shutdown(); }

  launcher::auth::elyby::ElyBySettings settings() const {
    launcher::auth::elyby::ElyBySettings s;
    s.account_url = fake.base_url();
    s.site_url = "http://127.0.0.1:9/site/";
    s.app_name = "Brelvix Launcher";
    s.redirect_wait = redirect_wait;
    s.port = port;
    s.opener = opener;
    return s;
  }

  // Starts the login.
  void launch() {
    provider = std::make_unique<launcher::auth::elyby::ElyByAuthProvider>("client id+1", "se&cret", settings());
    auto task = [](launcher::auth::elyby::ElyByAuthProvider& p,
                   std::shared_ptr<launcher::auth::AuthMessageProvider> m) -> asio::awaitable<std::optional<StepResult>> {
      co_return co_await p.authenticate(std::move(m));
    };
    login = asio::co_spawn(runtime.executor(), task(*provider, messages), asio::use_future);
  }

  // Starts the login and waits until it has published its address.
  Published start() {
    launch();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = runtime.block_on(messages->get_message());
      if (message) {
        const auto* auth = message->get_if<launcher::lang::LangMessage::AuthMessage>();
        if (auth) {
          auto published = parse_published(auth->url);
          if (published) return *published;
        }
        ADD_FAILURE() << "unexpected message";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no address published";
    return {};
  }

  // The login's outcome (a test failure after 20 s).
  StepResult result() {
    if (login.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the login did not end";
      return shared::fail_text("the login did not end");
    }
    return *login.get();
  }

  std::vector<std::string> token_codes() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_to(kTokenPath)) out.push_back(r.body);
    return out;
  }

  static std::unique_ptr<shared::runtime::Runtime> runtime_prepared_by(const std::function<bool()>& prepare,
                                                                       bool& prepared) {
    std::unique_ptr<shared::runtime::Runtime> made;
    std::thread([&] {
      if (prepare) prepared = prepare();
      made = std::make_unique<shared::runtime::Runtime>(2, 1);
    }).join();
    return made;
  }

  bool prepared = true;
  std::unique_ptr<shared::runtime::Runtime> owned_runtime;
  shared::runtime::Runtime& runtime;
  test_support::TestServer fake;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::chrono::milliseconds redirect_wait{std::chrono::seconds(20)};
  std::uint16_t port = 0;  // the listener's port; 0: the system chooses
  std::shared_ptr<launcher::auth::AuthMessageProvider> messages;
  std::unique_ptr<launcher::auth::elyby::ElyByAuthProvider> provider;
  std::future<std::optional<StepResult>> login;
};

}  // namespace elyby_test
