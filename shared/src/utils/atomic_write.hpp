// Writing files so that a crash, a kill or a full disk during a save never
// leaves a truncated file, and a program that has the old file open or
// mapped keeps reading it whole: the bytes go to a temporary file
// "<target>.<8 random characters>.tmp" in the same directory, and the
// temporary file is renamed over the target.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "error.hpp"

namespace shared::utils {

// The temporary file is "<target>.XXXXXXXX.tmp": this many bytes longer
// than the target's name.
inline constexpr std::size_t TEMP_NAME_EXTRA_BYTES = 13;

// Makes a new temporary file "<target>.XXXXXXXX.tmp" beside `target`, open
// for writing, with a name no other writer (in this program or another) has:
// it is created exclusively. `temp` is set to its path (on a failure, to the
// path tried last). The descriptor, or the system's error for that path.
Result<int> create_temp_file(const std::filesystem::path& target, std::filesystem::path& temp, mode_t mode = 0666);

// A file being written under a temporary name beside its target. `commit`
// renames it over the target (which is replaced, never written through: a
// link there is replaced by the file); until then the target is untouched.
// Dropped without `commit`, or when a step fails, the temporary file is
// removed.
class AtomicFile {
 public:
  // Creates the temporary file (the target's directory must exist). `mode` as
  // for `write_file_atomic`: with 0666 the file keeps the bits of the target it replaces.
  static Result<AtomicFile> create(const std::filesystem::path& target, mode_t mode = 0666);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Result<void> write(std::string_view bytes);
  // `durable`: the bytes and the rename are flushed to disk (state files);
  // without it a crash of the machine may lose them, a killed program never.
  Result<void> commit(bool durable);

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd);
  void abandon();
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

// Removes the temporary files of `target` that an `AtomicFile` left when
// its program was killed. Nothing there is not an error.
Result<void> remove_leftover_temp_files(const std::filesystem::path& target);
// The same for the targets named `names` in one folder `dir`, which is
// listed once: only regular files "<one of names>.XXXXXXXX.tmp" go (not
// links, not folders). A missing folder is not an error.
Result<void> remove_leftover_temp_files_in(const std::filesystem::path& dir, const std::set<std::string>& names);

// A target that exists as a file the user cannot write (mode 0444, also for
// root) is left as it is and the write fails with EACCES.
// `mode` is applied as the file's permission bits (0666 is reduced by the
// umask like any new file; 0600 stays 0600), also when the target existed;
// with 0666 a target that exists keeps its own permission bits.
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
