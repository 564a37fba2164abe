#include "utils/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shared::utils {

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

}  // namespace shared::utils
