#include <map>
#include <string>

#include <curl/curl.h>

#include "http/client.hpp"
#include "http_fixture.hpp"

namespace {

using shared::http::ProxySettings;
using test_support::Reply;
using test_support::TestServer;

// `server` (from the fixture) is the origin on loopback; `proxy` (and
// `other_proxy`) record what reaches them and answer every request. Remote
// origins are names under example.test that only a proxy ever sees (nothing
// resolves them), so no request leaves the machine; for the same reason a
// no-proxy entry that sends a remote name direct cannot be shown here.
class HttpProxy : public http_test::HttpTest {
 protected:
  HttpProxy() {
    server.on_get("/x", "direct");
    proxy.otherwise(Reply::text("via proxy"));
    other_proxy.otherwise(Reply::text("via the other proxy"));
  }

  static ProxySettings settings(const std::map<std::string, std::string>& env) {
    return ProxySettings::from_environment([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  }

  std::string loopback_authority() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::string remote_authority() const { return "origin.example.test:" + std::to_string(server.port()); }

  TestServer proxy;
  TestServer other_proxy;
};

TEST_F(HttpProxy, EachVariableIsHonouredForRemoteHosts) {
  struct Case {
    std::map<std::string, std::string> env;  // "PROXY" and "OTHER" stand for the fake proxies' addresses
    const char* scheme;
    const char* reply;  // http: the reply; https: none (the fakes refuse tunnels)
    bool via_other = false;
  };
  const Case cases[] = {
      {{{"http_proxy", "PROXY"}}, "http", "via proxy"},
      {{{"HTTP_PROXY", "PROXY"}}, "http", "via proxy"},
      {{{"all_proxy", "PROXY"}}, "http", "via proxy"},
      {{{"ALL_PROXY", "PROXY"}}, "http", "via proxy"},
      {{{"https_proxy", "PROXY"}}, "https", nullptr},
      {{{"HTTPS_PROXY", "PROXY"}}, "https", nullptr},
      {{{"ALL_PROXY", "PROXY"}}, "https", nullptr},
      // The https proxy is not the one for http addresses, and the reverse.
      {{{"https_proxy", "PROXY"}, {"ALL_PROXY", "OTHER"}}, "http", "via the other proxy", true},
      {{{"http_proxy", "PROXY"}, {"all_proxy", "OTHER"}}, "https", nullptr, true},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.org"}}, "http", "via proxy"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    std::string description;
    for (auto& [name, value] : env) {
      if (value == "PROXY") value = proxy.base_url();
      if (value == "OTHER") value = other_proxy.base_url();
      description += name + "=" + value + " ";
    }
    description += c.scheme;
    SCOPED_TRACE(description);
    TestServer& expected = c.via_other ? other_proxy : proxy;
    TestServer& unused = c.via_other ? proxy : other_proxy;
    const auto before = expected.requests().size();
    const auto before_unused = unused.requests().size();

    auto client = make_client({.proxies = settings(env)});
    auto reply = run(client->get_text(std::string(c.scheme) + "://" + remote_authority() + "/x"));

    auto proxied = expected.requests();
    ASSERT_EQ(proxied.size() - before, 1u);
    EXPECT_EQ(unused.requests().size(), before_unused);
    EXPECT_TRUE(server.requests().empty());
    const auto& seen = proxied.back();
    if (c.reply != nullptr) {
      // Plain HTTP through a proxy: the absolute address in the request line.
      EXPECT_EQ(reply, c.reply);
      EXPECT_EQ(seen.method, "GET");
      EXPECT_EQ(seen.target, "http://" + remote_authority() + "/x");
    } else {
      // HTTPS through a proxy asks for a tunnel, which this proxy refuses.
      EXPECT_EQ(seen.method, "CONNECT");
      EXPECT_EQ(seen.target, remote_authority());
      ASSERT_FALSE(reply.has_value());
      EXPECT_TRUE(reply.error().is_connect_failure()) << reply.error().detailed();
    }
  }
}

TEST_F(HttpProxy, LoopbackAddressesNeverGoThroughAProxy) {
  const std::string port = std::to_string(server.port());
  const std::string refused = test_support::refused_url("/x");
  const std::string closed_port = refused.substr(17, refused.find('/', 17) - 17);  // after "http://127.0.0.1:"
  struct Target {
    std::string url;
    bool answered;  // the loopback server listens on 127.0.0.1 (IPv4) only
  };
  const Target targets[] = {
      {"http://127.0.0.1:" + port + "/x", true},
      {"http://localhost:" + port + "/x", true},
      {"http://LocalHost:" + port + "/x", true},
      {"http://127.45.6.7:" + closed_port + "/x", false},
      {"http://[::1]:" + closed_port + "/x", false},
      {"https://127.0.0.1:" + port + "/x", false},  // direct: a TLS handshake with a plain HTTP server fails
  };
  const std::map<std::string, std::string> environments[] = {
      {{"http_proxy", "PROXY"}, {"https_proxy", "PROXY"}},
      {{"HTTP_PROXY", "PROXY"}, {"HTTPS_PROXY", "PROXY"}},
      {{"ALL_PROXY", "PROXY"}},
      {{"all_proxy", "PROXY"}, {"no_proxy", "example.org"}},
  };
  for (auto env : environments) {
    for (auto& [name, value] : env) value = proxy.base_url();
    // (A loopback address other than 127.0.0.1 may drop connections instead of refusing them.)
    auto client = make_client({.connect_timeout = std::chrono::milliseconds(1000), .proxies = settings(env)});
    for (const auto& target : targets) {
      SCOPED_TRACE(env.begin()->first + " " + target.url);
      auto reply = run(client->get_text(target.url));
      EXPECT_TRUE(proxy.requests().empty());
      if (target.answered) {
        EXPECT_EQ(reply, "direct");
      } else {
        EXPECT_FALSE(reply.has_value());
      }
    }
  }
}

TEST_F(HttpProxy, ARedirectToLoopbackLeavesTheProxy) {
  proxy.otherwise(Reply::redirect(server.url("/x")));
  auto client = make_client({.proxies = {.http = proxy.base_url()}});
  EXPECT_EQ(run(client->get_text("http://" + remote_authority() + "/start")), "direct");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().front().target, "http://" + remote_authority() + "/start");
  EXPECT_EQ(server.requests_to("/x").size(), 1u);
}

TEST_F(HttpProxy, SettingsFromTheEnvironmentPreferLowerCase) {
  auto s = settings({{"http_proxy", "http://lower:1"},
                     {"HTTP_PROXY", "http://upper:1"},
                     {"HTTPS_PROXY", "http://secure:2"},
                     {"no_proxy", ""},
                     {"NO_PROXY", "a.example"}});
  EXPECT_EQ(s.http, "http://lower:1");
  EXPECT_EQ(s.https, "http://secure:2");
  EXPECT_EQ(s.all, "");
  EXPECT_EQ(s.no_proxy, "a.example");  // an empty lower-case value does not hide the upper-case one
  EXPECT_EQ(s.proxy_for("http://h/a"), "http://lower:1");
  EXPECT_EQ(s.proxy_for("HTTPS://h/a"), "http://secure:2");
  s.all = "socks5://all:3";
  s.http.clear();
  EXPECT_EQ(s.proxy_for("http://h/a"), "socks5://all:3");
}

TEST(LoopbackHosts, WhatCountsAsLoopback) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LOCALHOST", "::1", "[::1]"}) {
    EXPECT_TRUE(shared::http::is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1.2", "127.0.0.1x", "localhost.example",
                           "x.localhost", "[::2]", "", "0x7f.0.0.1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(shared::http::is_loopback_host(host)) << host;
  }
  EXPECT_TRUE(shared::http::is_loopback_url("http://127.0.0.1:1/a?b"));
  EXPECT_TRUE(shared::http::is_loopback_url("https://u:p@[::1]:8/"));
  EXPECT_TRUE(shared::http::is_loopback_url("http://localhost"));
  EXPECT_FALSE(shared::http::is_loopback_url("http://127.0.0.1.example.test/"));
  EXPECT_FALSE(shared::http::is_loopback_url("http://example.test/127.0.0.1"));
  EXPECT_FALSE(shared::http::is_loopback_url("http://127.0.0.1@example.test/"));
}

// The host the client's helpers find in an address is the one libcurl
// connects to: the scheme ends at the first ":", whatever follows later.
TEST(LoopbackHosts, AnAddressIsReadAsLibcurlReadsIt) {
  for (const char* url : {"http:/evil.test/?x=://127.0.0.1/", "http://evil.test/?x=://127.0.0.1/",
                          "http:///127.0.0.1/x", "http://evil.test#@127.0.0.1/", "http://127.0.0.1:99@evil.test/",
                          "http://evil.test\\@127.0.0.1/", "HTTP://LOCALHOST:80/", "http://[::1]:8/",
                          "http://evil.test?@127.0.0.1/", "https:127.0.0.1/x", "http://127.0.0.1"}) {
    SCOPED_TRACE(url);
    CURLU* parsed = curl_url();
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK) curl_url_get(parsed, CURLUPART_HOST, &host, 0);
    const bool loopback = host != nullptr && shared::http::is_loopback_host(host);
    curl_free(host);
    curl_url_cleanup(parsed);
    EXPECT_EQ(shared::http::is_loopback_url(url), loopback);
  }
  // Encoding starts after that host, not after a later "://".
  EXPECT_EQ(shared::http::encode_url("http:/h/a b?x=://y/ c"), "http:/h/a%20b?x=://y/%20c");
  EXPECT_EQ(shared::http::encode_url("http:///h/a b"), "http:///h/a%20b");
}

TEST_F(HttpProxy, TheProcessEnvironmentIsNotReadBehindTheCallersBack) {
  // ctest sets NO_PROXY for every test; settings given to the client win.
  auto client = make_client({.proxies = {.http = proxy.base_url(), .no_proxy = ""}});
  EXPECT_EQ(run(client->get_text("http://" + remote_authority() + "/x")), "via proxy");
}

}  // namespace
