#include "auth/base.hpp"

#include <variant>

#include "auth/microsoft/microsoft.hpp"
#include "auth/offline.hpp"
#include "auth/unavailable.hpp"
#include "version/extra_version_metadata.hpp"

namespace launcher::auth {

namespace evm = shared::version::extra_version_metadata;

std::unique_ptr<AuthProvider> get_auth_provider(const evm::AuthBackend& backend) {
  struct Visitor {
    std::unique_ptr<AuthProvider> operator()(const evm::TelegramAuthBackend& b) const {
      return std::make_unique<UnavailableAuthProvider>("Telegram", b.auth_base_url);
    }
    std::unique_ptr<AuthProvider> operator()(const evm::ElyByAuthBackend&) const {
      return std::make_unique<UnavailableAuthProvider>("Ely.by", std::nullopt);
    }
    std::unique_ptr<AuthProvider> operator()(const evm::MicrosoftAuthBackend&) const {
      return std::make_unique<microsoft::MicrosoftAuthProvider>(
          microsoft::MicrosoftSettings::from_build(std::make_shared<shared::platform::XdgOpener>()));
    }
    std::unique_ptr<AuthProvider> operator()(const evm::OfflineAuthBackend&) const {
      return std::make_unique<OfflineAuthProvider>();
    }
  };
  return std::visit(Visitor{}, static_cast<const evm::AuthBackend::variant&>(backend));
}

}  // namespace launcher::auth
