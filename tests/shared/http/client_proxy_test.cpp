#include <map>
#include <string>

#include "http/client.hpp"
#include "http_fixture.hpp"

namespace {

using shared::http::ProxySettings;
using test_support::Reply;
using test_support::TestServer;

// `server` (from the fixture) is the origin; `proxy` records what reaches it.
class HttpProxy : public http_test::HttpTest {
 protected:
  HttpProxy() {
    server.on_get("/x", "direct");
    proxy.otherwise(Reply::text("via proxy"));
  }

  static ProxySettings settings(const std::map<std::string, std::string>& env) {
    return ProxySettings::from_environment([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  }

  std::string origin_authority() const { return "127.0.0.1:" + std::to_string(server.port()); }

  TestServer proxy;
};

TEST_F(HttpProxy, EachVariableIsHonouredAndNoProxyBypassesIt) {
  struct Case {
    std::map<std::string, std::string> env;  // "PROXY" stands for the fake proxy's address
    const char* scheme;
    bool via_proxy;
  };
  const Case cases[] = {
      {{{"http_proxy", "PROXY"}}, "http", true},
      {{{"HTTP_PROXY", "PROXY"}}, "http", true},
      {{{"all_proxy", "PROXY"}}, "http", true},
      {{{"ALL_PROXY", "PROXY"}}, "http", true},
      {{{"https_proxy", "PROXY"}}, "https", true},
      {{{"HTTPS_PROXY", "PROXY"}}, "https", true},
      {{{"ALL_PROXY", "PROXY"}}, "https", true},
      {{{"https_proxy", "PROXY"}}, "http", false},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, "http", false},
      {{{"http_proxy", "PROXY"}, {"no_proxy", "localhost,127.0.0.1"}}, "http", false},
      {{{"ALL_PROXY", "PROXY"}, {"NO_PROXY", "*"}}, "http", false},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.org"}}, "http", true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    std::string description;
    for (auto& [name, value] : env) {
      if (value == "PROXY") value = proxy.base_url();
      description += name + "=" + value + " ";
    }
    description += c.scheme;
    SCOPED_TRACE(description);
    const auto before_proxy = proxy.requests().size();
    const auto before_origin = server.requests().size();

    auto client = make_client({.proxies = settings(env)});
    auto reply = run(client->get_text(std::string(c.scheme) + "://" + origin_authority() + "/x"));

    auto proxied = proxy.requests();
    ASSERT_EQ(proxied.size() - before_proxy, c.via_proxy ? 1u : 0u);
    if (!c.via_proxy) {
      EXPECT_EQ(reply, "direct");
      EXPECT_EQ(server.requests().size() - before_origin, 1u);
      continue;
    }
    EXPECT_EQ(server.requests().size(), before_origin);
    const auto& seen = proxied.back();
    if (std::string_view(c.scheme) == "http") {
      // Plain HTTP through a proxy: the absolute address in the request line.
      EXPECT_EQ(reply, "via proxy");
      EXPECT_EQ(seen.method, "GET");
      EXPECT_EQ(seen.target, "http://" + origin_authority() + "/x");
    } else {
      // HTTPS through a proxy asks for a tunnel, which this proxy refuses.
      EXPECT_EQ(seen.method, "CONNECT");
      EXPECT_EQ(seen.target, origin_authority());
      ASSERT_FALSE(reply.has_value());
      EXPECT_TRUE(reply.error().is_connect_failure()) << reply.error().detailed();
    }
  }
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

TEST_F(HttpProxy, TheProcessEnvironmentIsNotReadBehindTheCallersBack) {
  // ctest sets NO_PROXY=127.0.0.1 for every test; settings given to the client win.
  auto client = make_client({.proxies = {.http = proxy.base_url()}});
  EXPECT_EQ(run(client->get_text(server.url("/x"))), "via proxy");
}

}  // namespace
