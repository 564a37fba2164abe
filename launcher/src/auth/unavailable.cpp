/*
 * Every login step gives the same failure, built by one helper and delivered through the task by
 * co_return; the arguments go unused.
 */
#include "auth/unavailable.hpp"

namespace launcher::auth {

std::string_view error_text(UnavailableError error) {
  switch (error) {
    case UnavailableError::NotAvailableYet: return "Sign-in with this account type is not available yet";
  }
  // Reached only by a value outside the enumeration, as the switch covers its one enumerator.
  return "Sign-in with this account type is not available yet";
}

namespace {

shared::Result<AuthStep> unavailable() { return shared::fail(shared::Error::module(UnavailableError::NotAvailableYet)); }

}  // namespace

StepTask UnavailableAuthProvider::authenticate(std::shared_ptr<AuthMessageProvider>) { co_return unavailable(); }

StepTask UnavailableAuthProvider::refresh(std::string) { co_return unavailable(); }

StepTask UnavailableAuthProvider::get_user_info(std::string) { co_return unavailable(); }

}  // namespace launcher::auth
