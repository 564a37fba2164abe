// Where the account back-ends sign in and how they open links: the build's
// addresses in the program, a test's loopback fakes in tests.
//
//   auto providers = ProviderSettings::from_build(opener);
//   auto provider = get_auth_provider(backend, providers);
#pragma once

#include <memory>

#include "auth/base.hpp"
#include "auth/elyby/elyby.hpp"
#include "auth/microsoft/microsoft.hpp"
#include "auth/telegram/telegram.hpp"
#include "platform/desktop.hpp"

namespace launcher::auth {

struct ProviderSettings {
  microsoft::MicrosoftSettings microsoft;
  elyby::ElyBySettings elyby;
  telegram::TelegramSettings telegram;

  // The build's addresses; every back-end opens its links with `opener`
  // (null: links are only shown) and sends its requests through `proxies`.
  static ProviderSettings from_build(std::shared_ptr<shared::platform::Opener> opener,
                                     const shared::http::ProxySettings& proxies = {});
};

// The provider of a back-end with these settings; never fails.
std::unique_ptr<AuthProvider> get_auth_provider(const shared::version::extra_version_metadata::AuthBackend& backend,
                                                const ProviderSettings& settings);

}  // namespace launcher::auth
