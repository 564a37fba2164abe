// Stops the program for a failure it cannot go on from.
#pragma once

#include <string_view>

#include "error.hpp"

namespace launcher::utils {

// Writes "<message>: <error and its causes>" to standard error (and the log,
// when one is open) and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message, const shared::Error& error);
[[noreturn]] void fatal(std::string_view message);
// "<error and its causes>" alone, for errors that already carry their context.
[[noreturn]] void fatal(const shared::Error& error);

// The value of a result, or a fatal stop with `message`.
template <class T>
T expect(shared::Result<T> r, std::string_view message) {
  if (!r) fatal(message, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace launcher::utils
