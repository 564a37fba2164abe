// Redirects of the update requests: every hop must be https, or plain http
// while the whole chain stays on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/runtime.hpp"
#include "support/test_server.hpp"
#include "launcher/self_update/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace update_test;
using test_support::Reply;
using update::UpdateStatus;

constexpr std::string_view kBuild = "0123456789abcdef0123456789abcdef01234567";

// The update server on loopback redirects to a remote name that only the
// loopback proxy fake answers (no request leaves the machine); the fake
// sends the chain back to loopback, so that the first and the final address
// are both acceptable and only the middle hop is not.
class UpdateRedirects : public ::testing::Test {
 protected:
  UpdateRedirects() {
    server.on_get("/launcher/final.txt", Reply::text("ffffffffffffffffffffffffffffffffffffffff\n"));
    proxy.otherwise(Reply::redirect(server.url("/launcher/final.txt")));
  }

  update::UpdateSource source() const {
    update::UpdateSource s;
    s.version_url = server.url("/launcher/version_linux.txt");
    s.update_url = server.url("/launcher/archive.tar.gz");
    s.response_limit = 2s;
    s.proxies = {.http = proxy.base_url(), .https = proxy.base_url()};
    return s;
  }

  UpdateStatus check() { return runtime.block_on(update::check_for_update(source(), std::string(kBuild), false)); }

  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer server;
  test_support::TestServer proxy;
  LogWatch log;
};

TEST_F(UpdateRedirects, APlainHttpHopOffLoopbackIsRefusedBeforeItIsTaken) {
  server.on("/launcher/version_linux.txt", Reply::redirect("http://updates.example.test/launcher/version_linux.txt"));
  EXPECT_EQ(check(), UpdateStatus::CheckFailed);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(server.requests_to("/launcher/final.txt").empty());
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Refusing redirect to http://updates.example.test/"), std::string::npos) << messages[0];
}

TEST_F(UpdateRedirects, HopsThatMayCarryTheUpdateAreFollowed) {
  // Plain http while every hop is on loopback.
  server.on("/launcher/version_linux.txt", Reply::redirect("/launcher/final.txt"));
  EXPECT_EQ(check(), UpdateStatus::NeedDownloading);
  // An https hop is taken: the proxy is asked for a tunnel (which it refuses, so the check fails).
  server.on("/launcher/version_linux.txt", Reply::redirect("https://updates.example.test/launcher/version_linux.txt"));
  EXPECT_NE(check(), UpdateStatus::NeedDownloading);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

}  // namespace
