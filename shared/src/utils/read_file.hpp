// Reading a file whole with the system's calls, so that a failure after a
// successful open (an I/O error) is reported like a failure of the open; and
// reading and writing the state files.
//
//   auto bytes = shared::utils::read_state_file(dir / "auth_data.json");
//   if (!bytes) ...            // something is there and cannot be read: keep it as .bak
//   else if (!*bytes) ...      // nothing there: start empty
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "error.hpp"

namespace shared::utils {

// The file's bytes, or the system's error of the open or of any read.
Result<std::string> read_whole_file(const std::filesystem::path& file);

// A state file (accounts, configuration, instance list, secrets): none when
// nothing is at `file`, not even a dangling link; the error when something is
// there and cannot be read (no permission, a link that loops, a directory,
// an I/O error while reading).
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& file);

// Writes a state file through a temporary file and a rename
// (`write_file_atomic`, `mode` as there) at the file `target` names,
// following symbolic links: a file kept elsewhere and linked into place is
// replaced beside itself and the link stays. A link to a file the user
// cannot write fails as that file itself does (EACCES); a dangling link
// makes the file it names.
Result<void> write_state_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666);

}  // namespace shared::utils
