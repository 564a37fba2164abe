// The offline back-end: an account is a nickname the player types; its
// player UUID is derived from the nickname, and no server is involved.
#pragma once

#include <string>
#include <string_view>

#include "auth/base.hpp"

namespace launcher::auth {

// The name-based UUID (version 3: MD5 over the DNS namespace UUID
// 6ba7b810-9dad-11d1-80b4-00c04fd430c8 followed by the name's bytes) as 36
// hyphenated lower-case characters. "Steve" gives e9df5bd1-28bb-31c6-8eb0-4ad41f47d874.
std::string offline_uuid(std::string_view name);

class OfflineAuthProvider final : public AuthProvider {
 public:
  // Waits for a nickname from the offline-nickname window; the nickname is
  // the access token. Never fails.
  StepTask authenticate(std::shared_ptr<AuthMessageProvider> messages) override;
  // There is nothing to refresh: a new nickname is asked for.
  StepTask refresh(std::string refresh_token) override;
  // The nickname as username, with its offline UUID. Never fails.
  StepTask get_user_info(std::string access_token) override;
  std::optional<std::string> get_auth_url() const override { return std::nullopt; }
  std::string get_name() const override { return "Offline"; }
};

}  // namespace launcher::auth
