/*
 * Saves a file by filling a temporary one beside it and renaming that over the target. The path is
 * create, then writes, then one commit; AtomicFile owns the descriptor and the temporary name
 * meanwhile, and its destructor gives up whatever is still held. An fd_ of -1 and an empty temp_
 * mean nothing is held, so cleanup may follow success, failure or a move. The removal functions
 * recognise leftovers by the name pattern that create_temp_file builds.
 */
#include "utils/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "logs.hpp"

namespace shared::utils {

namespace {

std::string random_suffix() {
  // One generator per thread, so concurrent writers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // sizeof counts the terminating NUL, hence the - 1: the index runs over the 36 characters only.
  for (int i = 0; i < 8; ++i) s.push_back(digits[rng() % (sizeof digits - 1)]);
  return s;
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& p) {
  // A write may take fewer bytes than asked, so the rest is offered again until nothing remains.
  // Empty input succeeds without a call.
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error(p.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_temp_name_of(std::string_view name, std::string_view target_name) {
  // "<target>.<8 of [a-z0-9]>.tmp"
  if (name.size() != target_name.size() + 13 || !name.starts_with(target_name)) return false;
  // What remains is 13 characters: for "a.json.k3x9q0ab.tmp" it is ".k3x9q0ab.tmp", with the dot
  // at 0, the random part at 1 to 8 and ".tmp" at 9.
  name.remove_prefix(target_name.size());
  if (name[0] != '.' || !name.ends_with(".tmp")) return false;
  for (char c : name.substr(1, 8)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A file the user made read-only (no write permission bit, or none for this
// user) is never replaced: the rename would go through whatever its mode
// says, and the bits alone do not stop root, so they are looked at here.
Result<void> check_writable(const std::filesystem::path& target) {
  struct stat st {};
  // lstat looks at a link itself, so a link counts as no regular file below and passes: the rename
  // replaces the link, not what it points to.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_system_error(target.string()));
  }
  if (!S_ISREG(st.st_mode)) return {};
  if ((st.st_mode & 0222) == 0) return fail(Error::system(EACCES, target.string()));
  if (::access(target.c_str(), W_OK) != 0) return fail(last_system_error(target.string()));
  return {};
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  // The moved-from object must hold nothing, or its destructor would close the descriptor and
  // unlink the file that now belong to this one.
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() { abandon(); }

// Safe to call repeatedly: each resource is marked as gone once released, so the destructor does
// nothing after a failed step has cleaned up.
void AtomicFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<int> create_temp_file(const std::filesystem::path& target, std::filesystem::path& temp, mode_t mode) {
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = target;
    temp += '.';
    temp += random_suffix();
    temp += ".tmp";
    static_assert(TEMP_NAME_EXTRA_BYTES == std::string_view(".").size() + 8 + std::string_view(".tmp").size());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already taken is worth another try; any other error would recur with a new name.
    // After 16 taken names the last EEXIST is reported.
    if (fd < 0 && errno != EEXIST) return fail(last_system_error(temp.string()));
  }
  if (fd < 0) return fail(last_system_error(temp.string()));
  return fd;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, mode_t mode) {
  std::filesystem::path tmp;
  auto fd = create_temp_file(target, tmp, mode);
  if (!fd) return fail(std::move(fd.error()));
  // From here the object owns the descriptor and the temporary file, so the error return below
  // removes both through its destructor.
  AtomicFile file(target, tmp, *fd);
  // Modes below 0666 (the account store) are set exactly. Otherwise a file
  // that replaces another keeps that one's permission bits (a config.json
  // the user made private stays private), and a new one keeps the umask's
  // reduction of 0666.
  struct stat old {};
  if (mode == 0666 && ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  // open reduces its mode by the umask, so exact bits need fchmod: replacing a 0640 file turns
  // mode into 0640, which is then set here.
  if (mode != 0666 && ::fchmod(*fd, mode) != 0) return fail(last_system_error(tmp.string()));
  return file;
}

Result<void> AtomicFile::write(std::string_view bytes) {
  if (auto r = write_all(fd_, bytes, temp_); !r) {
    abandon();
    return r;
  }
  return {};
}

Result<void> AtomicFile::commit(bool durable) {
  // The data must reach the disk before the rename; otherwise a machine crash could leave the
  // target's name on a file whose content was never stored.
  if (durable && ::fsync(fd_) != 0) {
    // The error is taken before abandon, whose close and unlink may change errno and which clears
    // temp_.
    auto e = last_system_error(temp_.string());
    abandon();
    return fail(std::move(e));
  }
  const int fd = fd_;
  // Forgotten before the close, so that abandon does not close the number again after a failure;
  // by then another thread may have been given it.
  fd_ = -1;
  if (::close(fd) != 0) {
    auto e = last_system_error(temp_.string());
    abandon();
    return fail(std::move(e));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    auto e = last_system_error(target_.string());
    abandon();
    return fail(std::move(e));
  }
  // The temporary name no longer exists; clearing it keeps the destructor from unlinking that
  // path.
  temp_.clear();
  // Make the rename itself durable.
  if (auto dir = target_.parent_path(); durable && !dir.empty()) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<void> remove_leftover_temp_files(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(), ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Result<void>{} : fail(Error::system(ec, target.parent_path().string()));
  const std::string name = target.filename().string();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::system(ec, target.parent_path().string()));
    const std::string entry = it->path().filename().string();
    if (!is_temp_name_of(entry, name)) continue;
    // ENOENT means someone else removed the file after it was listed, which is the wanted outcome.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return fail(last_system_error(it->path().string()));
  }
  return {};
}

Result<void> remove_leftover_temp_files_in(const std::filesystem::path& dir, const std::set<std::string>& names) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Result<void>{} : fail(Error::system(ec, dir.string()));
  // Matches are gathered first and unlinked after the walk, so the folder is not changed by this
  // function while it is being listed.
  std::vector<std::filesystem::path> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::system(ec, dir.string()));
    const std::string entry = it->path().filename().string();
    // Guards the subtraction below from wrapping around, and leaves at least one character for the
    // target's name.
    if (entry.size() <= TEMP_NAME_EXTRA_BYTES) continue;
    // "a.json.k3x9q0ab.tmp" has 19 characters, so the first 6, "a.json", are looked up in names.
    const std::string target = entry.substr(0, entry.size() - TEMP_NAME_EXTRA_BYTES);
    if (!names.contains(target) || !is_temp_name_of(entry, target)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) found.push_back(it->path());
  }
  for (const auto& p : found) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(last_system_error(p.string()));
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // Checked before anything is created, so a refused target leaves no temporary file behind.
  if (auto writable = check_writable(target); !writable) return writable;
  auto file = AtomicFile::create(target, mode);
  if (!file) return fail(std::move(file.error()));
  if (auto r = file->write(bytes); !r) return r;
  return file->commit(true);
}

Result<void> keep_unreadable(const std::filesystem::path& target, std::string_view log_target) {
  auto backup = target;
  backup += ".bak";
  logs::Target log{log_target};
  log.warn("Could not read {}; keeping it as {}", target.string(), backup.string());
  // The rename replaces an earlier .bak.
  if (::rename(target.c_str(), backup.c_str()) == 0 || errno == ENOENT) return {};
  return fail(last_system_error(target.string()));
}

// Writes a copy and leaves the target in place, unlike keep_unreadable. An earlier .bak is
// replaced, unless it is read-only, which fails with EACCES.
Result<void> keep_backup(const std::filesystem::path& target, std::string_view old_bytes, std::string_view log_target) {
  auto backup = target;
  backup += ".bak";
  logs::Target log{log_target};
  log.warn("Could not read {}; keeping its old content as {}", target.string(), backup.string());
  return write_file_atomic(backup, old_bytes, 0600);
}

}  // namespace shared::utils
