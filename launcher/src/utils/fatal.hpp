// Stops the program for a failure it cannot go on from.
//
// Every stop is logged (standard error, and the log when one is open). Once
// the entry point has said how (`tell_stops_by`), the player is told as
// well, in a window, before the process ends: what happened in every
// language, the file or folder it concerns and the system's reason.
//
//   if (auto r = config.try_save(); !r) {
//     utils::fatal(LangMessage::ConfigFileUnwritable{}, config.file_path(), r.error());
//   }
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "lang.hpp"

namespace launcher::utils {

// What the player is told of a stop.
struct Stop {
  lang::LangMessage told;                     // what happened
  std::optional<std::filesystem::path> file;  // the file or folder it concerns
  std::string reason;                         // the system's reason, or the error's text
};

// How the player is told, from whichever thread stops; returns once told.
// Set once by the entry point, before anything can stop.
using StopTeller = void (*)(const Stop& stop);
void tell_stops_by(StopTeller teller);

// Writes "<message>: <error and its causes>" to standard error (and the log,
// when one is open), tells the player that the launcher has to stop, and
// ends the process with status 1.
[[noreturn]] void fatal(std::string_view message, const shared::Error& error);
[[noreturn]] void fatal(std::string_view message);
// "<error and its causes>" alone, for errors that already carry their context.
[[noreturn]] void fatal(const shared::Error& error);
// The same for a file or folder the program cannot do without: the player is
// told `told`, the file and the reason (the system's, when it gave one).
[[noreturn]] void fatal(const lang::LangMessage& told, const std::filesystem::path& file, const shared::Error& error);

// The value of a result, or a fatal stop with `message`.
template <class T>
T expect(shared::Result<T> r, std::string_view message) {
  if (!r) fatal(message, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace launcher::utils
