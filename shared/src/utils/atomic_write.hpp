// Writing state files so that a crash, a kill or a full disk during a save
// never leaves a truncated file: the bytes go to a temporary file in the same
// directory, are flushed to disk, and the temporary file is renamed over the
// target.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace shared::utils {

// A target that exists as a file the user cannot write (mode 0444, also for
// root) is left as it is and the write fails with EACCES.
// `mode` is applied as the file's permission bits (0666 is reduced by the
// umask like any new file; 0600 stays 0600), also when the target existed.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666);

// Keeps the bytes of a state file that could not be read as "<target>.bak",
// logging a warning under `log_target`. Called once, before the first save
// replaces the unreadable file.
Result<void> keep_backup(const std::filesystem::path& target, std::string_view old_bytes, std::string_view log_target);

// The same for a state file whose bytes could not even be read (permissions,
// an I/O error): the file itself is renamed to "<target>.bak". Nothing there
// any more (it went meanwhile) is not an error.
Result<void> keep_unreadable(const std::filesystem::path& target, std::string_view log_target);

}  // namespace shared::utils
