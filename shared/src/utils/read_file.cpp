#include "utils/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/atomic_write.hpp"

namespace shared::utils {

namespace {

// The file a chain of symbolic links at `path` ends at (`path` itself when
// it is no link, or does not exist); relative links count from the folder
// of the link. A chain longer than the system's own limit is ELOOP.
Result<std::filesystem::path> resolve_links(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return fail(last_system_error(path.string()));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    auto to = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(Error::system(ec, path.string()));
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return fail(Error::system(ELOOP, path.string()));
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_system_error(file.string()));
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = last_system_error(file.string());
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& file) {
  auto bytes = read_whole_file(file);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().errno_value() == ENOENT) {
    // A dangling link is something there, and is kept like any unusable file.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  }
  return fail(std::move(bytes.error()));
}

Result<void> write_state_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  auto file = resolve_links(target);
  if (!file) return fail(std::move(file.error()));
  return write_file_atomic(*file, bytes, mode);
}

}  // namespace shared::utils
