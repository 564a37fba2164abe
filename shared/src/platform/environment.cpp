/*
 * Looks variables up in the process's environment or in a fixed map; one set to an empty string is
 * returned, not treated as unset.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace shared::platform {

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace shared::platform
