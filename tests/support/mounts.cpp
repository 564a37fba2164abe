/*
 * Mounts file systems through shell commands and ties each mount to an object. The factories
 * create the mount point, run their commands in order and return an object only after the last one
 * succeeds; otherwise the failed command is put in `why`. A non-empty path marks ownership: moving
 * empties the source, and the destructor unmounts only when a path is left.
 */
#include "support/mounts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) {
  std::string out = "'";
  // A quote inside the path closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool run(const std::string& command, std::string& why) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  why = "\"" + command + "\" failed (mounting needs root and a kernel that allows it here)";
  return false;
}

}  // namespace

std::optional<TestMount> TestMount::tmpfs(const fs::path& at, int megabytes, std::string& why) {
  fs::create_directories(at);
  if (!run("mount -t tmpfs -o size=" + std::to_string(megabytes) + "m tmpfs " + quoted(at), why)) return std::nullopt;
  return TestMount(at);
}

std::optional<TestMount> TestMount::ext4_image(const fs::path& image, const fs::path& at, int megabytes,
                                               std::string& why) {
  fs::create_directories(at);
  if (!run("truncate -s " + std::to_string(megabytes) + "M " + quoted(image), why)) return std::nullopt;
  if (!run("mkfs.ext4 -q -F " + quoted(image), why)) return std::nullopt;
  if (!run("mount -o loop " + quoted(image) + " " + quoted(at), why)) return std::nullopt;
  return TestMount(at);
}

TestMount::TestMount(TestMount&& other) noexcept : at_(std::exchange(other.at_, fs::path())) {}

TestMount& TestMount::operator=(TestMount&& other) noexcept {
  if (this != &other) {
    // Takes over the old path and unmounts it at the end of this block.
    TestMount gone(std::exchange(at_, std::exchange(other.at_, fs::path())));
  }
  return *this;
}

TestMount::~TestMount() {
  if (at_.empty()) return;
  std::string why;
  (void)run("umount -l " + quoted(at_), why);
}

bool fill_file_system(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Large pieces, then ever smaller ones for the last blocks.
  const std::vector<char> zeros(1 << 20, 0);
  // Halves from 1 MiB down to 1 byte, moving on at the first short or failed write; 1 / 2 gives 0
  // and ends the loop.
  for (std::size_t piece = zeros.size(); piece > 0; piece /= 2) {
    while (::write(fd, zeros.data(), piece) == static_cast<ssize_t>(piece)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
  return true;
}

}  // namespace test_support
