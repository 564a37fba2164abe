/*
 * Turns the description of an account back-end into the provider object that performs its logins,
 * and holds the profile request that providers can share. The settings hold one section per online
 * back-end; a provider gets its section together with any address, id or secret its description
 * carries.
 */
#include "auth/base.hpp"

#include <variant>

#include "auth/offline.hpp"
#include "auth/providers.hpp"
#include "auth/request_limits.hpp"
#include "http/client.hpp"
#include "version/extra_version_metadata.hpp"

namespace launcher::auth {

namespace evm = shared::version::extra_version_metadata;

// The opener is shared by all three sections, so it is copied twice and moved only into the last;
// moving it earlier would leave the later sections with a null pointer. The proxies are assigned
// after the sections are built, replacing whatever those held.
ProviderSettings ProviderSettings::from_build(std::shared_ptr<shared::platform::Opener> opener,
                                              const shared::http::ProxySettings& proxies) {
  ProviderSettings s;
  s.microsoft = microsoft::MicrosoftSettings::from_build(opener);
  s.elyby = elyby::ElyBySettings::from_build(opener);
  s.telegram = telegram::TelegramSettings::from_build(std::move(opener));
  s.microsoft.proxies = proxies;
  s.elyby.proxies = proxies;
  s.telegram.proxies = proxies;
  return s;
}

std::unique_ptr<AuthProvider> get_auth_provider(const evm::AuthBackend& backend, const ProviderSettings& settings) {
  // One overload for each kind of back-end: std::visit does not compile if a kind has none, so a
  // new kind has to be handled here.
  struct Visitor {
    const ProviderSettings& settings;
    std::unique_ptr<AuthProvider> operator()(const evm::TelegramAuthBackend& b) const {
      return std::make_unique<telegram::TGAuthProvider>(b.auth_base_url, settings.telegram);
    }
    std::unique_ptr<AuthProvider> operator()(const evm::ElyByAuthBackend& b) const {
      return std::make_unique<elyby::ElyByAuthProvider>(b.client_id, b.client_secret, settings.elyby);
    }
    std::unique_ptr<AuthProvider> operator()(const evm::MicrosoftAuthBackend&) const {
      return std::make_unique<microsoft::MicrosoftAuthProvider>(settings.microsoft);
    }
    std::unique_ptr<AuthProvider> operator()(const evm::OfflineAuthBackend&) const {
      return std::make_unique<OfflineAuthProvider>();
    }
  };
  return std::visit(Visitor{settings}, static_cast<const evm::AuthBackend::variant&>(backend));
}

std::unique_ptr<AuthProvider> get_auth_provider(const evm::AuthBackend& backend) {
  return get_auth_provider(backend, ProviderSettings::from_build(std::make_shared<shared::platform::XdgOpener>()));
}

// The url and token are taken by value so that they live in the coroutine while it is suspended;
// the client and limits are references and must outlive the task. A failed request is passed on
// unchanged because perform_auth reads its HTTP status: 401 leads to a refresh, 500 ends the
// login.
StepTask user_info_step(shared::http::Client& client, std::string url, std::string access_token,
                        const RequestLimits& limits) {
  auto body = co_await client.get_json(url, limits.applied(shared::http::RequestOptions::bearer(access_token)));
  if (!body) co_return shared::fail(std::move(body.error()));
  auto info = UserInfo::deserialize(*body);
  if (!info) co_return shared::fail(std::move(info.error()));
  co_return AuthStep::done(std::move(*info));
}

}  // namespace launcher::auth
