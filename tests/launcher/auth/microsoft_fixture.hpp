// One loopback server playing the Microsoft login host, Xbox Live, XSTS and
// the game services, with scripted answers per case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/microsoft/microsoft.hpp"
#include "platform/desktop.hpp"
#include "runtime/runtime.hpp"
#include "support/test_server.hpp"

namespace microsoft_test {

using test_support::RecordedRequest;
using test_support::Reply;

inline constexpr const char* kUserAuthOk =
    R"({"IssueInstant":"x","Token":"xbl-user-token","DisplayClaims":{"xui":[{"uhs":"hash-1"}]}})";
// The user hash here differs from the one in kUserAuthOk ("hash-other" against "hash-1"), so a
// recorded request shows which of the two replies its hash was taken from.
inline constexpr const char* kXstsOk =
    R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"hash-other"}]}})";
inline constexpr const char* kLoginOk =
    R"({"username":"uuid-ish","access_token":"game-token","token_type":"Bearer","expires_in":86400,"roles":[]})";

// Runs `task` to completion for a result that is not default-constructible.
template <class T>
T await_on(shared::runtime::Runtime& runtime, asio::awaitable<T> task) {
  // The optional gives block_on a result type with a default constructor even when T has none. The
  // task is a parameter, not a capture, so the coroutine frame owns it.
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return *runtime.block_on(wrapped(std::move(task)));
}

struct FakeServices {
  test_support::TestServer server;

  // Only the token exchange is answered by default. A test that calls on() again for one of these
  // paths gets its new reply instead.
  FakeServices() {
    server.on("/user/authenticate", Reply::json(kUserAuthOk));
    server.on("/xsts/authorize", Reply::json(kXstsOk));
    server.on("/authentication/login_with_xbox", Reply::json(kLoginOk));
  }

  launcher::auth::microsoft::XboxEndpoints endpoints() const {
    launcher::auth::microsoft::XboxEndpoints e;
    e.user_auth_url = server.base_url();
    e.site_name = "user.auth.example";
    e.relying_party = "http://auth.example";
    e.xsts_url = server.base_url();
    e.services_url = server.base_url();
    e.services_host = "api.services.example";
    return e;
  }

  launcher::auth::microsoft::MicrosoftSettings settings(std::shared_ptr<shared::platform::Opener> opener = nullptr) const {
    using namespace std::chrono_literals;
    launcher::auth::microsoft::MicrosoftSettings s;
    s.client_id = "00000000402b5328";
    s.login_url = server.base_url();
    s.xbox = endpoints();
    // The waits are milliseconds, so a login that polls several times still ends far inside the
    // five-second deadline.
    s.polling.deadline = 5s;
    s.polling.interval_unit = 1ms;
    s.polling.default_interval = 10ms;
    s.polling.slow_down_step = 10ms;
    s.polling.max_lost_reply_interval = 40ms;
    s.opener = std::move(opener);
    // The server's base URL is used for every endpoint, and it is plain http on loopback, which
    // is_openable_link refuses without this permission.
    s.allow_loopback_http = true;
    return s;
  }

  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to(path)) out.push_back(r.body);
    return out;
  }
};

}  // namespace microsoft_test
