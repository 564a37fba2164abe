// Every sign-in back-end sends its requests through the proxies the main
// window receives with its services. The back-ends' addresses are remote
// names that only the loopback proxy fake answers (nothing resolves them),
// so a request that did not go through the proxy fails and none leaves the
// machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launcher_app.hpp"
#include "auth/base.hpp"
#include "auth/providers.hpp"
#include "microsoft_fixture.hpp"
#include "support/app_services.hpp"
#include "support/headless_gui.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using launcher::auth::AuthStep;
using microsoft_test::await_on;
using test_support::Reply;
namespace evm = shared::version::extra_version_metadata;

class SignInProxies : public ::testing::Test {
 protected:
  // A client sends a plain http request to a proxy with the full address in its request line, so
  // the fake's routes are whole URLs. The replies are fixed by address and do not depend on the
  // tokens sent.
  SignInProxies() {
    proxy.on("http://login.example.test/oauth20_token.srf", Reply::json(
        R"({"token_type":"bearer","access_token":"ms-access","refresh_token":"ms-refresh","expires_in":3600})"));
    proxy.on("http://xbox.example.test/user/authenticate", Reply::json(microsoft_test::kUserAuthOk));
    proxy.on("http://xsts.example.test/xsts/authorize", Reply::json(microsoft_test::kXstsOk));
    proxy.on("http://games.example.test/authentication/login_with_xbox", Reply::json(microsoft_test::kLoginOk));
    proxy.on("http://games.example.test/minecraft/profile",
             Reply::json(R"({"id":"0123abcd0123abcd0123abcd0123abcd","name":"Steve"})"));
    proxy.on("http://ely.example.test/api/account/v1/info",
             Reply::json(R"({"id":1,"uuid":"ffc8fdc9-5824-509e-8a57-c99b940fb996","username":"Erick"})"));
    proxy.on("http://tg.example.test/auth/login/profile", Reply::json(R"({"uuid":"0a1b","username":"Alex"})"));

    launcher::config::Config config;
    config.data_directory = dir / "data";
    auto services = test_support::app_services(test_support::refused_url("/versions.json"), dir / "temp");
    // Both schemes lead to the one fake. The proxies have to be set before the services are moved
    // into create, as the window takes them from there.
    services.proxies = {.http = proxy.base_url(), .https = proxy.base_url()};
    auto made = launcher::app::LauncherApp::create(gui.context(), std::move(config), false, std::move(services));
    EXPECT_TRUE(made) << made.error().detailed();
    app = std::move(*made);
  }

  // The window's own provider settings, pointed at remote names.
  launcher::auth::ProviderSettings settings() const {
    // Starts from a copy of the window's settings, so whatever the window put there about proxies
    // is kept and just the addresses change. Settings built from scratch would not show that the
    // window passes its proxies on.
    auto s = app->auth_state.provider_settings;
    s.microsoft.login_url = "http://login.example.test";
    s.microsoft.xbox.user_auth_url = "http://xbox.example.test";
    s.microsoft.xbox.xsts_url = "http://xsts.example.test";
    s.microsoft.xbox.services_url = "http://games.example.test";
    // Telegram needs no line here, because its address is part of the back-end value given to
    // get_auth_provider.
    s.elyby.account_url = "http://ely.example.test";
    return s;
  }

  std::vector<std::string> proxied() const {
    std::vector<std::string> targets;
    for (const auto& r : proxy.requests()) targets.push_back(r.method + " " + r.target);
    return targets;
  }

  // Members are destroyed in reverse order, so the app goes first, while the proxy, the
  // directories and the GUI context it was given still exist.
  test_support::TestServer proxy;
  test_support::TempDir dir;
  test_support::HeadlessGui gui;
  std::unique_ptr<launcher::app::LauncherApp> app;
};

TEST_F(SignInProxies, EachBackEndsRequestsGoThroughTheProxy) {
  const auto providers = settings();
  auto& runtime = *app->runtime;

  auto microsoft = launcher::auth::get_auth_provider(evm::AuthBackend(evm::MicrosoftAuthBackend{}), providers);
  // One refresh makes four requests in a row: the Microsoft token, the Xbox user token, the XSTS
  // token and the game login. Each reply has to be usable for the next request to follow.
  auto refreshed = await_on(runtime, microsoft->refresh("old-refresh"));
  ASSERT_TRUE(refreshed) << refreshed.error().detailed();
  EXPECT_NE(refreshed->get_if<AuthStep::HaveTokens>(), nullptr);
  // Adds a single GET of the profile; the token is a made-up one, which the fake does not check.
  auto profile = await_on(runtime, microsoft->get_user_info("game-token"));
  ASSERT_TRUE(profile) << profile.error().detailed();

  auto elyby = launcher::auth::get_auth_provider(evm::AuthBackend(evm::ElyByAuthBackend{"id", "secret"}), providers);
  auto ely_info = await_on(runtime, elyby->get_user_info("ely-token"));
  ASSERT_TRUE(ely_info) << ely_info.error().detailed();

  // The request path is appended to the back-end's own base address: /auth becomes
  // /auth/login/profile.
  auto telegram = launcher::auth::get_auth_provider(
      evm::AuthBackend(evm::TelegramAuthBackend{"http://tg.example.test/auth"}), providers);
  auto tg_info = await_on(runtime, telegram->get_user_info("tg-token"));
  ASSERT_TRUE(tg_info) << tg_info.error().detailed();

  // Five Microsoft requests, then one each for the other two. Every call is awaited before the
  // next starts, so the order is fixed, and a request that went around the proxy would be absent
  // from the list.
  const std::vector<std::string> expected = {
      "POST http://login.example.test/oauth20_token.srf",
      "POST http://xbox.example.test/user/authenticate",
      "POST http://xsts.example.test/xsts/authorize",
      "POST http://games.example.test/authentication/login_with_xbox",
      "GET http://games.example.test/minecraft/profile",
      "GET http://ely.example.test/api/account/v1/info",
      "GET http://tg.example.test/auth/login/profile",
  };
  EXPECT_EQ(proxied(), expected);
}

}  // namespace
