#include "utils/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "logs.hpp"

namespace launcher::utils {

namespace {
constexpr shared::logs::Target LOG{"launcher::utils"};

[[noreturn]] void stop(const std::string& text) {
  if (shared::logs::installed()) {
    shared::logs::write(LOG.name, shared::logs::Level::Error, text);
  } else {
    std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  std::_Exit(1);
}
}  // namespace

void fatal(std::string_view message, const shared::Error& error) {
  stop(std::string(message) + ": " + error.joined());
}

void fatal(std::string_view message) { stop(std::string(message)); }

void fatal(const shared::Error& error) { stop(error.joined()); }

}  // namespace launcher::utils
