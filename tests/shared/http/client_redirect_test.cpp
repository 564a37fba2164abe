// The redirect policy for code that must only come from safe addresses:
// every hop of a chain is checked before it is followed.
#include <string>

#include "http/client.hpp"
#include "http_fixture.hpp"

namespace {

using shared::http::RedirectPolicy;
using test_support::Reply;
using test_support::TestServer;

// `server` (loopback) starts the chains; `proxy` is the only way to the
// remote names under example.test, so a hop to one of them shows up there
// and no request leaves the machine.
class HttpRedirects : public http_test::HttpTest {
 protected:
  HttpRedirects() {
    server.on_get("/final", "final");
    server.on("/to-final", Reply::redirect("/final"));
    // Would send the chain back to loopback, so that only the middle hop is remote.
    proxy.otherwise(Reply::redirect(server.url("/final")));
  }

  std::shared_ptr<shared::http::Client> client(RedirectPolicy policy) {
    return make_client({.redirects = policy, .proxies = {.http = proxy.base_url(), .https = proxy.base_url()}});
  }

  TestServer proxy;
};

TEST_F(HttpRedirects, EveryHopIsCheckedBeforeItIsFollowed) {
  struct Case {
    const char* name;
    std::string start;       // the request's own address
    std::string hop;         // where the server at `start` redirects (empty: the start is the address asked for)
    RedirectPolicy policy;
    bool reaches_final;      // the body "final" arrives
    std::size_t proxy_seen;  // requests (or tunnels) the proxy saw
  };
  const Case cases[] = {
      {"loopback chain over http", server.url("/to-final"), "", RedirectPolicy::HttpsOrLoopback, true, 0},
      {"plain http hop to a remote name", server.url("/hop"), "http://updates.example.test/next",
       RedirectPolicy::HttpsOrLoopback, false, 0},
      {"the same hop without the policy", server.url("/hop"), "http://updates.example.test/next", RedirectPolicy::Any,
       true, 1},
      {"relative hop staying on loopback", server.url("/hop"), "to-final", RedirectPolicy::HttpsOrLoopback, true, 0},
      {"protocol-relative hop to a remote name", server.url("/hop"), "//updates.example.test/next",
       RedirectPolicy::HttpsOrLoopback, false, 0},
      // An https hop is followed (the proxy refuses the tunnel it asks for).
      {"https hop to a remote name", server.url("/hop"), "https://updates.example.test/next",
       RedirectPolicy::HttpsOrLoopback, false, 1},
      {"a plain http remote address itself", "http://updates.example.test/start", "", RedirectPolicy::HttpsOrLoopback,
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.hop.empty()) server.on("/hop", Reply::redirect(c.hop));
    const auto proxy_before = proxy.requests().size();
    const auto final_before = server.requests_to("/final").size();

    auto result = run(client(c.policy)->get_text(c.start));

    EXPECT_EQ(proxy.requests().size() - proxy_before, c.proxy_seen);
    if (c.reaches_final) {
      EXPECT_EQ(result, "final");
      EXPECT_EQ(server.requests_to("/final").size() - final_before, 1u);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(server.requests_to("/final").size(), final_before);
    if (c.proxy_seen == 0) {
      const auto& e = result.error();
      EXPECT_EQ(e.client_code(), 1) << e.detailed();
      EXPECT_FALSE(e.is_connect_failure()) << e.detailed();
      EXPECT_NE(e.detailed().find("Refusing"), std::string::npos) << e.detailed();
      EXPECT_NE(e.detailed().find("updates.example.test"), std::string::npos) << e.detailed();
    }
  }
}

TEST_F(HttpRedirects, StreamsAreCheckedTheSameWay) {
  server.on("/hop", Reply::redirect("http://updates.example.test/next"));
  auto stream = run(client(RedirectPolicy::HttpsOrLoopback)->get_stream(server.url("/hop")));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().client_code(), 1) << stream.error().detailed();
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
