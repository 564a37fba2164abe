// Reading a file whole with the system's calls, so that a failure after a
// successful open (an I/O error) is reported like a failure of the open.
//
//   auto bytes = shared::utils::read_state_file(dir / "auth_data.json");
//   if (!bytes) ...            // something is there and cannot be read: keep it as .bak
//   else if (!*bytes) ...      // nothing there: start empty
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"

namespace shared::utils {

// The file's bytes, or the system's error of the open or of any read.
Result<std::string> read_whole_file(const std::filesystem::path& file);

// A state file (accounts, configuration, instance list, secrets): none when
// nothing is at `file`, not even a dangling link; the error when something is
// there and cannot be read (no permission, a link that loops, a directory,
// an I/O error while reading).
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& file);

}  // namespace shared::utils
