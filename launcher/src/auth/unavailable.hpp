// The provider of a back-end whose sign-in this build does not have yet:
// it knows its name and authentication server, and every login step fails
// with `UnavailableError::NotAvailableYet`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/base.hpp"

namespace launcher::auth {

enum class UnavailableError { NotAvailableYet };

std::string_view error_text(UnavailableError error);

class UnavailableAuthProvider final : public AuthProvider {
 public:
  UnavailableAuthProvider(std::string name, std::optional<std::string> auth_url)
      : name_(std::move(name)), auth_url_(std::move(auth_url)) {}

  StepTask authenticate(std::shared_ptr<AuthMessageProvider> messages) override;
  StepTask refresh(std::string refresh_token) override;
  StepTask get_user_info(std::string access_token) override;
  std::optional<std::string> get_auth_url() const override { return auth_url_; }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  std::optional<std::string> auth_url_;
};

}  // namespace launcher::auth
