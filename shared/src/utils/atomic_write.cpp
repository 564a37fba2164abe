#include "utils/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "logs.hpp"

namespace shared::utils {

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(digits[rng() % (sizeof digits - 1)]);
  return s;
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& p) {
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

// A file the user made read-only (no write permission bit, or none for this
// user) is never replaced: the rename would go through whatever its mode
// says, and the bits alone do not stop root, so they are looked at here.
Result<void> check_writable(const std::filesystem::path& target) {
  struct stat st {};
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

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  if (auto writable = check_writable(target); !writable) return writable;
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = target;
    tmp += '.';
    tmp += random_suffix();
    tmp += ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(last_system_error(tmp.string()));
  }
  if (fd < 0) return fail(last_system_error(tmp.string()));
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // Modes below 0666 (the account store) are set exactly; 0666 keeps the umask's reduction.
  if (mode != 0666 && ::fchmod(fd, mode) != 0) return abandon(last_system_error(tmp.string()));
  if (auto r = write_all(fd, bytes, tmp); !r) return abandon(r.error());
  if (::fsync(fd) != 0) return abandon(last_system_error(tmp.string()));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(last_system_error(tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto e = last_system_error(target.string());
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  // Make the rename itself durable.
  if (auto dir = target.parent_path(); !dir.empty()) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<void> keep_unreadable(const std::filesystem::path& target, std::string_view log_target) {
  auto backup = target;
  backup += ".bak";
  logs::Target log{log_target};
  log.warn("Could not read {}; keeping it as {}", target.string(), backup.string());
  if (::rename(target.c_str(), backup.c_str()) == 0 || errno == ENOENT) return {};
  return fail(last_system_error(target.string()));
}

Result<void> keep_backup(const std::filesystem::path& target, std::string_view old_bytes, std::string_view log_target) {
  auto backup = target;
  backup += ".bak";
  logs::Target log{log_target};
  log.warn("Could not read {}; keeping its old content as {}", target.string(), backup.string());
  return write_file_atomic(backup, old_bytes, 0600);
}

}  // namespace shared::utils
